/*
 * Holds the calibration data as one JSON object, carries it between file and arm, and hands out
 * the claim that keeps two operations from overlapping. A load reads the file, brings its joint
 * ranges onto the current scale, swaps the object in and then pushes what it finds to the arm; a
 * save writes a copy and checks whether that copy is still current. One flag decides whether
 * memory or the file wins on a refresh. The mutex is not recursive, so methods that go on to the
 * arm, the log or another locking method first copy what they need and release it.
 */
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/calibration/calibration_json.hpp"
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"
#include "velkor_tandrel/robot/calibration/calibration_scale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velkor {

using Json = CalibrationManager::Json;

// Delegates without a file name, so a manager built from an adapter gets the default
// "calibration.json".
CalibrationManager::CalibrationManager(SOArm100AdapterV2* robot_adapter, LogCallback log_callback)
    : CalibrationManager(adapter_arm(robot_adapter), std::move(log_callback)) {}

// default_data() is static and reads no fields, so it can run in the initialiser list; the data is
// all zeros until a load or a setter changes it.
CalibrationManager::CalibrationManager(std::shared_ptr<CalibrationArm> arm, LogCallback log_callback,
                                       std::string file_name)
    : robot_(std::move(arm)),
      log_callback_(std::move(log_callback)),
      file_name_(std::move(file_name)),
      data_(default_data()) {}

void CalibrationManager::set_robot(SOArm100AdapterV2* robot_adapter) { set_arm(adapter_arm(robot_adapter)); }

void CalibrationManager::set_arm(std::shared_ptr<CalibrationArm> arm) {
    std::lock_guard lock(mutex_);
    robot_ = std::move(arm);
}

// Hands out a shared copy, so the arm stays alive for the caller even if set_arm() swaps it on
// another thread meanwhile.
std::shared_ptr<CalibrationArm> CalibrationManager::arm() const {
    std::lock_guard lock(mutex_);
    return robot_;
}

Json CalibrationManager::default_data() {
    return Json{
        {"joint_offsets", Json(std::vector<double>(JOINT_COUNT, 0.0))},
        {"tcp_offset", Json{{"x", 0.0}, {"y", 0.0}, {"z", 0.0}, {"rx", 0.0}, {"ry", 0.0}, {"rz", 0.0}}},
        {"home_pose", Json{{"joints", Json(std::vector<double>(JOINT_COUNT, 0.0))}}},
    };
}

// The three setting lists run parallel to motor_names, one entry per motor: two motors give
// ["DEGREE", "DEGREE"], [0, 0] and [0, 0].
Json CalibrationManager::default_bus_calibration(const std::vector<std::string>& motor_names) {
    const auto count = motor_names.size();
    return Json{
        {"motor_names", Json(motor_names)},
        {"calib_mode", Json(std::vector<std::string>(count, "DEGREE"))},
        {"drive_mode", Json(std::vector<int>(count, 0))},
        {"homing_offset", Json(std::vector<int>(count, 0))},
    };
}

void CalibrationManager::log(const std::string& message, const std::string& level) const {
    if (log_callback_) {
        log_callback_(message, level);
        return;
    }
    std::string upper = level;
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    print_line("[" + upper + "] " + message);
}

// ---- Data and file

Json CalibrationManager::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

void CalibrationManager::set_tcp_offset(double x, double y, double z, double rx, double ry, double rz) {
    std::lock_guard lock(mutex_);
    data_["tcp_offset"] = Json{{"x", x}, {"y", y}, {"z", z}, {"rx", rx}, {"ry", ry}, {"rz", rz}};
}

void CalibrationManager::set_home_pose(const std::vector<double>& joints) {
    if (joints.size() != JOINT_COUNT) return;
    std::lock_guard lock(mutex_);
    Json& home_pose = data_["home_pose"];
    // A loaded file may lack home_pose (operator[] then creates null) or hold another type there;
    // indexing a non-object by key would throw. An existing object keeps its other keys.
    if (!home_pose.is_object()) home_pose = Json::object();
    home_pose["joints"] = joints;
}

void CalibrationManager::save(const std::filesystem::path& path) {
    // Works on a copy so that the file write runs without the mutex.
    const Json saved = data();
    save_data(saved, path);
    std::lock_guard lock(mutex_);
    // Another thread may have changed the data during the write. Then the file is already behind,
    // and the flag must stay set or the next refresh_from() would discard the newer values.
    if (data_ == saved) keep_data_over_file_ = false;
}

