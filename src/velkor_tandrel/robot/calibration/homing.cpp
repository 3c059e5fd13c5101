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
// A joint this close to its goal has arrived: two steps of a 4096-step turn.
constexpr double kArrivalToleranceDeg = 2 * 360.0 / 4096;
// How often a travelling joint's position is read.
constexpr auto kArrivalPoll = std::chrono::milliseconds(20);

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
        if (stop_requested()) stopped_by_emergency_stop(*arm, i, name);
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
        // The next joint starts, and zeroing may follow, only once this one is there.
        const auto stopped = wait_for_arrival(*arm, i, target);
        if (stop_requested()) stopped_by_emergency_stop(*arm, i, name);
        if (stopped) {
            arm->move_joint_delta(i, 0.0);  // hold it where it stopped
            const std::string failure = fmt::format(
                "{} did not reach its home position {:.1f}° within {:.1f} s: {}. Homing stopped; check that "
                "nothing blocks the joint.",
                name, target, std::chrono::duration<double>(arrival_timeout()).count(), *stopped);
            log(failure, "error");
            throw Error(failure);
        }
        log(fmt::format("{} reached its home position", name));
    }
    if (all_moved) {
        log("Home movement completed successfully", "success");
    } else {
        log("Home movement completed with errors", "warning");
    }
    return all_moved;
}

void CalibrationManager::stopped_by_emergency_stop(CalibrationArm& arm, int index, const std::string& name) const {
    // The emergency stop already set every goal where its joint stood; a goal this thread
    // sent just before it is taken back here.
    arm.move_joint_delta(index, 0.0);
    const std::string message =
        fmt::format("Homing stopped by the emergency stop at {}: every joint holds where it stands.", name);
    log(message, "warning");
    throw CalibrationStoppedError(message);
}

std::chrono::milliseconds CalibrationManager::arrival_timeout() const {
    std::lock_guard lock(mutex_);
    return arrival_timeout_;
}

void CalibrationManager::set_arrival_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    arrival_timeout_ = timeout;
}

std::optional<std::string> CalibrationManager::wait_for_arrival(CalibrationArm& arm, int index,
                                                                double target_deg) const {
    const auto deadline = std::chrono::steady_clock::now() + arrival_timeout();
    std::optional<double> last;
    while (true) {
        const auto present = read_present_positions(arm);
        if (present) {
            last = (*present)[static_cast<std::size_t>(index)];
            if (std::abs(*last - target_deg) <= kArrivalToleranceDeg) return std::nullopt;
        }
        if (stop_requested()) return std::nullopt;  // the caller holds the joint
        if (std::chrono::steady_clock::now() >= deadline) {
            if (present) return fmt::format("it stopped at {:.1f}°", *last);
            if (last) return fmt::format("its position could no longer be read (last read at {:.1f}°)", *last);
            return std::string("its position could not be read");
        }
        std::this_thread::sleep_for(kArrivalPoll);
    }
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
        keep_data_over_file_ = true;  // until saved, a reload of the file must not undo them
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
