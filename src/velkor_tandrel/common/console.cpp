#include "velkor_tandrel/common/console.hpp"

#include <cstdio>
#include <mutex>

namespace velkor {
namespace {
std::mutex& console_mutex() {
    static std::mutex mutex;
    return mutex;
}
void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(console_mutex());
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }
void flush_console() {
    std::lock_guard lock(console_mutex());
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace velkor
