#include "velkor_tandrel/common/console.hpp"

#include <cstdio>
#include <mutex>

namespace velkor {
namespace {
std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}
void write_lines(std::FILE* stream, std::initializer_list<std::string_view> lines) {
    std::lock_guard lock(console_mutex());
    for (std::string_view line : lines) {
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}
}  // namespace

void print_line(std::string_view line) { write_lines(stdout, {line}); }
void print_lines(std::initializer_list<std::string_view> lines) { write_lines(stdout, lines); }
void print_error_line(std::string_view line) { write_lines(stderr, {line}); }
void flush_console() {
    std::lock_guard lock(console_mutex());
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velkor
