// Homing and zeroing, operations of CalibrationManager.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/calibration/calibration_json.hpp"
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace velkor {

using Json = CalibrationManager::Json;

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// A joint this close to its home angle is left where it is.
constexpr double kHomeDeadBandDeg = 0.1;
// Homing does not wait for a joint to arrive; it paces the joints by this pause.
constexpr auto kSettlingWait = std::chrono::milliseconds(500);

}  // namespace

bool CalibrationManager::home() {
    const auto arm = this->arm();
    if (!arm || !arm->connected()) {
        log("Cannot move to home: robot not connected", "error");
        return false;
    }
    Json home_joints;
    {
        std::lock_guard lock(mutex_);
        const auto home_pose = data_.find("home_pose");
        if (home_pose == data_.end() || !home_pose->is_object() || !home_pose->contains("joints")) {
            throw LookupError("Calibration data has no home pose (home_pose.joints)");
        }
        home_joints = (*home_pose)["joints"];
    }
    const std::vector<double> targets = numbers_of(home_joints, "home_pose.joints");
    const auto names = arm->joint_names();

    log("Starting home movement...");
    log("Target home position: " + py_repr(home_joints));
    bool all_moved = true;
    for (int i = 0; i < JOINT_COUNT && i < static_cast<int>(targets.size()); ++i) {
        const std::string name = joint_name_at(names, i);
        // A change worked out from positions that are not fresh would send the joint elsewhere.
        const auto present = read_present_positions(*arm);
        if (!present) {
            log(fmt::format("Cannot move {} to home: the joint positions could not be read", name), "error");
            all_moved = false;
            continue;
        }
        const double current = (*present)[i];
        const double target = targets[i];
        const double delta = target - current;
        if (std::abs(delta) <= kHomeDeadBandDeg) {
            log(fmt::format("{} already at home position ({:.1f}°)", name, current));
            continue;
        }
        log(fmt::format("Moving {} from {:.1f}° to {:.1f}° (delta: {:.1f}°)", name, current, target, delta));
        if (!arm->move_joint_delta(i, delta)) {
            log(fmt::format("Failed to move {} to home position", name), "error");
            all_moved = false;
            continue;
        }
        log(fmt::format("{} moved successfully, waiting for stabilization...", name));
        std::this_thread::sleep_for(kSettlingWait);
    }
    if (all_moved) {
        log("Home movement completed successfully", "success");
    } else {
        log("Home movement completed with errors", "warning");
    }
    return all_moved;
}

bool CalibrationManager::zero_joints() {
    const auto arm = this->arm();
    if (!arm || !arm->connected()) {
        log("Cannot zero joints: robot not connected", "error");
        return false;
    }
    log("Reading current joint positions...");
    // Offsets from the last positions read, when the arm does not answer now, would be wrong.
    const auto fresh = read_present_positions(*arm);
    if (!fresh) {
        log("Cannot zero joints: the joint positions could not be read", "error");
        return false;
    }
    const Positions& present = *fresh;
    std::vector<std::string> position_texts;
    std::vector<std::string> offset_texts;
    std::vector<double> offsets;
    for (const double position : present) {
        const double offset = -position * kRadiansPerDegree;
        position_texts.push_back(fmt::format("{:.2f}°", position));
        offset_texts.push_back(fmt::format("{:.4f}", offset));
        offsets.push_back(offset);
    }
    log("Current joint positions: " + py_list(position_texts));
    {
        std::lock_guard lock(mutex_);
        data_["joint_offsets"] = offsets;
    }
    log("Calculated offsets (radians): " + py_list(offset_texts));
    take_kinematic_zeros(present);

    if (arm->keeps_calibration_offsets()) {
        arm->set_calibration_offsets(offsets);
        log("Calibration offsets applied to robot adapter", "success");
    } else {
        log("Warning: robot adapter does not have calibration_offsets attribute", "warning");
    }
    if (arm->has_bus()) {
        if (const auto failure = install_default_bus_calibration(*arm)) {
            log("Warning: Failed to update FeetechMotorsBus calibration: " + *failure, "warning");
        } else {
            log("FeetechMotorsBus calibration updated", "success");
        }
    }
    log("Joints zeroed successfully", "success");
    return true;
}

// The kinematic model's zero of each joint is its dashboard reading in the zero pose.
void CalibrationManager::take_kinematic_zeros(const Positions& present) {
    Json record = arm_setup_record();
    if (!record.is_object()) return;
    record["zeros_deg"] = present;
    record["zero_set"] = true;
    set_arm_setup_record(record);
}

}  // namespace velkor
