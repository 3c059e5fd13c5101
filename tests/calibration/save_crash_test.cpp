// A process killed at any moment of saving leaves the calibration file either as it was or
// complete with the new data, never partly written.
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

extern char** environ;

namespace velkor {
namespace {

using testing::read_text;
using testing::TempDir;

// The text a save gives with the seed's data and tcp offset x.
std::string saved_text(const std::filesystem::path& seed, double x) {
    CalibrationManager manager(std::shared_ptr<CalibrationArm>{}, nullptr);
    manager.load(seed);
    manager.set_tcp_offset(x, 0, 0, 0, 0, 0);
    return format_calibration_json(manager.data());
}

// Starts the save loop and returns once it has saved at least once.
pid_t start_saving(const std::filesystem::path& seed, const std::filesystem::path& target) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = CALIBRATION_SAVE_LOOP_BIN, seed_text = seed.string(), target_text = target.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seed_text.c_str()),
                    const_cast<char*>(target_text.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    pollfd ready{out[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 20000), 1) << "the save loop never saved";
    ::close(out[0]);
    return pid;
}

TEST(CalibrationSaveCrash, KilledWhileSavingLeavesTheOldOrTheNewCompleteFile) {
    TempDir dir;
    const auto seed = dir.path / "seed.json";
    // A large unknown member makes each save long enough to be cut in the middle.
    testing::write_text(seed, "{\"joint_offsets\": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], \"padding\": \"" +
                                  std::string(512 * 1024, 'p') + "\"}");
    const std::string first = saved_text(seed, 0.0), second = saved_text(seed, 1.0);
    const auto target = dir.path / "calibration" / "calibration.json";
    testing::write_text(target, first);

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 20000);
    pid_t pid = -1;
    for (int round = 0; round < 60; ++round) {
        pid = start_saving(seed, target);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string text = read_text(target);
        ASSERT_TRUE(text == first || text == second)
            << "round " << round << ": a file of " << text.size() << " bytes is neither version";
    }

    // The next save clears what the killed writers left behind, and only that: a
    // temporary file of a writer still running stays.
    const auto directory = target.parent_path();
    testing::write_text(directory / (".calibration.json.tmp-" + std::to_string(pid) + "-7"), "cut");
    const std::string running = ".calibration.json.tmp-" + std::to_string(::getpid()) + "-999";
    testing::write_text(directory / running, "in progress");
    write_file_atomically(target, second);
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"calibration.json", running}));
}

}  // namespace
}  // namespace velkor
