#pragma once
// What the program's virtual arms are made of: their servos (ids 1 to 6 at 1,000,000 baud,
// moving at a loaded STS3215's pace), the pose they start in, and the calibration files they
// come with, so that they can be driven by angle and teleoperated at once.
// Thread: pure functions and constants, except `write_calibration_files`, which writes files
// and may be called from any thread.
#include "sim/virtual_bus.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <vector>

namespace velkor::virtual_arms {

inline constexpr int kJointCount = 6;
using JointDegrees = std::array<double, kJointCount>;  // degrees of the servo's turn (step × 360 / 4096)

// How fast torque drives a virtual servo, in steps per second. An STS3215's rated no-load
// speed (0.222 s per 60° at 7.4 V) is about 3,000 steps/s; a joint carrying the arm's links
// and accelerating moves at well under half of that, about 1,200 steps/s (105°/s).
inline constexpr double kServoSpeed = 1200.0;

// The recorded range of each joint, in degrees of the servo's turn, and the pose both arms
// start in: the middle of the arm joints' ranges, which is also the 3D view's zero pose, and
// the gripper open.
inline constexpr JointDegrees kRangeMin{70.0, 80.0, 80.0, 80.0, 40.0, 170.0};
inline constexpr JointDegrees kRangeMax{290.0, 280.0, 280.0, 280.0, 320.0, 260.0};
inline constexpr JointDegrees kRestPose{180.0, 180.0, 180.0, 180.0, 180.0, 240.0};

int steps_of(double degrees);  // nearest servo step, 0..4095

// The six servos of one virtual arm, standing in `pose`, torque off.
std::vector<sim::ServoSpec> arm_servos(const JointDegrees& pose = kRestPose);

// The follower's calibration.json: joint ranges recorded on the servos' degree scale and the
// kinematic zero pose taken at the rest pose.
nlohmann::ordered_json follower_calibration();
// The leader's leader.json: the same ranges (identical arms mirror step for step).
nlohmann::ordered_json leader_calibration();

// Writes calibration.json and leader.json into `dir` (created when missing), each only when
// absent, so that a virtual arm calibrated again by the user keeps its files.
// @throw OSError when a file cannot be written
void write_calibration_files(const std::filesystem::path& dir);

}  // namespace velkor::virtual_arms
