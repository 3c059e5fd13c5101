#pragma once
// Turning a cartesian change or a gripper opening into joint goals in dashboard degrees,
// refused with the reason the user reads. Pure computation over the present positions and
// the joint limits; the arm adapter reads those and writes the goals.
//
// Threads: plain functions; any thread.
#include "velkor_tandrel/robot/kinematics/arm_setup.hpp"

#include <array>
#include <variant>

namespace velkor::kinematics {

using DashboardLimits = std::array<std::array<double, 2>, DASHBOARD_JOINT_COUNT>;  // [a, b], as stored
using CartesianDelta = std::array<double, 6>;  // dx, dy, dz (mm), droll, dpitch, dyaw (degrees), base frame
using ArmGoals = std::array<double, ARM_JOINT_COUNT>;  // dashboard degrees of the five arm joints

// The goals that move the tool point by (dx, dy, dz) keeping the gripper's pitch, turn the
// gripper about the tool point by dpitch, turn wrist_roll by droll and swing the arm about
// the base's vertical axis by dyaw. Each joint goes the short way from where it is. Refused
// before the zero pose was taken, out of reach, or outside a joint's range or limits.
std::variant<ArmGoals, Refusal> plan_cartesian_delta(const ArmSetup& setup, const DashboardAngles& present,
                                                     const CartesianDelta& delta, const DashboardLimits& limits);

// The gripper's opening as a fraction of its recorded range: 0 closed, 1 open (may lie
// outside when the joint stands beyond its limits). Absent without a recorded range.
std::optional<double> gripper_opening(const ArmSetup& setup, const std::array<double, 2>& gripper_limits,
                                      double present_deg);
// The gripper goal in dashboard degrees for an opening `fraction` in [0, 1].
std::variant<double, Refusal> gripper_goal(const ArmSetup& setup, const std::array<double, 2>& gripper_limits,
                                           double fraction);

}  // namespace velkor::kinematics
