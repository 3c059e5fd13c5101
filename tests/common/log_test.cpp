/*
 * Tests the process-wide logger through its file, null and standard error destinations. The file
 * tests choose a fresh directory, log, flush and read app.log back. Queued lines reach the file
 * with a flush, a later direct line, a long burst or a change of destination. The destination is
 * global, so each test ends on standard error and leaves no later test writing to its directory.
 */
#include "velkor_tandrel/common/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace velkor {
namespace {

// A file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Logger, WritesTheLineLayoutAndDropsDebugLines) {
    const auto dir = std::filesystem::temp_directory_path() / ("velkor-log-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(logging::log_to_rotating_file(dir));
    logging::info("[SOArmV2] Adapter initialized");
    logging::warning("careful");
    logging::debug("never written");
    logging::error("broken");
    logging::flush();
    const std::string text = read_file(dir / "app.log");
    logging::log_to_stderr();
    std::filesystem::remove_all(dir);

    // regex_match has to cover the whole text, so a debug line anywhere would fail it. Level names
    // are padded to eight characters.
    const std::regex layout(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO     \| \[SOArmV2\] Adapter initialized\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| WARNING  \| careful\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ERROR    \| broken\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(Logger, QueuedLinesWaitForAFlushButNeverForALaterLine) {
    const auto dir = std::filesystem::temp_directory_path() / ("velkor-queue-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(logging::log_to_rotating_file(dir));
    const auto lines = [&] {
        std::string messages;
        std::istringstream text(read_file(dir / "app.log"));
        // Keeps what follows the last "| " on each line, so the file reads as "first;second;"
        // without times and levels.
        for (std::string line; std::getline(text, line);) messages += line.substr(line.rfind("| ") + 2) + ";";
        return messages;
    };

    EXPECT_TRUE(logging::queue_info("first"));
    // The result is true only for the line that starts an empty queue, as "fourth" shows again
    // after the warning has emptied it.
    EXPECT_FALSE(logging::queue_info("second"));
    EXPECT_EQ(lines(), "");
    logging::warning("third");
    EXPECT_EQ(lines(), "first;second;third;");
    EXPECT_TRUE(logging::queue_info("fourth"));
    logging::flush();
    EXPECT_EQ(lines(), "first;second;third;fourth;");

    for (int i = 0; i < 1000; ++i) logging::queue_info("burst");
    // The earlier messages take 26 characters and each "burst;" takes 6, so more than 300 means at
    // least 46 burst lines were written.
    EXPECT_GT(lines().size(), 300u) << "a long burst is written before the flush";
    // Empties the queue, so the next line starts it anew and returns true.
    logging::flush();
    EXPECT_TRUE(logging::queue_info("after a switch"));
    logging::log_to_stderr();
    EXPECT_NE(lines().find("after a switch;"), std::string::npos) << "a new destination does not take old lines";
    std::filesystem::remove_all(dir);
}

TEST(Logger, FileThatCannotBeCreatedLogsNowhereWithoutFailing) {
    // Directories cannot be created under /proc, whatever the user's rights.
    EXPECT_FALSE(logging::log_to_rotating_file("/proc/no-such-dir/logs"));
    logging::info("goes nowhere");
    logging::log_to_stderr();
}

TEST(Logger, KeepsTheLastLinesInOrderWhateverTheDestination) {
    logging::log_to_null();
    for (std::size_t i = 0; i < logging::kept_line_count + 5; ++i) logging::info("line " + std::to_string(i));
    logging::queue_info("queued");
    logging::flush();
    logging::log_to_stderr();
    const auto lines = logging::recent_lines();
    ASSERT_EQ(lines.size(), logging::kept_line_count);
    EXPECT_TRUE(lines.front().ends_with("| INFO     | line 6")) << lines.front();
    EXPECT_TRUE(lines[lines.size() - 2].ends_with("| line " + std::to_string(logging::kept_line_count + 4)));
    EXPECT_TRUE(lines.back().ends_with("| queued")) << lines.back();
}

}  // namespace
}  // namespace velkor
