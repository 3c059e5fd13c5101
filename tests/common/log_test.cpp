#include "velkor_tandrel/common/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace velkor {
namespace {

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

    const std::regex layout(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| INFO     \| \[SOArmV2\] Adapter initialized\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| WARNING  \| careful\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ERROR    \| broken\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST(Logger, FileThatCannotBeCreatedLogsNowhereWithoutFailing) {
    EXPECT_FALSE(logging::log_to_rotating_file("/proc/no-such-dir/logs"));
    logging::info("goes nowhere");
    logging::log_to_stderr();
}

}  // namespace
}  // namespace velkor
