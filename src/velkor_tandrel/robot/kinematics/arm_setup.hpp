#pragma once
// How the dashboard's joint degrees map onto the kinematic model, kept in the calibration
// file under "kinematics": the model, the tool point, and per joint a zero (the dashboard
// degrees read in the zero pose) and a sign (+1 or -1, as the joint's horn was mounted).
// A model angle is sign × (dashboard degrees − zero), taken within one turn.
//
// Threads: plain values; no shared state.
#include "velkor_tandrel/robot/kinematics/arm_kinematics.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

namespace velkor::kinematics {

inline constexpr int DASHBOARD_JOINT_COUNT = 6;  // the five arm joints and the gripper
using DashboardAngles = std::array<double, DASHBOARD_JOINT_COUNT>;

struct ArmSetup {
    ArmModel model = ArmModel::SO101;
    std::optional<Vec3> tool_point_mm;  // absent: the model's own
    // By convention a servo's middle step (180 dashboard degrees) is the model's zero until
    // the zero pose is taken.
    DashboardAngles zeros_deg{180.0, 180.0, 180.0, 180.0, 180.0, 180.0};
    std::array<int, DASHBOARD_JOINT_COUNT> signs{1, 1, 1, 1, 1, 1};
    bool zero_set = false;

    ArmKinematics kinematics() const { return ArmKinematics(model, tool_point_mm); }
    // In (-180, 180]: a reading shifted by a whole turn is the same pose.
    double model_angle(int joint, double dashboard_deg) const;
    ModelAngles arm_model_angles(const DashboardAngles& dashboard) const;
};

// The "kinematics" record of the calibration file:
// {"model", "tool_point_mm" ([x, y, z] or null), "zeros_deg", "signs", "zero_set"}.
nlohmann::ordered_json to_json(const ArmSetup& setup);
// Reads the record; members that are missing or malformed keep their defaults, so that an
// older or hand-edited file still loads.
ArmSetup arm_setup_from_json(const nlohmann::ordered_json& record);

}  // namespace velkor::kinematics
