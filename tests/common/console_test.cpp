/*
 * Checks the order in which console lines reach a file when some are held back for a moment and
 * others are written at once. The fixture points descriptors 1 and 2 at one temporary file, so the
 * order between standard output and standard error can be seen; the tests print and then read the
 * file back. Held lines outlive a single call, so TearDown must flush them before it restores the
 * descriptors.
 */
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkor {
namespace {

// Standard output and standard error both go to one file, as in the packaged build.
class ConsoleCapture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() / ("velkor-console-" + std::to_string(::getpid()));
        // Text still in the stdio buffers would otherwise end up in the capture file.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, 1);
        ::dup2(file, 2);
        ::close(file);
    }
    void TearDown() override {
        // Comes first, or lines still waiting would go to the real output after the switch back.
        flush_console();
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        std::filesystem::remove(path_);
    }
    std::string written() const {
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path path_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST_F(ConsoleCapture, BurstLinesWaitButNeverComeAfterALaterLine) {
    print_lines_soon({"key 1", "ignored 1"});
    print_lines_soon({"key 2"});
    EXPECT_EQ(written(), "");
    print_line("result");
    EXPECT_EQ(written(), "key 1\nignored 1\nkey 2\nresult\n");

    print_lines_soon({"key 3"});
    flush_console();
    EXPECT_EQ(written(), "key 1\nignored 1\nkey 2\nresult\nkey 3\n");
}

TEST_F(ConsoleCapture, BurstLinesComeOutOnceTheFirstIsOldEnough) {
    print_lines_soon({"first"});
    // The wait outlasts the time a line may be held, so both lines are in the file without a
    // flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    print_lines_soon({"second"});
    EXPECT_EQ(written(), "first\nsecond\n");
}

TEST_F(ConsoleCapture, WaitingLinesComeOutBeforeALaterLogOrErrorLine) {
    print_lines_soon({"[Server] Received control:key event"});
    logging::warning("Failed to move joint");
    print_lines_soon({"[Server] Key 'p' was ignored"});
    print_error_line("error line");
    const std::string text = written();
    const auto key = text.find("Received control:key");
    const auto warning = text.find("Failed to move joint");
    const auto ignored = text.find("Key 'p' was ignored");
    const auto error = text.find("error line");
    // find gives npos, the largest value, for missing text. A missing warning or error line would
    // pass the comparisons below, so those two are checked first.
    ASSERT_NE(warning, std::string::npos) << text;
    ASSERT_NE(error, std::string::npos) << text;
    EXPECT_LT(key, warning) << text;
    EXPECT_LT(ignored, error) << text;
}

}  // namespace
}  // namespace velkor
