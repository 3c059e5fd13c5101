#include "velkor_tandrel/common/log.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fmt/chrono.h>
#include <cstdio>
#include <mutex>
#include <vector>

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

// Standard error, written once per flush: the logger flushes after every line it logs
// itself, and a batch of queued lines goes out as one write.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { formatter_->format(msg, pending_); }
    void flush_() override {
        std::fwrite(pending_.data(), 1, pending_.size(), stderr);
        std::fflush(stderr);
        pending_.clear();
    }

private:
    spdlog::memory_buf_t pending_;
};

// The last lines logged, formatted as every destination writes them, in a bounded ring.
class RecentLinesSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> ordered;
        ordered.reserve(ring_.size());
        for (std::size_t i = 0; i < ring_.size(); ++i) ordered.push_back(ring_[(next_ + i) % ring_.size()]);
        return ordered;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::string text(line.data(), line.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (ring_.size() < kept_line_count) {
            ring_.push_back(std::move(text));
            return;
        }
        ring_[next_] = std::move(text);
        next_ = (next_ + 1) % ring_.size();
    }
    void flush_() override {}

private:
    std::vector<std::string> ring_;
    std::size_t next_ = 0;  // the oldest line once the ring is full
};

std::shared_ptr<RecentLinesSink>& recent_sink() {
    static auto sink = [] {
        auto made = std::make_shared<RecentLinesSink>();
        made->set_formatter(make_formatter());
        return made;
    }();
    return sink;
}

struct LogDirectory {
    std::mutex mutex;
    std::optional<std::filesystem::path> path;
};

LogDirectory& log_dir_record() {
    static LogDirectory record;
    return record;
}

// Lines from `queue_info` not yet written. The mutex also orders every write of a line, so
// a queued line never lands after one logged later.
struct Queue {
    std::mutex mutex;
    std::vector<spdlog::details::log_msg_buffer> lines;
};

Queue& queue() {
    static Queue queue;
    return queue;
}

// A burst never holds more lines than this before they are written.
constexpr std::size_t kMaxQueuedLines = 256;

// Hands the queued lines to the sinks; the caller flushes, so they share a write with
// whatever it logs next. Caller holds the queue's mutex.
void write_queued(spdlog::logger& logger) {
    auto& lines = queue().lines;
    if (lines.empty()) return;
    try {
        for (const auto& line : lines) {
            for (const auto& sink : logger.sinks()) sink->log(line);
        }
    } catch (const std::exception&) {
        // As for lines logged directly: a destination that fails loses the line, nothing more.
    }
    lines.clear();
}

std::shared_ptr<spdlog::logger>& current() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<StderrSink>();
        auto made = std::make_shared<spdlog::logger>("velkor", spdlog::sinks_init_list{sink, recent_sink()});
        made->set_formatter(make_formatter());
        made->set_level(spdlog::level::info);
        made->flush_on(spdlog::level::debug);
        return made;
    }();
    return logger;
}

// Lines still queued go to the destination they were logged under.
void install(spdlog::sink_ptr sink) {
    sink->set_formatter(make_formatter());
    auto logger = std::make_shared<spdlog::logger>("velkor", spdlog::sinks_init_list{std::move(sink), recent_sink()});
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::debug);
    std::lock_guard lock(queue().mutex);
    auto previous = std::atomic_load(&current());
    write_queued(*previous);
    previous->flush();
    std::atomic_store(&current(), logger);
}

void log(spdlog::level::level_enum level, std::string_view message) {
    auto logger = std::atomic_load(&current());
    if (!logger->should_log(level)) return;
    flush_console();  // console lines printed before this one come out before it
    std::lock_guard lock(queue().mutex);
    write_queued(*logger);
    // While the virtual arms are on every line says so: none can be taken for the real arm's.
    logger->log(level, "{}{}", virtual_mark::console_prefix(), message);  // flushes: the queued lines and this one in one write
}

}  // namespace

void debug(std::string_view message) { log(spdlog::level::debug, message); }
void info(std::string_view message) { log(spdlog::level::info, message); }
void warning(std::string_view message) { log(spdlog::level::warn, message); }
void error(std::string_view message) { log(spdlog::level::err, message); }

bool queue_info(std::string_view message) {
    const spdlog::details::log_msg line("velkor", spdlog::level::info, message);
    std::lock_guard lock(queue().mutex);
    auto& lines = queue().lines;
    lines.emplace_back(line);
    if (lines.size() >= kMaxQueuedLines) {
        auto logger = std::atomic_load(&current());
        write_queued(*logger);
        logger->flush();
    }
    return lines.size() == 1;
}

void log_to_stderr() { install(std::make_shared<StderrSink>()); }
void log_to_null() { install(std::make_shared<spdlog::sinks::null_sink_mt>()); }

bool log_to_rotating_file(const std::filesystem::path& log_dir) {
    try {
        std::filesystem::create_directory(log_dir);
        install(std::make_shared<DatedRotatingSink>(log_dir));
        set_log_directory(log_dir);
        return true;
    } catch (const std::exception&) {
        log_to_null();
        return false;
    }
}

void flush() {
    auto logger = std::atomic_load(&current());
    std::lock_guard lock(queue().mutex);
    write_queued(*logger);
    logger->flush();
}

std::vector<std::string> recent_lines() { return recent_sink()->lines(); }

std::optional<std::filesystem::path> log_directory() {
    auto& record = log_dir_record();
    std::lock_guard lock(record.mutex);
    return record.path;
}

void set_log_directory(const std::filesystem::path& log_dir) {
    auto& record = log_dir_record();
    std::lock_guard lock(record.mutex);
    record.path = log_dir;
}

}  // namespace velkor::logging
