#pragma once
// What calibration needs of the arm, so the manager's logic can be tested over a scripted
// arm. The program's arm is `SOArm100AdapterV2`, wrapped by `adapter_arm`.
// Thread: the same as the arm it stands for; the manager calls it without its own lock held.
#include "velkor_tandrel/robot/joint_limits.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

class SOArm100AdapterV2;

using CalibrationLimits = JointLimits;  // [a, b] per joint, degrees

class CalibrationArm {
public:
    virtual ~CalibrationArm() = default;

    virtual bool connected() const = 0;
    // The robot state record; its "joint_positions" are refreshed from the bus while connected.
    virtual nlohmann::ordered_json get_state() = 0;
    // The six positions read from the bus now, or nothing when the read fails (the state
    // record then carries the last positions read, which must not be taken for these).
    virtual std::optional<std::vector<double>> read_positions() = 0;
    virtual std::vector<std::string> joint_names() const = 0;
    virtual std::vector<std::string> motor_names() const = 0;  // the motor map's order
    virtual CalibrationLimits joint_limits() const = 0;
    virtual void replace_joint_limits(const CalibrationLimits& limits) = 0;
    // Whether a bus has been made by a connect (the arm keeps it after a disconnect).
    virtual bool has_bus() const = 0;
    // Hands the bus a bus calibration record; throws when the bus refuses it.
    virtual void set_bus_calibration(const nlohmann::ordered_json& record) = 0;
    virtual bool move_joint_delta(int joint_index, double delta_deg) = 0;
    virtual void enable_torque() = 0;
    virtual void disable_torque() = 0;
    // False for an arm moved by hand only (a leader): the wizard then leaves its torque off.
    virtual bool takes_torque() const { return true; }
    // Whether the arm keeps joint offsets (radians) of its own. The program's arm does not;
    // the offsets then live in the calibration data only.
    virtual bool keeps_calibration_offsets() const { return false; }
    virtual void set_calibration_offsets(const std::vector<double>& /*offsets*/) {}
    // The arm's kinematic joint frame as the file's "kinematics" record (null for an arm
    // without one), and taking a record from a file or the setup endpoint.
    virtual nlohmann::ordered_json arm_setup_record() const { return nullptr; }
    virtual void apply_arm_setup_record(const nlohmann::ordered_json& /*record*/) {}
};

// The program's arm as calibration sees it; null for a null adapter. The adapter must
// outlive the result.
std::shared_ptr<CalibrationArm> adapter_arm(SOArm100AdapterV2* adapter);

}  // namespace velkor
