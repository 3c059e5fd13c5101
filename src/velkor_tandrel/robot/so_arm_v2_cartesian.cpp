// SOArm100AdapterV2: the goals kept for the 3D view, the kinematic setup, and the moves that
// go through it: the tool point in cartesian space and the gripper. Every goal these moves
// send goes through write_goals (so_arm_v2.cpp).
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <algorithm>

namespace velkor {

void SOArm100AdapterV2::store_goal(int joint_index, double degrees) {
    std::lock_guard lock(mutex_);
    joint_goals_[static_cast<std::size_t>(joint_index)] = degrees;
}

SOArm100AdapterV2::Json SOArm100AdapterV2::joint_goals() const {
    std::lock_guard lock(mutex_);
    auto goals = Json::array();
    for (const auto& goal : joint_goals_) goals.push_back(goal ? Json(*goal) : Json(nullptr));
    return goals;
}

kinematics::ArmSetup SOArm100AdapterV2::arm_setup() const {
    std::lock_guard lock(mutex_);
    return arm_setup_;
}

void SOArm100AdapterV2::set_arm_setup(const kinematics::ArmSetup& setup) {
    std::lock_guard lock(mutex_);
    arm_setup_ = setup;
}

kinematics::DashboardLimits SOArm100AdapterV2::limits_array() const {
    const JointLimits limits = joint_limits();
    kinematics::DashboardLimits out{};
    for (int i = 0; i < JOINT_COUNT; ++i) {
        const auto& pair = limits.at(static_cast<std::size_t>(i));
        out[i] = {pair[0], pair[1]};
    }
    return out;
}

SOArm100AdapterV2::MoveOutcome SOArm100AdapterV2::move_cartesian(const kinematics::CartesianDelta& delta) {
    if (!live_bus()) return {false, "Robot not connected"};
    // A change worked out from stale positions would send the tool somewhere else.
    const auto present = read_joint_positions();
    if (!present) return {false, "Cannot move: the joint positions could not be read"};
    kinematics::DashboardAngles dashboard{};
    std::copy(present->begin(), present->end(), dashboard.begin());
    const auto planned = kinematics::plan_cartesian_delta(arm_setup(), dashboard, delta, limits_array());
    if (const auto* refusal = std::get_if<kinematics::Refusal>(&planned)) return {false, refusal->message};
    const auto& goals = std::get<kinematics::ArmGoals>(planned);
    return write_goals({0, 1, 2, 3, 4}, std::vector<double>(goals.begin(), goals.end()));
}

bool SOArm100AdapterV2::move_cartesian_delta(const kinematics::CartesianDelta& delta) {
    const auto outcome = move_cartesian(delta);
    if (!outcome.sent) logging::warning("[SOArmV2] Cartesian move refused: " + outcome.message);
    return outcome.sent;
}

SOArm100AdapterV2::MoveOutcome SOArm100AdapterV2::move_gripper(double fraction) {
    if (!live_bus()) return {false, "Robot not connected"};
    constexpr int gripper = JOINT_COUNT - 1;
    const auto goal = kinematics::gripper_goal(arm_setup(), limits_array()[gripper], fraction);
    if (const auto* refusal = std::get_if<kinematics::Refusal>(&goal)) return {false, refusal->message};
    return write_goals({gripper}, {std::get<double>(goal)});
}

bool SOArm100AdapterV2::set_gripper(double fraction) {
    const auto outcome = move_gripper(fraction);
    if (!outcome.sent) logging::warning("[SOArmV2] Gripper move refused: " + outcome.message);
    return outcome.sent;
}

std::optional<double> SOArm100AdapterV2::gripper_opening() const {
    constexpr int gripper = JOINT_COUNT - 1;
    return kinematics::gripper_opening(arm_setup(), limits_array()[gripper], joint_positions().at(gripper));
}

SOArm100AdapterV2::MoveOutcome SOArm100AdapterV2::toggle_gripper(double threshold) {
    if (!live_bus()) return {false, "Robot not connected"};
    // The opening is judged from where the gripper stands now, not from the last goal.
    if (!get_joint_position(JOINT_COUNT - 1)) return {false, "Cannot move the gripper: its position could not be read"};
    const auto opening = gripper_opening();
    if (!opening) return move_gripper(1.0);  // refused with the reason: no recorded range
    return move_gripper(*opening >= threshold ? 0.0 : 1.0);
}

}  // namespace velkor
