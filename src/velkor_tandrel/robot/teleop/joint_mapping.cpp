/*
 * Turns leader angles into goals within the follower's limits, and converts between servo steps
 * and degrees. from_data() gives each arm sorted limits and, where measured, ranges in their
 * recorded direction. follower_goals() maps range onto range and ends in within_follower_limits(),
 * which also serves callers that have goals of their own.
 */
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include "velkor_tandrel/robot/calibration/calibration_scale.hpp"
#include "velkor_tandrel/robot/joint_limits.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::teleop {
namespace {

constexpr double kStepsPerTurn = SERVO_STEPS_PER_TURN;
constexpr double kUnrecordedMin = UNRECORDED_RANGE_MIN;
constexpr double kUnrecordedMax = UNRECORDED_RANGE_MAX;

std::optional<double> number_at(const nlohmann::ordered_json& list, std::size_t index) {
    // A missing or non-numeric entry gives none, so from_data() falls back for that one end only.
    if (!list.is_array() || index >= list.size() || !list[index].is_number()) return std::nullopt;
    return list[index].get<double>();
}

}  // namespace

ArmCalibration ArmCalibration::uncalibrated() {
    ArmCalibration calibration;
    calibration.limits.fill({kUnrecordedMin, kUnrecordedMax});
    return calibration;
}

ArmCalibration ArmCalibration::from_data(const nlohmann::ordered_json& stored) {
    ArmCalibration calibration = uncalibrated();
    const auto data = with_joint_ranges_on_scale(stored);
    if (!data.is_object() || !data.contains("joint_ranges") || !data["joint_ranges"].is_object()) return calibration;
    const auto& ranges = data["joint_ranges"];
    const auto mins = ranges.value("min", nlohmann::ordered_json());
    const auto maxs = ranges.value("max", nlohmann::ordered_json());
    for (std::size_t i = 0; i < JOINTS; ++i) {
        const double a = number_at(mins, i).value_or(kUnrecordedMin);
        const double b = number_at(maxs, i).value_or(kUnrecordedMax);
        calibration.limits[i] = {std::min(a, b), std::max(a, b)};
        // The range keeps its direction while the limits are sorted: min 200 and max 100 give
        // limits {100, 200} and range {200, 100}. Equal ends give no range, because
        // follower_goals() divides by b - a.
        if (!(a == kUnrecordedMin && b == kUnrecordedMax) && a != b) calibration.ranges[i] = std::array{a, b};
    }
    return calibration;
}

JointMapping::JointMapping(ArmCalibration leader, ArmCalibration follower)
    : leader_(std::move(leader)), follower_(std::move(follower)) {}

Degrees JointMapping::follower_goals(const Degrees& leader) const {
    Degrees goals{};
    for (std::size_t i = 0; i < JOINTS; ++i) {
        const auto& from = leader_.ranges[i];
        const auto& to = follower_.ranges[i];
        if (from && to) {
            const auto [a, b] = *from;
            const double angle = in_turn_of_limits(leader[i], std::min(a, b), std::max(a, b));
            // With a leader range of 100 to 200 and a follower range of 300 to 200, an angle of
            // 125 gives 0.25 and the goal 300 - 25 = 275. An angle beyond the range extrapolates
            // until the limits hold it.
            const double fraction = (angle - a) / (b - a);
            goals[i] = (*to)[0] + fraction * ((*to)[1] - (*to)[0]);
        } else {
            goals[i] = leader[i];
        }
    }
    return within_follower_limits(goals);
}

Degrees JointMapping::within_follower_limits(const Degrees& goals) const {
    Degrees held{};
    for (std::size_t i = 0; i < JOINTS; ++i) {
        const auto [low, high] = follower_.limits[i];
        // No reading gives a goal that is not a number; should one come, it stays inside the limits.
        const double goal = std::isfinite(goals[i]) ? in_turn_of_limits(goals[i], low, high) : low;
        // clamp needs low <= high, which from_data() ensures by sorting; it would pass a NaN
        // through, hence the finite check before it.
        held[i] = std::clamp(goal, low, high);
    }
    return held;
}

Degrees blend(const Degrees& from, const Degrees& to, double fraction) {
    const double f = std::clamp(fraction, 0.0, 1.0);
    Degrees out{};
    for (std::size_t i = 0; i < JOINTS; ++i) out[i] = from[i] + f * (to[i] - from[i]);
    return out;
}

double degrees_of(std::int64_t steps) { return static_cast<double>(steps) * 360.0 / kStepsPerTurn; }

std::int64_t steps_of(double degrees) {
    const auto steps = static_cast<std::int64_t>(std::llround(degrees * kStepsPerTurn / 360.0));
    // 360 degrees rounds to one step past the last and is held there, not wrapped to 0; negative
    // angles give 0.
    return std::clamp<std::int64_t>(steps, 0, static_cast<std::int64_t>(kStepsPerTurn) - 1);
}

Degrees degrees_of(const Steps& steps) {
    Degrees out{};
    for (std::size_t i = 0; i < JOINTS; ++i) out[i] = degrees_of(steps[i]);
    return out;
}

Steps steps_of(const Degrees& degrees) {
    Steps out{};
    for (std::size_t i = 0; i < JOINTS; ++i) out[i] = steps_of(degrees[i]);
    return out;
}

}  // namespace velkor::teleop
