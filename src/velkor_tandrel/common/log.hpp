#pragma once
// The process-wide logger: "YYYY-MM-DD HH:MM:SS | LEVEL    | message", threshold INFO.
// Safe from any thread. Until the launcher sets a destination, lines go to standard error.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::logging {

void debug(std::string_view message);
void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);

// An INFO line stamped now but written later: by the next `flush`, or just before the next
// line any thread logs, so lines keep their order. Returns true when it is the first line
// waiting, which tells the caller to arrange that `flush`. For lines that come in bursts,
// such as one per HTTP request, where one write per burst instead of one per line matters.
bool queue_info(std::string_view message);

// Destinations; each replaces the ones before.
void log_to_stderr();
// Rotates at 10 MB into "app.<date>_<time>.log" beside it and deletes those older than
// 7 days. Returns false (and logs nowhere) when the directory or file cannot be set up.
bool log_to_rotating_file(const std::filesystem::path& log_dir);
void log_to_null();
void flush();

// The last lines logged, oldest first, at most `kept_line_count`, whatever the destination:
// a support bundle's log when no log file is written.
inline constexpr std::size_t kept_line_count = 1000;
std::vector<std::string> recent_lines();
// The directory of the rotating log files, set by `log_to_rotating_file` and by the
// packaged program, whose standard streams go to "app.log" there; absent otherwise.
std::optional<std::filesystem::path> log_directory();
void set_log_directory(const std::filesystem::path& log_dir);

}  // namespace velkor::logging
