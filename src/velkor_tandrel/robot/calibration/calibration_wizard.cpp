// The calibration wizard and the recording of joint ranges, operations of CalibrationManager.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_json.hpp"
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"

#include <fmt/format.h>

#include <numbers>

namespace velkor {

using Json = CalibrationManager::Json;
using StepResult = std::pair<std::string, std::string>;

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

bool both_recorded(const std::optional<double>& min, const std::optional<double>& max) {
    return min.has_value() && max.has_value();
}

}  // namespace

// ---- Wizard

int CalibrationManager::current_step() const {
    std::lock_guard lock(mutex_);
    return wizard_.current_step;
}

int CalibrationManager::max_steps() const { return calibration_max_steps_; }

std::filesystem::path CalibrationManager::wizard_file() const { return config().calibration_dir / file_name_; }

int CalibrationManager::get_current_joint_index() const {
    std::lock_guard lock(mutex_);
    return wizard_.current_joint_index;
}

void CalibrationManager::reset_wizard() {
    std::lock_guard lock(mutex_);
    wizard_.current_step = STEP_IDLE;
    wizard_.joint_min_positions = {};
    wizard_.joint_max_positions = {};
    wizard_.realtime_min_positions = {};
    wizard_.realtime_max_positions = {};
    wizard_.current_joint_index = 0;
}

StepResult CalibrationManager::calibrate_step() {
    const auto arm = this->arm();
    if (!arm || !arm->connected()) {
        std::lock_guard lock(mutex_);
        wizard_.current_step = STEP_IDLE;
        return {"error", "Robot not connected. Cannot calibrate."};
    }
    switch (current_step()) {
    case STEP_MEASURING: return continue_measuring(*arm);
    case STEP_READY_TO_SAVE: return finish_calibration(*arm);
    default: return start_measuring(*arm);
    }
}

StepResult CalibrationManager::start_measuring(CalibrationArm& arm) {
    try {
        arm.disable_torque();
        log("Torque disabled. You can now move the robot manually.");
    } catch (const std::exception& failure) {
        log(std::string("Failed to disable torque: ") + failure.what(), "warning");
    }
    {
        std::lock_guard lock(mutex_);
        wizard_ = WizardFields{};
        wizard_.current_step = STEP_MEASURING;
    }
    return {"in_progress", measuring_message(joint_name_at(arm.joint_names(), 0), 1, calibration_max_steps_)};
}

StepResult CalibrationManager::continue_measuring(CalibrationArm& arm) {
    const auto names = arm.joint_names();
    std::lock_guard lock(mutex_);
    const int index = wizard_.current_joint_index;
    if (index < JOINT_COUNT) {
        return {"in_progress", measuring_message(joint_name_at(names, index), index + 1, calibration_max_steps_)};
    }
    wizard_.current_step = STEP_READY_TO_SAVE;
    std::vector<JointRangeText> recorded;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        const auto& min = wizard_.joint_min_positions[i];
        const auto& max = wizard_.joint_max_positions[i];
        if (both_recorded(min, max)) recorded.push_back({joint_name_at(names, i), *min, *max, 0.0});
    }
    return {"in_progress", save_message(recorded, calibration_max_steps_)};
}

StepResult CalibrationManager::finish_calibration(CalibrationArm& arm) {
    const auto names = arm.joint_names();
    Json joint_ranges;
    std::vector<double> offsets;
    // The data as this step builds it. A reload of the file (a status request, say) may
    // replace the manager's data while the bus is busy below; this is what gets saved.
    Json finished;
    {
        std::lock_guard lock(mutex_);
        const auto found = data_.find("joint_offsets");
        if (found == data_.end() || !found->is_array() || found->size() < JOINT_COUNT) {
            throw LookupError("Calibration data has no joint_offsets list of six entries");
        }
        Json& stored_offsets = *found;
        auto mins = Json::array(), maxs = Json::array(), middles = Json::array();
        for (int i = 0; i < JOINT_COUNT; ++i) {
            const auto& min = wizard_.joint_min_positions[i];
            const auto& max = wizard_.joint_max_positions[i];
            const double middle = both_recorded(min, max) ? (*min + *max) / 2 : 0.0;
            stored_offsets[i] = both_recorded(min, max) ? -middle * kRadiansPerDegree : 0.0;
            mins.push_back(min ? Json(*min) : Json(-180));
            maxs.push_back(max ? Json(*max) : Json(180));
            middles.push_back(middle);
        }
        joint_ranges = Json{{"min", mins}, {"max", maxs}, {"middle", middles}};
        data_["joint_ranges"] = joint_ranges;
        for (int i = 0; i < JOINT_COUNT; ++i) offsets.push_back(stored_offsets[i].get<double>());
        finished = data_;
    }

    if (arm.keeps_calibration_offsets()) {
        arm.set_calibration_offsets(offsets);
        log("Calibration offsets applied to robot adapter", "success");
    }

    std::vector<Json> limit_pairs;
    for (int i = 0; i < JOINT_COUNT; ++i) limit_pairs.push_back(ordered_pair(joint_ranges["min"][i], joint_ranges["max"][i]));
    const auto new_limits = limits_of(limit_pairs);
    arm.replace_joint_limits(new_limits);
    log("Joint limits updated from calibration: " + py_repr(Json(limit_pairs)), "success");

    if (arm.has_bus()) {
        log("Using default calibration (no homing_offset)");
        if (const auto failure = install_default_bus_calibration(arm)) {
            log("Warning: Failed to update FeetechMotorsBus calibration: " + *failure, "warning");
        } else {
            log("Default calibration applied!", "success");
        }
    }

    // The adapter sets each goal to its present position before torque comes on, so the
    // arm stays where the user left it.
    std::optional<std::string> torque_failure;
    if (arm.takes_torque()) {
        try {
            arm.enable_torque();
            log("Torque re-enabled");
        } catch (const std::exception& failure) {
            torque_failure = std::string("Failed to enable torque: ") + failure.what();
            log(*torque_failure, "warning");
        }
    }

    const auto calibration_file = wizard_file();
    save_data(finished, calibration_file);
    log("Calibration saved to " + calibration_file.string(), "success");

    bool reloaded_meanwhile = false;
    {
        std::lock_guard lock(mutex_);
        reloaded_meanwhile = data_ != finished;
        if (reloaded_meanwhile) data_ = finished;
        keep_data_over_file_ = false;  // the file now holds the data
        wizard_.current_step = STEP_IDLE;
        wizard_.joint_min_positions = {};
        wizard_.joint_max_positions = {};
        wizard_.current_joint_index = 0;
    }
    // The reload also put back the old file's limits.
    if (reloaded_meanwhile) arm.replace_joint_limits(new_limits);
    std::vector<JointRangeText> lines;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        lines.push_back({joint_name_at(names, i), joint_ranges["min"][i].get<double>(),
                         joint_ranges["max"][i].get<double>(), joint_ranges["middle"][i].get<double>()});
    }
    // The data is saved whatever the torque did, but a user about to let go of the arm
    // must read that some joints are limp.
    auto message = completion_message(lines);
    if (torque_failure) message += "\n\n⚠️ " + *torque_failure;
    return {"success", message};
}

