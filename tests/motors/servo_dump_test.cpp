// The servo state dump against the virtual servo bus, as a function and as the tool.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_fixture.hpp"
#include "velkor_tandrel/robot/motors/dump.hpp"

namespace velkor {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Reads in binary mode so that the CRLF line ends are compared as written. A file that cannot be
// opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gives each test a fresh simulated arm and a directory path of its own. The process id and test
// name in the path keep parallel runs apart.
class ServoDump : public ::testing::Test {
protected:
    void SetUp() override {
        sim = sim::VirtualBus::start_arm();
        dir = fs::temp_directory_path() / ("velkor-dump-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes leftovers but does not create the directory. Tests that need it create it
        // themselves, and the failed-read test relies on its absence.
        fs::remove_all(dir);
    }
    void TearDown() override {
        sim.reset();
        fs::remove_all(dir);
    }

    // Builds the expected text from the simulator's registers at the moment of the call, so the
    // simulated state must not change between the dump and this call.
    std::string expected_csv() const {
        std::string csv = "Servo";
        for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows()) csv += "," + name;
        csv += "\r\n";
        for (int id = 1; id <= 6; ++id) {
            csv += "servo" + std::to_string(id);
            for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows())
                csv += "," + std::to_string(sim->read_register(id, name));
            csv += "\r\n";
        }
        return csv;
    }

    std::unique_ptr<sim::VirtualBus> sim;
    fs::path dir;
};

TEST_F(ServoDump, WritesHeaderAndOneRowPerServo) {
    sim->move_by_hand(3, 1234);
    sim->set_temperature(5, 41);
    // Neither directory exists yet, so the dump has to create both levels.
    const fs::path file = dir / "nested" / "states.csv";
    testing::internal::CaptureStdout();
    dump_servo_states_to_file(file.string(), sim->port_path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Reading servos state for port " + sim->port_path() +
                       "\nServo states have been successfully written to " + file.string() + "\n");
    const std::string csv = read_file(file);
    EXPECT_TRUE(csv.starts_with("Servo,Model,ID,Baud_Rate,Return_Delay,Response_Status_Level,Min_Angle_Limit,"));
    // The end of the header and the start of the first row are matched together, which rules out a
    // blank line or a trailing comma between them.
    EXPECT_NE(csv.find(",Present_Current,Maximum_Acceleration\r\nservo1,"), std::string::npos);
    EXPECT_EQ(csv, expected_csv());
    EXPECT_NE(csv.find("servo3,"), std::string::npos);
}

TEST_F(ServoDump, FailedReadLeavesNoFileAndReleasesThePort) {
    // One missing servo is enough to fail the group read of all six. The dump does not throw; it
    // prints the error to standard output, which is why the output is captured.
    sim->remove_servo(6);
    const fs::path file = dir / "states.csv";
    testing::internal::CaptureStdout();
    dump_servo_states_to_file(file.string(), sim->port_path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("An error occurred: Read failed due to communication error on port " + sim->port_path() +
                       " for group_key Model_servo1_servo2_servo3_servo4_servo5_servo6: "),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(file));
    // Not even the directory is there, so a failed read has to end the dump before anything is
    // created on disk.
    EXPECT_FALSE(fs::exists(dir));
    // Opening the same port from a second bus shows that the dump let go of it on the error path
    // too.
    FeetechMotorsBus bus(sim->port_path(), arm_motors());
    EXPECT_NO_THROW(bus.connect());
}

TEST_F(ServoDump, ReplacesAnExistingFileAndReportsAPortThatWontOpen) {
    fs::create_directories(dir);
    const fs::path file = dir / "states.csv";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the dump starts.
    std::ofstream(file) << "old content that is longer than nothing\n";
    testing::internal::CaptureStdout();
    // The failed call comes first, to show that it does not hinder the good one after it.
    // Comparing the whole file then proves that the old text was replaced and not added to.
    dump_servo_states_to_file(file.string(), "/dev/velkor-no-such-port");
    dump_servo_states_to_file(file.string(), sim->port_path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("An error occurred: Failed to open port '/dev/velkor-no-such-port'.\n"), std::string::npos);
    EXPECT_EQ(read_file(file), expected_csv());
}

#ifdef VELKOR_SERVO_DUMP_EXE
TEST_F(ServoDump, CommandLineToolWritesTheFileInTheWorkingDirectory) {
    fs::create_directories(dir);
    // The file name is relative, so the tool has to write into the directory the shell changed to.
    // Its output goes to tool.out, which is shown if the exit status is not zero.
    const std::string command = "cd '" + dir.string() + "' && '" VELKOR_SERVO_DUMP_EXE "' '" + sim->port_path() +
                                "' states.csv > tool.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(dir / "tool.out");
    EXPECT_EQ(read_file(dir / "states.csv"), expected_csv());
    // Run without arguments, the tool has to report failure through its exit status.
    const std::string usage = "'" VELKOR_SERVO_DUMP_EXE "' > /dev/null 2>&1";
    EXPECT_NE(std::system(usage.c_str()), 0);
}
#endif

}  // namespace
}  // namespace velkor
