/*
 * Writes prefixed lines to the standard streams, with one mutex guarding both the streams and a
 * buffer of delayed lines. Every path that writes empties that buffer first. No timer exists:
 * delayed lines stay put until another call here pushes them out.
 */
#include "velkor_tandrel/common/console.hpp"

#include "velkor_tandrel/common/virtual_mark.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace velkor {
namespace {

constexpr std::chrono::milliseconds longest_wait{50};

struct Console {
    std::mutex mutex;
    std::string waiting;  // lines from `print_lines_soon` not yet written
    std::chrono::steady_clock::time_point waiting_since;
};

// Built on first use, so printing works even during static initialisation elsewhere.
Console& console() {
    static Console instance;
    return instance;
}

void append(std::string& text, std::initializer_list<std::string_view> lines) {
    for (std::string_view line : lines) {
        text.append(virtual_mark::console_prefix());
        text.append(line);
        text.push_back('\n');
    }
}

// Caller holds the console's mutex. Waiting lines go first, so the order holds.
void write_waiting() {
    std::string& waiting = console().waiting;
    if (waiting.empty()) return;
    std::fwrite(waiting.data(), 1, waiting.size(), stdout);
    waiting.clear();
}

void write_lines(std::FILE* stream, std::initializer_list<std::string_view> lines) {
    std::lock_guard lock(console().mutex);
    write_waiting();
    // Standard output is buffered apart from standard error, so without this flush an error could
    // appear ahead of earlier lines.
    if (stream != stdout) std::fflush(stdout);
    const std::string_view prefix = virtual_mark::console_prefix();
    for (std::string_view line : lines) {
        std::fwrite(prefix.data(), 1, prefix.size(), stream);
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

}  // namespace

void print_line(std::string_view line) { write_lines(stdout, {line}); }
void print_error_line(std::string_view line) { write_lines(stderr, {line}); }

void print_lines_soon(std::initializer_list<std::string_view> lines) {
    std::lock_guard lock(console().mutex);
    const auto now = std::chrono::steady_clock::now();
    // Only the first line of a burst sets the time. With calls at 0, 20, 40 and 60 ms, the last
    // one writes all four; restarting the clock each time could delay a steady stream
    // indefinitely.
    if (console().waiting.empty()) console().waiting_since = now;
    append(console().waiting, lines);
    if (now - console().waiting_since < longest_wait) return;
    write_waiting();
    std::fflush(stdout);
}

void flush_console() {
    std::lock_guard lock(console().mutex);
    write_waiting();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velkor
