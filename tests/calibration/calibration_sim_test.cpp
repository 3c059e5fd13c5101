// The calibration manager with the real arm adapter against the virtual servo bus on a
// pseudo-terminal: joints moved by hand, torque, the written file, limits and homing.
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "sim/virtual_bus.hpp"

#include "fake_arm.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::LogLine;
using testing::TempDir;

constexpr double kStep = 180.0 / 2048;

class CalibrationOnVirtualBus : public ::testing::Test {
protected:
    void SetUp() override {
        Config settings;
        settings.calibration_dir = dir.path / "calibration";
        install_config(settings);
        bus = sim::VirtualBus::start_arm();
        ASSERT_TRUE(adapter.connect(bus->port_path()));
    }
    void TearDown() override { adapter.disconnect(); }

    int reg(int id, const char* name) const {
        EXPECT_TRUE(bus->settle());
        return bus->read_register(id, name);
    }
    // Turns joint `index` by hand to `steps`, a few hundred steps between two realtime
    // samples, as a hand moves while the page polls. (A jump of half a turn between two
    // reads would count as a wrap-around of the servo's position.)
    void sweep(int index, int steps) {
        int at = reg(index + 1, "Present_Position");
        while (at != steps) {
            at = steps > at ? std::min(steps, at + 400) : std::max(steps, at - 400);
            bus->move_by_hand(index + 1, at);
            manager.update_realtime_positions();
        }
    }

    TempDir dir;
    std::unique_ptr<sim::VirtualBus> bus;
    SOArm100AdapterV2 adapter;
    std::vector<LogLine> lines;
    CalibrationManager manager{&adapter, [this](const std::string& message, const std::string& level) {
                                   lines.push_back({message, level});
                               }};
};

TEST_F(CalibrationOnVirtualBus, WholeWizardByHandSetsLimitsWritesTheFileAndHoldsTheArm) {
    ASSERT_EQ(manager.calibrate_step().first, "in_progress");
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(reg(id, "Torque_Enable"), 0) << id;

    // shoulder_pan by tracking, shoulder_lift by buttons, the rest by tracking.
    sweep(0, 1000);
    sweep(0, 3000);
    ASSERT_TRUE(manager.auto_record_current_joint());
    bus->move_by_hand(2, 1500);
    ASSERT_TRUE(manager.record_joint_min());
    bus->move_by_hand(2, 2500);
    ASSERT_TRUE(manager.record_joint_max());
    const int low[4] = {1200, 1800, 100, 2000}, high[4] = {2900, 2200, 3000, 2600};
    for (int joint = 2; joint < 6; ++joint) {
        sweep(joint, low[joint - 2]);
        sweep(joint, high[joint - 2]);
        ASSERT_TRUE(manager.auto_record_current_joint()) << joint;
    }
    ASSERT_EQ(manager.get_current_joint_index(), 6);
    ASSERT_EQ(manager.calibrate_step().first, "in_progress");

    // Where the user leaves the arm before the last step.
    const int resting[6] = {2000, 2100, 2200, 1900, 1500, 2500};
    for (int id = 1; id <= 6; ++id) bus->move_by_hand(id, resting[id - 1]);
    ASSERT_EQ(manager.calibrate_step().first, "success");

    for (int id = 1; id <= 6; ++id) {
        EXPECT_EQ(reg(id, "Torque_Enable"), 1) << id;
        EXPECT_EQ(bus->goals_written(id).back(), resting[id - 1]) << "goal before torque on, servo " << id;
    }
    std::this_thread::sleep_for(300ms);  // time enough for a stale goal to show as a jump
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(reg(id, "Present_Position"), resting[id - 1]) << id;

    const Json expected_min = {1000 * kStep, 1500 * kStep, 1200 * kStep, 1800 * kStep, 100 * kStep, 2000 * kStep};
    const Json expected_max = {3000 * kStep, 2500 * kStep, 2900 * kStep, 2200 * kStep, 3000 * kStep, 2600 * kStep};
    const Json file = Json::parse(testing::read_text(dir.path / "calibration" / "calibration.json"));
    EXPECT_EQ(file["joint_ranges"]["min"], expected_min);
    EXPECT_EQ(file["joint_ranges"]["max"], expected_max);
    EXPECT_EQ(file, manager.data());

    const Json limits = adapter.get_state()["joint_limits"];
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(limits[i], Json({expected_min[i], expected_max[i]})) << i;
    }
    // A move beyond the recorded range is refused and sends nothing.
    // A goal write has no answer: the bus must settle before its goals are counted.
    ASSERT_TRUE(bus->settle());
    const auto goals_before = bus->goals_written(1).size();
    EXPECT_FALSE(adapter.move_joint_absolute(0, 3000 * kStep + 1.0));
    EXPECT_TRUE(adapter.move_joint_absolute(0, 2500 * kStep));
    ASSERT_TRUE(bus->settle());
    EXPECT_EQ(bus->goals_written(1).size(), goals_before + 1);
    EXPECT_EQ(bus->goals_written(1).back(), 2500);
}

TEST_F(CalibrationOnVirtualBus, HomingDrivesEachJointToItsHomeAngleAndReportsARefusedMove) {
    // Joint 0 may only go down to 90 degrees, so its home angle 0 is refused.
    testing::write_text(dir.path / "limits.json",
                        R"({"home_pose": {"joints": [0.0, 0.0, 90.0, 0.0, 0.0, 180.0]},)"
                        R"( "joint_ranges": {"min": [90.0], "max": [270.0]}})");
    manager.load(dir.path / "limits.json");
    EXPECT_TRUE(bus->settle());
    const auto refused_goals = bus->goals_written(1).size();

    EXPECT_FALSE(manager.home());
    EXPECT_TRUE(bus->settle());
    EXPECT_EQ(bus->goals_written(1).size(), refused_goals);
    const int home_steps[6] = {2048, 0, 1024, 0, 0, 2048};
    for (int id = 2; id <= 5; ++id) EXPECT_EQ(bus->goals_written(id).back(), home_steps[id - 1]) << id;
    EXPECT_EQ(lines.back(), (LogLine{"Home movement completed with errors", "warning"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"gripper already at home position (180.0°)", "info"}),
              lines.end());
}

TEST_F(CalibrationOnVirtualBus, ZeroingTakesThePresentPoseAndMovesNothing) {
    ASSERT_TRUE(bus->settle());  // the goals written at connect are in the record
    const auto goals_before = bus->goals_written(3).size();
    ASSERT_TRUE(manager.zero_joints());
    EXPECT_EQ(manager.data()["joint_offsets"], Json(std::vector<double>(6, -3.141592653589793)));  // all at 180 degrees
    EXPECT_TRUE(bus->settle());
    EXPECT_EQ(bus->goals_written(3).size(), goals_before);
    EXPECT_EQ(lines.back(), (LogLine{"Joints zeroed successfully", "success"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"FeetechMotorsBus calibration updated", "success"}),
              lines.end());
}

}  // namespace
}  // namespace velkor
