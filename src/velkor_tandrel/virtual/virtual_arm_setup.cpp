/*
 * Builds the starting servos of a virtual arm and the calibration files that go with it. Poses are
 * in degrees and become servo steps through steps_of, while the calibration keeps degrees. Both
 * arms share the same joint ranges and zero offsets; only the follower also gets kinematics.
 */
#include "velkor_tandrel/virtual/virtual_arm_setup.hpp"

#include "velkor_tandrel/common/atomic_file.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::virtual_arms {
namespace {

using Json = nlohmann::ordered_json;

Json numbers(const JointDegrees& values) { return Json(std::vector<double>(values.begin(), values.end())); }

Json joint_ranges() {
    JointDegrees middle{};
    // The midpoint is derived, so it follows a change of either limit: 100 and 200 would give 150.
    for (int i = 0; i < kJointCount; ++i) middle[i] = (kRangeMin[i] + kRangeMax[i]) / 2.0;
    return Json{{"scale", "servo_degrees"}, {"min", numbers(kRangeMin)}, {"max", numbers(kRangeMax)},
                {"middle", numbers(middle)}};
}

void write_when_absent(const std::filesystem::path& path, const Json& content) {
    std::error_code error;
    // An existing file is left alone, so changed ranges do not reach it. If the check itself
    // fails, exists returns false and the write is attempted.
    if (std::filesystem::exists(path, error)) return;
    write_file_atomically(path, content.dump(2) + "\n");
}

}  // namespace

// One turn is 4096 steps: 185 degrees gives 2104.9, rounded to 2105. 360 degrees would give 4096
// and is held at 4095; negative angles become 0.
int steps_of(double degrees) { return std::clamp(static_cast<int>(std::lround(degrees * 4096.0 / 360.0)), 0, 4095); }

std::vector<sim::ServoSpec> arm_servos(const JointDegrees& pose) {
    std::vector<sim::ServoSpec> servos;
    for (int i = 0; i < kJointCount; ++i) {
        sim::ServoSpec servo;
        // Servo ids start at 1, joint indexes at 0. LeaderMotion uses the same i + 1 mapping, so
        // the two must change together.
        servo.id = i + 1;
        servo.position = steps_of(pose[i]);
        servo.speed = kServoSpeed;
        servos.push_back(servo);
    }
    return servos;
}

Json follower_calibration() {
    // Model angle = sign × (reading − zero): the rest pose reads as the model's zero pose.
    const Json kinematics{{"model", "so101"},
                          {"tool_point_mm", nullptr},
                          {"zeros_deg", numbers(kRestPose)},
                          {"signs", Json::array({1, 1, 1, 1, 1, 1})},
                          {"zero_set", true}};
    return Json{{"joint_offsets", Json::array({0, 0, 0, 0, 0, 0})},
                {"joint_ranges", joint_ranges()},
                {"kinematics", kinematics}};
}

Json leader_calibration() {
    return Json{{"joint_offsets", Json::array({0, 0, 0, 0, 0, 0})}, {"joint_ranges", joint_ranges()}};
}

void write_calibration_files(const std::filesystem::path& dir) {
    write_when_absent(dir / "calibration.json", follower_calibration());
    write_when_absent(dir / "leader.json", leader_calibration());
}

}  // namespace velkor::virtual_arms
