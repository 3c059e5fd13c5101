// Velkor Tandrel: the dashboard for six-joint serial-bus-servo arms.
#include "velkor_tandrel/app/application.hpp"
#include "velkor_tandrel/app/launcher.hpp"
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/log.hpp"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace velkor;

std::string environment_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

std::optional<std::uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int value = std::stoi(text);
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool browser_disabled() { return environment_or("VELKOR_NO_BROWSER", "") == "1"; }

}  // namespace

int main() {
#ifdef SIGPIPE
    // Whatever reads the console (a pipe to `tee`, a closed terminal) may go away; the
    // program must go on serving and still stop in order, so a lost console costs only
    // its lines.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const auto paths = app::find_paths(app::kPackaged);
    if (app::kPackaged) app::redirect_streams_to_log(paths);
    app::set_up_logger(paths);
    // The packaged program's log is the files in its log directory, whichever way it writes them.
    if (app::kPackaged) logging::set_log_directory(paths.log_dir);
    app::publish_directories(paths);

    if (!app::kPackaged) app::print_banner(paths);

    std::optional<app::Application> application;
    try {
        application.emplace(paths.base_path);
    } catch (const std::exception& error) {
        print_error_line(std::string("Start-up failed: ") + error.what());
        return 2;
    }
    // After the settings, which read .env, so that the setting works from there too.
    if (!browser_disabled()) app::open_browser_later();

    const std::string host = environment_or("HOST", "127.0.0.1");
    const auto port = parse_port(environment_or("PORT", "8000"));
    if (!port) {
        print_error_line("Start-up failed: PORT must be a whole decimal number from 0 to 65535, got '" +
                         environment_or("PORT", "") + "'");
        return 2;
    }
    if (!app::kPackaged) {
        print_line("\n🚀 서버 시작 중...");
        print_line("   주소: http://" + host + ":" + std::to_string(*port));
        print_line("   종료: Ctrl+C\n");
    }

    try {
        application->run(host, *port, !app::kPackaged);
    } catch (const std::exception& error) {
        if (app::kPackaged) {
            app::show_error_box("Velkor Tandrel 오류", std::string("서버 시작 실패:\n") + error.what());
        } else {
            print_error_line(std::string("\n❌ 서버 시작 실패: ") + error.what());
        }
        logging::flush();
        return 1;
    }
    logging::flush();
    flush_console();
    return 0;
}
