/*
 * Takes and prints microsecond UTC timestamps, and provides a blocking wait.
 */
#include "velkor_tandrel/robot/motors/motor_utils.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <thread>

namespace velkor {

UtcTimestamp capture_timestamp_utc() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string format_timestamp_utc(UtcTimestamp timestamp) {
    // Floor, not truncation, keeps the remainder within 0..999999 even for instants before 1970,
    // so the six-digit field never turns negative. A remainder of 42 prints as ".000042".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(timestamp);
    const auto micros = (timestamp - seconds).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}+00:00", seconds, micros);
}

void busy_wait(double seconds) {
#if defined(__APPLE__)
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
    }
#else
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
#endif
}

}  // namespace velkor
