#include "velkor_tandrel/config/config.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velkor {
namespace {

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("velkor-config-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directory(root);
        for (const char* name : {"HOST", "PORT", "ROBOT_PORT", "ROBOT_BAUDRATE", "ROBOT_HOST", "ROBOT_TCP_PORT", "RECORD_DIR"})
            ::unsetenv(name);
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        ::unsetenv("ROBOT_BAUDRATE");
        ::unsetenv("RECORD_DIR");
    }
    std::filesystem::path root;
};

TEST_F(ConfigTest, HoldsTheDefaultsInTableOrderAndCreatesTheDataTree) {
    const Config config = build_config(root);
    EXPECT_EQ(config.default_config.dump(),
              R"({"server":{"host":"127.0.0.1","port":8000},"robot":{"default_port":"/dev/ttyUSB0",)"
              R"("default_baudrate":1000000,"default_host":"192.168.1.100","default_tcp_port":502,)"
              R"("connection_timeout":5.0,"state_update_rate":20.0},"control":{"default_step_size":5.0,)"
              R"("min_speed_multiplier":0.1,"max_speed_multiplier":2.0,"key_debounce_ms":50},)"
              R"("calibration":{"default_file":")" + (root / "data/calibration/default.json").string() +
                  R"("},"limits":{"joint_limits":[[-180,180],[-180,180],[-180,180],[-180,180],[-180,180],)"
                  R"([-180,180]],"max_joint_velocity":30.0,"max_cartesian_velocity":100.0}})");
    EXPECT_DOUBLE_EQ(1.0 / config.state_update_rate(), 0.05);
    EXPECT_TRUE(std::filesystem::is_directory(root / "data/calibration"));
    EXPECT_TRUE(std::filesystem::is_directory(root / "data/records"));
}

TEST_F(ConfigTest, SecondStartLeavesExistingFilesUntouched) {
    build_config(root);
    std::ofstream(root / "data/calibration/calibration.json") << "{}";
    build_config(root);
    std::ifstream file(root / "data/calibration/calibration.json");
    std::string text;
    file >> text;
    EXPECT_EQ(text, "{}");
}

TEST_F(ConfigTest, TheTableHoldsTheBusRateWhateverRobotBaudrateSays) {
    ::setenv("ROBOT_BAUDRATE", "57600", 1);
    EXPECT_EQ(build_config(root).default_config["robot"]["default_baudrate"], 1000000);
}

TEST_F(ConfigTest, RecordDirMovesTheEpisodes) {
    EXPECT_EQ(build_config(root).record_dir, root / "data/records");
    const std::vector<std::pair<std::string, std::filesystem::path>> cases{
        {"takes", root / "takes"}, {(root / "elsewhere").string(), root / "elsewhere"}};
    for (const auto& [setting, expected] : cases) {
        ::setenv("RECORD_DIR", setting.c_str(), 1);
        EXPECT_EQ(build_config(root).record_dir, expected) << setting;
        EXPECT_TRUE(std::filesystem::is_directory(expected)) << setting;
    }
}

TEST_F(ConfigTest, IntegerVariablesTakeWholeDecimalNumbersOnly) {
    ::setenv("ROBOT_TCP_PORT", "5020", 1);
    EXPECT_EQ(build_config(root).default_config["robot"]["default_tcp_port"], 5020);
    ::unsetenv("ROBOT_TCP_PORT");
    for (const char* bad : {"fast", "", "57600.0", "5e4", "0x10", "12 34"}) {
        ::setenv("ROBOT_BAUDRATE", bad, 1);
        try {
            build_config(root);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("ROBOT_BAUDRATE"), std::string::npos);
        }
    }
}

TEST_F(ConfigTest, StringVariablesAreTakenUnchanged) {
    ::setenv("ROBOT_PORT", " /dev/ttyACM0 ", 1);
    EXPECT_EQ(build_config(root).default_config["robot"]["default_port"], " /dev/ttyACM0 ");
    ::unsetenv("ROBOT_PORT");
}

TEST_F(ConfigTest, UnwritableBaseStopsStartUp) {
    EXPECT_THROW(build_config("/proc/velkor-no-such-root"), OSError);
}

}  // namespace
}  // namespace velkor