bool CalibrationManager::next_joint() {
    std::lock_guard lock(mutex_);
    if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
    const int index = wizard_.current_joint_index;
    wizard_.realtime_min_positions[index].reset();
    wizard_.realtime_max_positions[index].reset();
    wizard_.current_joint_index = index + 1;
    return true;
}

// ---- Range recording

Json CalibrationManager::update_realtime_positions() {
    std::shared_ptr<CalibrationArm> arm;
    {
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING) {
            return Json{
                {"current_joint_index", wizard_.current_joint_index},
                {"positions", Json(Positions{})},
                {"min_positions", to_json(OptionalPositions{})},
                {"max_positions", to_json(OptionalPositions{})},
            };
        }
        arm = robot_;
    }
    const auto fresh = arm ? read_present_positions(*arm) : std::nullopt;

    std::lock_guard lock(mutex_);
    // A failed read is no sample: the tracked ranges keep what the arm really gave.
    if (fresh) {
        wizard_.realtime_current_positions = *fresh;
        for (int i = 0; i < JOINT_COUNT; ++i) {
            auto& min = wizard_.realtime_min_positions[i];
            auto& max = wizard_.realtime_max_positions[i];
            if (!min || (*fresh)[i] < *min) min = (*fresh)[i];
            if (!max || (*fresh)[i] > *max) max = (*fresh)[i];
        }
    }
    const Positions& sample = wizard_.realtime_current_positions;
    return Json{
        {"current_joint_index", wizard_.current_joint_index},
        {"positions", Json(sample)},
        {"min_positions", to_json(wizard_.realtime_min_positions)},
        {"max_positions", to_json(wizard_.realtime_max_positions)},
        {"recorded_min", to_json(wizard_.joint_min_positions)},
        {"recorded_max", to_json(wizard_.joint_max_positions)},
    };
}

bool CalibrationManager::record_joint_min() { return record_joint_end(RecordEnd::Min); }
bool CalibrationManager::record_joint_max() { return record_joint_end(RecordEnd::Max); }

bool CalibrationManager::record_joint_end(RecordEnd end) {
    std::shared_ptr<CalibrationArm> arm;
    {
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
        arm = robot_;
    }
    const auto fresh = arm ? read_present_positions(*arm) : std::nullopt;
    if (!fresh) throw ConnectionError("Cannot record the position: the joint positions could not be read from the arm");
    const Positions& present = *fresh;
    const auto names = arm->joint_names();

    int index = 0;
    {
        // The wizard may have been reset while the positions were read.
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
        index = wizard_.current_joint_index;
        if (end == RecordEnd::Min) {
            wizard_.joint_min_positions[index] = present[index];
        } else {
            wizard_.joint_max_positions[index] = present[index];
            if (wizard_.joint_min_positions[index]) {
                wizard_.realtime_min_positions[index].reset();
                wizard_.realtime_max_positions[index].reset();
                wizard_.current_joint_index = index + 1;
            }
        }
    }
    const char* which = end == RecordEnd::Min ? "minimum" : "maximum";
    log(fmt::format("{} {} position recorded: {:.2f}° (current position)", joint_name_at(names, index), which,
                    present[index]));
    return true;
}

bool CalibrationManager::auto_record_current_joint() {
    const auto current_arm = arm();
    const auto names = current_arm ? current_arm->joint_names() : std::vector<std::string>{};
    int index = 0;
    double min = 0.0, max = 0.0;
    {
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
        index = wizard_.current_joint_index;
        auto& tracked_min = wizard_.realtime_min_positions[index];
        auto& tracked_max = wizard_.realtime_max_positions[index];
        if (tracked_min && tracked_max) {
            wizard_.joint_min_positions[index] = tracked_min;
            wizard_.joint_max_positions[index] = tracked_max;
        }
        if (!both_recorded(wizard_.joint_min_positions[index], wizard_.joint_max_positions[index])) return false;
        min = *wizard_.joint_min_positions[index];
        max = *wizard_.joint_max_positions[index];
        tracked_min.reset();
        tracked_max.reset();
        wizard_.current_joint_index = index + 1;
    }
    log(fmt::format("{} auto-recorded: {:.2f}° ~ {:.2f}°", joint_name_at(names, index), min, max));
    return true;
}

}  // namespace velkor
