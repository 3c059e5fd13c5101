/*
 * Turns a cartesian change of the tool, or a gripper opening from 0 to 1, into goals in dashboard
 * degrees, or into a Refusal that carries the reason. For the arm, the present angles become model
 * angles and then a tool pose; the pose is changed and solved back into angles, and each joint's
 * turn is added to its present dashboard angle before the limits are checked. The gripper needs no
 * pose, only its recorded range and which end of it is the open one. Nothing is kept between
 * calls.
 */
#include "velkor_tandrel/robot/kinematics/goal_planning.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velkor::kinematics {
namespace {

constexpr int GRIPPER = 5;
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
const std::array<const char*, DASHBOARD_JOINT_COUNT> kJointNames{"shoulder_pan", "shoulder_lift", "elbow_flex",
                                                                 "wrist_flex",   "wrist_roll",    "gripper"};

// Wraps a turn into (-180, 180]. std::remainder can give either end for a half turn, so -180 is
// moved to 180: 270 becomes -90, and 540 becomes -180 and then 180.
double shortest_turn_deg(double degrees) {
    double wrapped = std::remainder(degrees, 360.0);
    return wrapped <= -180.0 ? wrapped + 360.0 : wrapped;
}

// A range never recorded spans the whole turn, [-180, 180]: it says nothing about where the
// gripper closes.
bool recorded(const std::array<double, 2>& limits) {
    // The two limits may be stored in either order. Equal limits count as unrecorded, which also
    // keeps gripper_opening from dividing by zero.
    const double low = std::min(limits[0], limits[1]);
    const double high = std::max(limits[0], limits[1]);
    return high > low && !(low <= -180.0 && high >= 180.0);
}

// The swing about the base's vertical axis through the pan joint.
Vec3 swung_about_base(Vec3 point, double pan_axis_x, double yaw_deg) {
    const double c = std::cos(yaw_deg * kRadPerDeg), s = std::sin(yaw_deg * kRadPerDeg);
    const double x = point.x - pan_axis_x;
    return {pan_axis_x + c * x - s * point.y, s * x + c * point.y, point.z};
}

// Reports the first joint that is out of range; a goal exactly on a limit is accepted.
std::optional<Refusal> outside_limits(const ArmGoals& goals, const DashboardLimits& limits) {
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) {
        const double low = std::min(limits[i][0], limits[i][1]);
        const double high = std::max(limits[i][0], limits[i][1]);
        if (goals[i] < low || goals[i] > high)
            return Refusal{fmt::format("Outside a joint's limits: {} would go to {:.2f}°, beyond [{:.2f}, {:.2f}]",
                                       kJointNames[i], goals[i], low, high)};
    }
    return std::nullopt;
}

}  // namespace

std::variant<ArmGoals, Refusal> plan_cartesian_delta(const ArmSetup& setup, const DashboardAngles& present,
                                                     const CartesianDelta& delta, const DashboardLimits& limits) {
    if (!setup.zero_set)
        return Refusal{"Cartesian moves need the zero pose: put the arm in the zero pose and zero the joints first"};
    // NaN has to stop here: comparisons with it are false, so outside_limits would let it through.
    for (double value : delta)
        if (!std::isfinite(value)) return Refusal{"Cartesian change must be six finite numbers"};
    const ArmKinematics kinematics = setup.kinematics();
    const ModelAngles now = setup.arm_model_angles(present);

    // The roll goes into a copy, so that the difference from `now` taken at the end still contains
    // it.
    ModelAngles turned = now;
    turned[4] += delta[3];  // roll turns wrist_roll alone
    ToolPose target = kinematics.forward(turned);
    target.position_mm = {target.position_mm.x + delta[0], target.position_mm.y + delta[1],
                          target.position_mm.z + delta[2]};
    // The swing comes after the shift, so dx and dy are swung along with the tool point; swapping
    // the two steps gives another target.
    target.position_mm = swung_about_base(target.position_mm, kinematics.pan_axis_x(), delta[5]);
    target.pitch_deg += delta[4];

    const auto solved = kinematics.inverse(target);
    if (const auto* refusal = std::get_if<Refusal>(&solved)) return *refusal;
    const auto& angles = std::get<ModelAngles>(solved);
    ArmGoals goals{};
    // The goal is not wrapped again: a joint at 170 that turns by +20 gets 190, which a limit of
    // 180 refuses, rather than -170 on the far side.
    for (int i = 0; i < ARM_JOINT_COUNT; ++i)
        goals[i] = present[i] + setup.signs[i] * shortest_turn_deg(angles[i] - now[i]);
    if (auto refusal = outside_limits(goals, limits)) return *refusal;
    return goals;
}

std::optional<double> gripper_opening(const ArmSetup& setup, const std::array<double, 2>& gripper_limits,
                                      double present_deg) {
    if (!recorded(gripper_limits)) return std::nullopt;
    // The gripper opens as its model angle grows: the closed end is the lower one in model terms.
    const double a = setup.model_angle(GRIPPER, gripper_limits[0]);
    const double b = setup.model_angle(GRIPPER, gripper_limits[1]);
    const double closed = std::min(a, b), open = std::max(a, b);
    // Not clamped: with model ends 10 and 60, a joint at 35 gives 0.5 and one at 70 gives 1.2.
    return (setup.model_angle(GRIPPER, present_deg) - closed) / (open - closed);
}

std::variant<double, Refusal> gripper_goal(const ArmSetup& setup, const std::array<double, 2>& gripper_limits,
                                           double fraction) {
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0)
        return Refusal{fmt::format("Gripper opening must be between 0 (closed) and 1 (open), not {}", fraction)};
    if (!recorded(gripper_limits))
        return Refusal{"The gripper has no recorded range: record its range in the calibration wizard first"};
    const bool opens_upward = setup.model_angle(GRIPPER, std::max(gripper_limits[0], gripper_limits[1])) >
                              setup.model_angle(GRIPPER, std::min(gripper_limits[0], gripper_limits[1]));
    const double low = std::min(gripper_limits[0], gripper_limits[1]);
    const double high = std::max(gripper_limits[0], gripper_limits[1]);
    // The result is in dashboard degrees, where the open end may be the lower one. With limits 10
    // and 60 and a gripper that opens downward, closed is 60 and open is 10, so a fraction of 0.25
    // gives 47.5.
    const double closed = opens_upward ? low : high;
    const double open = opens_upward ? high : low;
    return closed + fraction * (open - closed);
}

}  // namespace velkor::kinematics
