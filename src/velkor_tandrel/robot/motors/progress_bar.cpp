/*
 * Builds the bar as text in render() and rewrites it in place after each advance(). The terminal
 * check runs once, at construction, and its result decides whether draw() and the destructor write
 * anything.
 */
#include "velkor_tandrel/robot/motors/progress_bar.hpp"

#include <cstdio>
#include <fmt/format.h>

#if defined(_WIN32)
#include <io.h>
#define VELKOR_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VELKOR_ISATTY(fd) ::isatty(fd)
#endif

namespace velkor {

ConsoleProgressBar::ConsoleProgressBar(std::string text, std::size_t count)
    : label(std::move(text)), total(count), visible(VELKOR_ISATTY(2) != 0) {
    draw();
}

ConsoleProgressBar::~ConsoleProgressBar() {
    if (!visible) return;
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

void ConsoleProgressBar::advance() {
    if (done < total) ++done;
    draw();
}

std::string ConsoleProgressBar::render(const std::string& label, std::size_t done, std::size_t total,
                                       std::size_t width) {
    // A zero total shows a full bar and avoids dividing by zero. Otherwise the division rounds
    // down: 1 of 4 at width 30 gives 7 '#' and 23 '-'. `done` must not exceed `total`, or `width -
    // filled` would wrap around.
    const std::size_t filled = total == 0 ? width : done * width / total;
    return fmt::format("{}: [{}{}] {}/{}", label, std::string(filled, '#'), std::string(width - filled, '-'), done,
                       total);
}

void ConsoleProgressBar::draw() const {
    if (!visible) return;
    const std::string line = "\r" + render(label, done, total);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace velkor