void CalibrationManager::save_data(const Json& data, const std::filesystem::path& path) {
    write_file_atomically(path, format_calibration_json(data));
}

void CalibrationManager::load(const std::filesystem::path& path) {
    const Json stored = read_calibration_file(path);
    // A file from before the ranges named their scale is read on it; the next save writes
    // the new form.
    const Json loaded = with_joint_ranges_on_scale(stored);
    // A file that already names its scale comes back unchanged, so the message appears just for
    // converted ranges. The file itself is not touched here.
    if (loaded != stored) {
        log(fmt::format("Joint ranges of {} converted to degrees of the servo's turn ({}); the next save "
                        "writes them so",
                        path.filename().string(), JOINT_RANGE_SCALE));
    }
    // The arm is copied in the same locked block that swaps the data; the calls below go to that
    // one arm even if set_arm() runs meanwhile.
    std::shared_ptr<CalibrationArm> arm;
    {
        std::lock_guard lock(mutex_);
        data_ = loaded;
        keep_data_over_file_ = false;
        arm = robot_;
    }
    if (!arm) return;

    // A file from before the kinematic model leaves the arm's joint frame as it is.
    if (const auto kinematics = loaded.find("kinematics"); kinematics != loaded.end())
        arm->apply_arm_setup_record(*kinematics);

    // Both lists are needed to form limits; with one of them missing, the arm's present limits
    // stay as they are.
    const auto ranges = loaded.find("joint_ranges");
    const bool has_ranges = ranges != loaded.end() && ranges->is_object() && ranges->contains("min") &&
                            ranges->contains("max");
    if (has_ranges) apply_loaded_limits(*arm, *ranges);

    const auto offsets = loaded.find("joint_offsets");
    if (offsets != loaded.end() && arm->keeps_calibration_offsets()) {
        arm->set_calibration_offsets(numbers_of(*offsets, "joint_offsets"));
        log("Calibration offsets applied to robot adapter");
    }

    if (arm->has_bus()) {
        log("Resetting to default calibration (homing_offset = 0)");
        // A bus failure comes back as text and ends as a warning, because the data and limits
        // loaded above are usable without it.
        if (const auto failure = install_default_bus_calibration(*arm)) {
            log("Warning: Failed to reset calibration: " + *failure, "warning");
        } else {
            log("Default calibration applied!", "success");
        }
    }
    if (has_ranges) log("Calibration loaded - using software limits only");
}

void CalibrationManager::load_and_keep(const std::filesystem::path& path) {
    load(path);
    std::lock_guard lock(mutex_);
    // Must come after load(), which clears the flag. If load() throws, this line is not reached
    // and the file is not overridden on its account.
    keep_data_over_file_ = true;
}

bool CalibrationManager::refresh_from(const std::filesystem::path& path) {
    if (keeps_data_over_file()) return false;
    load(path);
    return true;
}

bool CalibrationManager::keeps_data_over_file() const {
    std::lock_guard lock(mutex_);
    return keep_data_over_file_;
}

// Builds and checks all six pairs before touching the arm, so a bad entry throws while the old
// limits are still whole. Ends in the wrong order are swapped: min 90 with max -30 becomes [-30,
// 90].
void CalibrationManager::apply_loaded_limits(CalibrationArm& arm, const Json& joint_ranges) {
    const Json& mins = joint_ranges["min"];
    const Json& maxs = joint_ranges["max"];
    if (!mins.is_array()) throw TypeError("joint_ranges.min is not a list: " + py_repr(mins));
    if (!maxs.is_array()) throw TypeError("joint_ranges.max is not a list: " + py_repr(maxs));
    std::vector<Json> new_pairs;
    for (std::size_t i = 0; i < JOINT_COUNT; ++i) {
        // A list shorter than six is filled with the full -180 to 180 range: with five entries in
        // each, the sixth joint gets [-180, 180]. The defaults are integers so that the log shows
        // them without a decimal point.
        const Json low = i < mins.size() ? mins[i] : Json(-180);
        const Json high = i < maxs.size() ? maxs[i] : Json(180);
        require_number(low, fmt::format("joint_ranges.min[{}]", i));
        require_number(high, fmt::format("joint_ranges.max[{}]", i));
        new_pairs.push_back(ordered_pair(low, high));
    }
    // Read before the replacement, since the log below shows old and new side by side. The arm may
    // have had fewer than six limits, in which case the old one prints as "None".
    const CalibrationLimits old_limits = arm.joint_limits();
    arm.replace_joint_limits(limits_of(new_pairs));

    const auto names = arm.joint_names();
    log("Joint limits updated from calibration:");
    for (int i = 0; i < JOINT_COUNT; ++i) {
        const std::string old_text = i < static_cast<int>(old_limits.size())
                                         ? py_repr(Json::array({old_limits[i][0], old_limits[i][1]}))
                                         : "None";
        log(fmt::format("  {}: {} -> {}", joint_name_at(names, i), old_text, py_repr(new_pairs[i])));
    }
}

