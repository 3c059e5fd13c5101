#pragma once
// The two device error kinds (from the common errors) and the two clock functions of the
// servo bus. Callable from any thread.
#include <chrono>
#include <string>

#include "velkor_tandrel/common/errors.hpp"

namespace velkor {

// A UTC instant (std::chrono::system_clock counts UTC).
using UtcTimestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

UtcTimestamp capture_timestamp_utc();
// ISO 8601 with its zone: "2026-12-16T07:20:01.123456+00:00".
std::string format_timestamp_utc(UtcTimestamp timestamp);

// Waits `seconds`. On macOS it spins on the monotonic clock (sleeps there are coarse);
// elsewhere it sleeps when `seconds` > 0 and returns at once otherwise.
void busy_wait(double seconds);

}  // namespace velkor
