#include "velkor_tandrel/config/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velkor {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTheUsualForms) {
    const std::string text =
        "# comment\n"
        "\n"
        "PORT=8123\n"
        "export ROBOT_PORT=/dev/ttyACM0\n"
        "QUOTED=\"two words # not a comment\"\n"
        "SINGLE='raw \\n text'\n"
        "ESCAPED=\"line\\nbreak\"\n"
        "INLINE=value # comment\n"
        "  SPACED  =  padded  \n"
        "EMPTY=\n"
        "not a setting\n"
        "1BAD=x\n";
    const Entries expected = {{"PORT", "8123"},
                              {"ROBOT_PORT", "/dev/ttyACM0"},
                              {"QUOTED", "two words # not a comment"},
                              {"SINGLE", "raw \\n text"},
                              {"ESCAPED", "line\nbreak"},
                              {"INLINE", "value"},
                              {"SPACED", "padded"},
                              {"EMPTY", ""}};
    EXPECT_EQ(parse_dotenv(text), expected);
}

TEST(Dotenv, AByteOrderMarkDoesNotHideTheFirstSetting) {
    EXPECT_EQ(parse_dotenv("\xEF\xBB\xBFPORT=8106\r\nHOST=::1\r\n"), (Entries{{"PORT", "8106"}, {"HOST", "::1"}}));
}

TEST(Dotenv, NeverReplacesVariablesAlreadySet) {
    const auto path = std::filesystem::temp_directory_path() / ("velkor-env-" + std::to_string(::getpid()));
    std::ofstream(path) << "VELKOR_TEST_KEPT=from-file\nVELKOR_TEST_NEW=from-file\n";
    ::setenv("VELKOR_TEST_KEPT", "from-environment", 1);
    ::unsetenv("VELKOR_TEST_NEW");
    EXPECT_EQ(load_dotenv(path), 1);
    EXPECT_STREQ(std::getenv("VELKOR_TEST_KEPT"), "from-environment");
    EXPECT_STREQ(std::getenv("VELKOR_TEST_NEW"), "from-file");
    std::filesystem::remove(path);
    EXPECT_EQ(load_dotenv(path), 0);
}

}  // namespace
}  // namespace velkor