// Turns an exception from the arm into its text, so the caller can choose how to report it rather
// than being unwound.
std::optional<std::string> CalibrationManager::install_default_bus_calibration(CalibrationArm& arm) {
    try {
        arm.set_bus_calibration(default_bus_calibration(arm.motor_names()));
        return std::nullopt;
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
}

// ---- One operation at a time

std::shared_ptr<void> CalibrationManager::begin_operation(const std::string& name, bool part_of_wizard) {
    std::lock_guard lock(mutex_);
    // Checked before the wizard state, so even a wizard step is refused while another claim is
    // held.
    if (operation_) {
        throw CalibrationBusyError(fmt::format(
            "Cannot start {}: {} is still running. Please wait for it to finish and try again.", name, *operation_));
    }
    if (!part_of_wizard && wizard_.current_step != STEP_IDLE) {
        throw CalibrationBusyError(fmt::format(
            "Cannot start {}: the calibration wizard is under way. Finish it or reset it first.", name));
    }
    operation_ = name;
    // Cleared in the same locked block as the claim: a stop requested earlier is dropped, while
    // one arriving after this point counts against the new operation.
    stop_requested_ = false;
    // The handle owns no memory; its deleter just gives up the claim when the last copy goes. It
    // holds a plain pointer, so the manager must outlive it, and it must not be released with
    // mutex_ held.
    return {this, [](CalibrationManager* manager) { manager->end_operation(); }};
}

void CalibrationManager::request_stop() {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
}

bool CalibrationManager::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

void CalibrationManager::end_operation() {
    std::lock_guard lock(mutex_);
    operation_.reset();
}

std::optional<std::string> CalibrationManager::running_operation() const {
    std::lock_guard lock(mutex_);
    // A claim outranks the wizard, so a claimed wizard step is reported under its own name.
    if (operation_) return operation_;
    if (wizard_.current_step != STEP_IDLE) return "calibration wizard";
    return std::nullopt;
}

// One lock covers all the fields, so they describe the same moment. Tracked ends are converted
// from steps, 1024 becoming 90.0, and an end not yet recorded is null.
Json CalibrationManager::get_calibration_status() const {
    std::lock_guard lock(mutex_);
    return Json{
        {"current_step", wizard_.current_step},
        {"max_steps", calibration_max_steps_},
        {"current_joint_index", wizard_.current_joint_index},
        {"realtime_positions", Json(wizard_.realtime_current_positions)},
        {"realtime_min", servo_degrees_json(wizard_.realtime_min_steps)},
        {"realtime_max", servo_degrees_json(wizard_.realtime_max_steps)},
        {"recorded_min", servo_degrees_json(wizard_.joint_min_steps)},
        {"recorded_max", servo_degrees_json(wizard_.joint_max_steps)},
    };
}

std::optional<CalibrationManager::Positions> CalibrationManager::read_present_positions(CalibrationArm& arm) const {
    const auto read = arm.read_positions();
    // Exactly six values are required, since the copy below writes into a fixed array of six and
    // has no bounds check of its own.
    if (!read || read->size() != JOINT_COUNT) return std::nullopt;
    Positions positions{};
    std::copy(read->begin(), read->end(), positions.begin());
    return positions;
}

Json CalibrationManager::arm_setup_record() const {
    const auto arm = this->arm();
    return arm ? arm->arm_setup_record() : Json(nullptr);
}

void CalibrationManager::set_arm_setup_record(const Json& record) {
    const auto arm = this->arm();
    // Applied before the data is touched, so a record the arm rejects by throwing leaves the
    // stored one in place. Without an arm the record is kept as given.
    if (arm) arm->apply_arm_setup_record(record);
    // The arm normalises the record (defaults for what is missing); the file keeps its form.
    const Json stored = arm ? arm->arm_setup_record() : record;
    std::lock_guard lock(mutex_);
    data_["kinematics"] = stored;
}

}  // namespace velkor
