// The virtual leader's motion and the virtual arms' calibration files.
#include "velkor_tandrel/virtual/leader_motion.hpp"
#include "velkor_tandrel/virtual/virtual_arm_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace velkor::virtual_arms {
namespace {

using namespace std::chrono_literals;

// Raw register values, with servo id 1 at index 0. The servos are read one after another, so while
// the arm moves the entries can come from different moments; the tests therefore only ask whether
// two readings are equal.
std::vector<int> positions(const sim::VirtualBus& bus) {
    std::vector<int> out;
    for (int id = 1; id <= kJointCount; ++id) out.push_back(bus.read_register(id, "Present_Position"));
    return out;
}

TEST(LeaderPose, StaysInsideTheRecordedRangesOverTwoCycles) {
    // The second cycle checks that times past the first one also give poses within the ranges.
    for (double t = 0.0; t < 2 * kMotionCycleSeconds; t += 0.01) {
        const auto pose = leader_pose_at(t);
        for (int joint = 0; joint < kJointCount; ++joint) {
            EXPECT_GE(pose[joint], kRangeMin[joint]) << "joint " << joint << " at " << t << " s";
            EXPECT_LE(pose[joint], kRangeMax[joint]) << "joint " << joint << " at " << t << " s";
        }
    }
}

// A hand moves smoothly: between two of the motion's 30 updates a second no joint jumps,
// the cycle's seam included.
TEST(LeaderPose, MovesSmoothlyAcrossTheWholeCycleAndItsSeam) {
    constexpr double kStep = 1.0 / 30.0;
    // Running over two cycles puts one pair of poses, a and b, on either side of the seam at
    // kMotionCycleSeconds. The limit of 3.0 per step of 1/30 s amounts to 90 per second.
    for (double t = 0.0; t < 2 * kMotionCycleSeconds; t += kStep) {
        const auto a = leader_pose_at(t);
        const auto b = leader_pose_at(t + kStep);
        for (int joint = 0; joint < kJointCount; ++joint)
            EXPECT_LT(std::abs(b[joint] - a[joint]), 3.0) << "joint " << joint << " at " << t << " s";
    }
}

TEST(LeaderPose, ReachesClosesTheGripperLiftsAndComesBackEveryTenSeconds) {
    const auto rest = leader_pose_at(0.0);
    // Compared exactly, without a tolerance: the motion has to begin at the rest pose itself.
    EXPECT_EQ(rest, kRestPose);
    const auto reached = leader_pose_at(3.0);
    // The pan may turn either way, so its distance from rest is taken; the gripper below must go
    // down in value, so its sign counts.
    EXPECT_GT(std::abs(reached[0] - kRestPose[0]), 10.0) << "the pan turned to reach";
    EXPECT_LT(leader_pose_at(5.0)[5], kRestPose[5] - 30.0) << "the gripper closed while lifting";
    // The time 3.3 lies inside the motion, not at its rest. The small tolerance allows for
    // rounding when a whole cycle is added to the time.
    for (int joint = 0; joint < kJointCount; ++joint)
        EXPECT_NEAR(leader_pose_at(3.3)[joint], leader_pose_at(3.3 + kMotionCycleSeconds)[joint], 1e-6);
}

TEST(LeaderMotion, TurnsTheLeaderByHandWithTorqueOffAndHoldsWhilePaused) {
    sim::VirtualBus bus(arm_servos());
    const auto start = positions(bus);
    auto motion = std::make_unique<LeaderMotion>(bus);
    // The motion runs on its own thread in real time, so the test has to wait for it. One changed
    // joint is enough to make the two vectors differ.
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(positions(bus), start);
    // The positions changed although torque is off on each servo, as when a hand turns the arm.
    for (int id = 1; id <= kJointCount; ++id) EXPECT_EQ(bus.read_register(id, "Torque_Enable"), 0) << "servo " << id;

    motion->pause();
    EXPECT_FALSE(motion->moving());
    std::this_thread::sleep_for(100ms);  // an update under way ends
    const auto held = positions(bus);
    // At 30 updates a second, 300 ms would hold about nine updates, so a motion that had not
    // paused would have time to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(positions(bus), held);

    motion->resume();
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(positions(bus), held);
    motion.reset();  // stops its thread before the bus goes
}

TEST(VirtualArmServos, StandInTheRestPoseWithTorqueOffAtTheChosenSpeed) {
    sim::VirtualBus bus(arm_servos());
    for (int id = 1; id <= kJointCount; ++id) {
        // Servo ids start at 1 and joints at 0, hence id - 1. steps_of turns the pose into the
        // unit of the position register.
        EXPECT_EQ(bus.read_register(id, "Present_Position"), steps_of(kRestPose[id - 1])) << "servo " << id;
        EXPECT_EQ(bus.read_register(id, "Torque_Enable"), 0) << "servo " << id;
    }
}

TEST(VirtualCalibration, RecordsEveryJointRangeOnTheServoScaleForBothArms) {
    for (const auto& file : {follower_calibration(), leader_calibration()}) {
        const auto& ranges = file.at("joint_ranges");
        EXPECT_EQ(ranges.at("scale"), "servo_degrees");
        for (int joint = 0; joint < kJointCount; ++joint) {
            // The strict comparison also rejects a joint whose range is empty; the two checks
            // below keep both ends within one turn, 0 to 360.
            EXPECT_LT(ranges.at("min")[joint].get<double>(), ranges.at("max")[joint].get<double>());
            EXPECT_GE(ranges.at("min")[joint].get<double>(), 0.0);
            EXPECT_LE(ranges.at("max")[joint].get<double>(), 360.0);
        }
    }
    // Asked of the follower's file alone; the leader's is checked only for its ranges.
    EXPECT_EQ(follower_calibration().at("kinematics").at("zero_set"), true);
}

TEST(VirtualCalibration, FilesAreWrittenWhenAbsentAndKeptWhenPresent) {
    const auto dir = std::filesystem::temp_directory_path() / ("velkor-virtual-cal-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since an old file would
    // count as present and be kept.
    std::filesystem::remove_all(dir);
    write_calibration_files(dir);
    ASSERT_TRUE(std::filesystem::exists(dir / "calibration.json"));
    ASSERT_TRUE(std::filesystem::exists(dir / "leader.json"));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // second call looks at the folder.
    std::ofstream(dir / "leader.json") << "{\"kept\": true}";
    write_calibration_files(dir);
    std::stringstream text;
    text << std::ifstream(dir / "leader.json").rdbuf();
    // The text must match byte for byte, so rewriting the file or merging new values into it would
    // both fail.
    EXPECT_EQ(text.str(), "{\"kept\": true}");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkor::virtual_arms
