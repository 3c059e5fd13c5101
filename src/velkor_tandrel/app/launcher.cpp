#include "velkor_tandrel/app/launcher.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/log.hpp"

#include <boost/version.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velkor::app {
namespace {

#if defined(__APPLE__)
std::filesystem::path executable_dir() {
    // macOS has no /proc: the loader knows where the program was started from.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    const std::filesystem::path self(buffer.c_str());
    std::error_code error;
    const auto resolved = std::filesystem::canonical(self, error);
    return (error ? self : resolved).parent_path();
}
#else
std::filesystem::path executable_dir() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path();
    return {};
}
#endif

// A stream "has a destination" unless its descriptor is closed or leads to /dev/null.
bool has_destination(int fd) {
    struct stat info {};
    if (::fcntl(fd, F_GETFD) == -1 || ::fstat(fd, &info) == -1) return false;
    struct stat null_info {};
    if (::stat("/dev/null", &null_info) == 0 && info.st_rdev == null_info.st_rdev && S_ISCHR(info.st_mode))
        return false;
    return true;
}

// Runs a program with an argument vector (never a shell) and waits at most `limit`.
// Returns an empty text on success, else why it failed.
std::string run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); error != 0)
        return std::string("cannot start ") + argv[0] + ": " + std::strerror(error);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return "";  // still running: it opened
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return argv[0] + std::string(" failed with status ") + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Paths find_paths(bool packaged) {
    Paths paths;
    paths.executable_dir = executable_dir();
    paths.base_path = paths.executable_dir;
    // A macOS application bundle keeps its files in Contents/Resources.
    if (packaged && !std::filesystem::exists(paths.base_path / "templates") &&
        std::filesystem::exists(paths.executable_dir.parent_path() / "Resources"))
        paths.base_path = paths.executable_dir.parent_path() / "Resources";
    paths.templates_dir = paths.base_path / "templates";
    paths.static_dir = paths.base_path / "static";
    paths.resources_dir = paths.base_path / "resources";
    paths.log_dir = (paths.executable_dir.empty() ? std::filesystem::current_path() : paths.executable_dir) / "logs";
    return paths;
}

void redirect_streams_to_log(const Paths& paths) {
    const bool redirect_err = !has_destination(STDERR_FILENO);
    const bool redirect_out = !has_destination(STDOUT_FILENO);
    if (!redirect_err && !redirect_out) return;
    std::error_code ignored;
    std::filesystem::create_directory(paths.log_dir, ignored);
    int fd = ::open((paths.log_dir / "app.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd == -1) fd = ::open("/dev/null", O_WRONLY);
    if (fd == -1) return;
    // Both streams share one open file, truncated once, so their lines follow each other.
    if (redirect_err) ::dup2(fd, STDERR_FILENO);
    if (redirect_out) ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

void set_up_logger(const Paths& paths) {
    if (has_destination(STDERR_FILENO)) {
        logging::log_to_stderr();
        return;
    }
    logging::log_to_rotating_file(paths.log_dir);  // falls back to the null device itself
}

void publish_directories(const Paths& paths) {
    ::setenv("VELKOR_TEMPLATES_DIR", paths.templates_dir.c_str(), 1);
    ::setenv("VELKOR_STATIC_DIR", paths.static_dir.c_str(), 1);
    ::setenv("VELKOR_RESOURCES_DIR", paths.resources_dir.c_str(), 1);
}

void print_banner(const Paths& paths) {
    const std::string rule(60, '=');
    print_line(rule);
    print_line("Velkor Tandrel");
    print_line(rule);
    print_line("C++ " + std::to_string(__cplusplus) + ", GCC " + __VERSION__ + ", Boost " +
               std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000));
    print_line("기본 경로: " + paths.base_path.string());
    print_line("템플릿: " + paths.templates_dir.string());
    print_line("정적 파일: " + paths.static_dir.string());
    print_line(rule);
}

void open_browser_later() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Always the default port: the page is bookmarked there.
        const std::string url = "http://127.0.0.1:8000";
        print_line("\n🌐 브라우저를 열고 있습니다: " + url);
#ifdef __APPLE__
        const std::string opener = "open";
#else
        const std::string opener = "xdg-open";
#endif
        const std::string failure = run_program({opener, url}, std::chrono::seconds(10));
        if (!failure.empty()) {
            print_line("⚠️  브라우저를 자동으로 열 수 없습니다: " + failure);
            print_line("   수동으로 " + url + " 에 접속하세요.");
        }
    }).detach();
}

void show_error_box(const std::string& title, const std::string& text) {
#ifdef __APPLE__
    run_program({"osascript", "-e", "on run argv", "-e", "display alert (item 1 of argv) message (item 2 of argv)",
                 "-e", "end run", title, text},
                std::chrono::seconds(600));
#else
    if (run_program({"zenity", "--error", "--title", title, "--text", text}, std::chrono::seconds(600)).empty())
        return;
    run_program({"kdialog", "--title", title, "--error", text}, std::chrono::seconds(600));
#endif
}

}  // namespace velkor::app
