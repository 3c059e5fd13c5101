#include "velkor_tandrel/common/log.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fmt/chrono.h>
#include <mutex>

namespace velkor::logging {
namespace {

constexpr std::size_t kRotateBytes = 10 * 1024 * 1024;
constexpr auto kRetention = std::chrono::hours(24 * 7);

// Level names as the log layout wants them, padded to eight characters.
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO    ";
        switch (msg.level) {
        case spdlog::level::trace:
        case spdlog::level::debug: name = "DEBUG   "; break;
        case spdlog::level::warn: name = "WARNING "; break;
        case spdlog::level::err:
        case spdlog::level::critical: name = "ERROR   "; break;
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S | %* | %v");
    return formatter;
}

// app.log that is set aside under a dated name at 10 MB; dated files older than a week go.
class DatedRotatingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DatedRotatingSink(std::filesystem::path dir) : dir_(std::move(dir)) {
        file_.open(spdlog::filename_t((dir_ / "app.log").string()), false);
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (size_ + line.size() > kRotateBytes) rotate();
        file_.write(line);
        size_ += line.size();
    }
    void flush_() override { file_.flush(); }

private:
    void rotate() {
        file_.close();
        const auto stamp = fmt::format("{:%Y-%m-%d_%H-%M-%S}", fmt::localtime(std::time(nullptr)));
        std::error_code ignored;
        std::filesystem::rename(dir_ / "app.log", dir_ / ("app." + stamp + ".log"), ignored);
        remove_expired();
        file_.open(spdlog::filename_t((dir_ / "app.log").string()), true);
        size_ = 0;
    }
    void remove_expired() {
        std::error_code ec;
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const auto name = entry.path().filename().string();
            if (name == "app.log" || !name.starts_with("app.") || !name.ends_with(".log")) continue;
            if (now - entry.last_write_time(ec) > kRetention) std::filesystem::remove(entry.path(), ec);
        }
    }

    std::filesystem::path dir_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
};

std::mutex& setup_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<spdlog::logger>& current() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto made = std::make_shared<spdlog::logger>("velkor", sink);
        made->set_formatter(make_formatter());
        made->set_level(spdlog::level::info);
        made->flush_on(spdlog::level::debug);
        return made;
    }();
    return logger;
}

void install(spdlog::sink_ptr sink) {
    std::lock_guard lock(setup_mutex());
    sink->set_formatter(make_formatter());
    auto logger = std::make_shared<spdlog::logger>("velkor", std::move(sink));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::debug);
    std::atomic_store(&current(), logger);
}

void log(spdlog::level::level_enum level, std::string_view message) {
    auto logger = std::atomic_load(&current());
    logger->log(level, message);
}

}  // namespace

void debug(std::string_view message) { log(spdlog::level::debug, message); }
void info(std::string_view message) { log(spdlog::level::info, message); }
void warning(std::string_view message) { log(spdlog::level::warn, message); }
void error(std::string_view message) { log(spdlog::level::err, message); }

void log_to_stderr() { install(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }
void log_to_null() { install(std::make_shared<spdlog::sinks::null_sink_mt>()); }

bool log_to_rotating_file(const std::filesystem::path& log_dir) {
    try {
        std::filesystem::create_directory(log_dir);
        install(std::make_shared<DatedRotatingSink>(log_dir));
        return true;
    } catch (const std::exception&) {
        log_to_null();
        return false;
    }
}

void flush() { std::atomic_load(&current())->flush(); }

}  // namespace velkor::logging
