#pragma once
// The arm's calibration: the calibration data and its file, the calibration wizard, joint
// range recording, homing and zeroing.
//
// Threads: the event loop thread (recording, realtime sampling, status, loading at connect)
// and worker-pool threads (wizard step, homing, zeroing, the full run) call it at the same
// time. One mutex guards every field; it is held only while fields are read or written,
// never across a call into the arm (bus traffic), a wait, a file write or the log callback.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_arm.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor {

class SOArm100AdapterV2;

// A calibration operation refused because another one is running; the text says which.
class CalibrationBusyError : public Error {
    using Error::Error;
};

// An operation that moves the arm, ended by the emergency stop; the text says where.
class CalibrationStoppedError : public Error {
    using Error::Error;
};

class CalibrationManager {
public:
    using Json = nlohmann::ordered_json;
    using LogCallback = std::function<void(const std::string& message, const std::string& level)>;
    static constexpr int JOINT_COUNT = 6;
    using Positions = std::array<double, JOINT_COUNT>;
    using OptionalPositions = std::array<std::optional<double>, JOINT_COUNT>;

    // Wizard steps: idle, measuring the joints, ready to save.
    static constexpr int STEP_IDLE = 0;
    static constexpr int STEP_MEASURING = 2;
    static constexpr int STEP_READY_TO_SAVE = 3;

    // Both may be null. Without a callback, log lines are printed as "[LEVEL] message".
    // The wizard saves to `file_name` in the configured calibration directory.
    explicit CalibrationManager(SOArm100AdapterV2* robot_adapter, LogCallback log_callback = nullptr);
    explicit CalibrationManager(std::shared_ptr<CalibrationArm> arm, LogCallback log_callback = nullptr,
                                std::string file_name = "calibration.json");

    // Points the manager at the arm again, as the connect paths do after each connect.
    void set_robot(SOArm100AdapterV2* robot_adapter);
    void set_arm(std::shared_ptr<CalibrationArm> arm);

    // ---- Calibration data and file
    Json data() const;  // a copy
    void set_tcp_offset(double x, double y, double z, double rx, double ry, double rz);
    void set_home_pose(const std::vector<double>& joints);  // ignored unless six values
    // Writes the data to `path` (parent directories created) so that the file is always
    // either the old one or the complete new one. Throws `OSError`, or `ValueError` for a
    // real without a JSON form; the data is unchanged either way.
    // The data then follows the file again.
    void save(const std::filesystem::path& path);
    // Replaces the data with the file's object and applies it to the arm: joint limits from
    // `joint_ranges`, the default bus calibration. Throws `FileNotFoundError` (nothing
    // changed), `ValueError` for a file that is not a JSON object (nothing changed),
    // `TypeError` for joint ranges that are not lists of numbers (data replaced, limits kept).
    // The data then follows the calibration file again (see `refresh_from`).
    void load(const std::filesystem::path& path);
    // A load the user asked for (another file than the calibration file): the loaded data
    // stays in force over the calibration file until the next load, save or connect.
    void load_and_keep(const std::filesystem::path& path);
    // Loads `path` as `load` does, unless the data in memory is to stay in force (an explicit
    // load, or zero offsets not saved yet). True when it loaded.
    bool refresh_from(const std::filesystem::path& path);
    // Whether the data in memory is kept over the calibration file.
    bool keeps_data_over_file() const;
    // {current_step, max_steps, current_joint_index, realtime_positions, realtime_min,
    // realtime_max, recorded_min, recorded_max}; no bus traffic.
    Json get_calibration_status() const;

    // ---- Wizard
    // One press of "Next Step": (status "in_progress" / "success" / "error", message).
    // The final step writes the wizard's file (`wizard_file()`) and throws the file
    // system's error, leaving the wizard ready to save again.
    std::pair<std::string, std::string> calibrate_step();
    bool next_joint();  // skips the current joint without recording it
    int get_current_joint_index() const;
    int current_step() const;
    int max_steps() const;
    std::filesystem::path wizard_file() const;
    // Back to idle with recorded and tracked extremes cleared, as one update; torque, the
    // last sample and the data stay as they are.
    void reset_wizard();

    // ---- Joint range recording (measuring step only)
    // Ranges are tracked in the servo's own steps, each joint followed across the servo's
    // 0/4095 seam; the records show them in degrees of the servo's turn (calibration_scale.hpp).
    // One sample of all joints folded into the tracked extremes; the realtime sample record.
    Json update_realtime_positions();
    // Each records the current joint's end, or its range; false when the wizard is not
    // measuring a joint. @throw ValueError when the two ends make no range a joint can have
    // (the joint never moved, or they lie more than one turn apart), saying which and why;
    // the end is not recorded. @throw ConnectionError when the positions cannot be read.
    bool record_joint_min();
    bool record_joint_max();
    bool auto_record_current_joint();

    // ---- The kinematic joint frame (model, tool point, zeros, signs), "kinematics" in the data
    Json arm_setup_record() const;  // the arm's, or null without an arm
    // Hands the record to the arm and keeps it in the data (saved by the next save).
    void set_arm_setup_record(const Json& record);

    // ---- Homing and zeroing
    // Each joint to the home pose, one after the other, each waiting until it arrives; false
    // when not connected or a move was refused. A joint that does not arrive within
    // `arrival_timeout` is held where it stopped, and homing ends at once with an `Error`
    // saying which joint and where it stopped. After `request_stop` the joint under way holds
    // where it stands and homing ends with `CalibrationStoppedError`.
    bool home();
    // The present pose becomes the zero pose (joint offsets, and the kinematic model's zeros);
    // false when not connected.
    bool zero_joints();
    void set_arrival_timeout(std::chrono::milliseconds timeout);

    // ---- One operation at a time
    // Homing, zeroing, the full run and the wizard's steps drive or measure the arm and must
    // not overlap. `begin_operation` claims the arm for `name` ("homing", ...) until the
    // returned handle is released (any thread). Throws `CalibrationBusyError` while another
    // operation holds it, or, unless `part_of_wizard`, while the wizard is under way.
    std::shared_ptr<void> begin_operation(const std::string& name, bool part_of_wizard = false);
    // The operation under way, if any: a claimed operation's name, else "calibration wizard"
    // from the wizard's first step until it saves or is reset. Other parts that move the arm
    // (teleoperation, register writes) refuse while this has a value.
    std::optional<std::string> running_operation() const;
    bool busy() const { return running_operation().has_value(); }
    // The emergency stop (any thread): homing, and so the full run, ends at once. Only the
    // operation under way is stopped: the next one claimed starts afresh.
    void request_stop();

    // The log sink: the callback on the calling thread, or a console line.
    void log(const std::string& message, const std::string& level = "info") const;

    // Fresh calibration data: joint_offsets, tcp_offset, home_pose, all zero.
    static Json default_data();
    // The bus calibration record with "DEGREE", drive mode 0 and homing offset 0 per motor.
    static Json default_bus_calibration(const std::vector<std::string>& motor_names);

private:
    using StepEnds = std::array<std::optional<std::int64_t>, JOINT_COUNT>;
    // A joint's position in servo steps, followed from sample to sample across the servo's
    // 0/4095 seam, so that the wizard measures how far the joint went, whatever scale the
    // arm reports its angles on and wherever the readings wrap.
    struct FollowedJoint {
        std::optional<std::int64_t> step_in_turn;  // the last reading, 0..4095
        std::int64_t steps = 0;                    // where the joint stands, followed
    };
    struct WizardFields {
        int current_step = STEP_IDLE;
        int current_joint_index = 0;
        StepEnds joint_min_steps{};
        StepEnds joint_max_steps{};
        StepEnds realtime_min_steps{};
        StepEnds realtime_max_steps{};
        std::array<FollowedJoint, JOINT_COUNT> followed{};
        Positions realtime_current_positions{};  // degrees of the followed steps
    };

    std::shared_ptr<CalibrationArm> arm() const;
    // Waits until joint `index` is within a step or two of `target_deg`; when the time-out
    // passes first, where the joint stopped, in words.
    std::optional<std::string> wait_for_arrival(CalibrationArm& arm, int index, double target_deg) const;
    void end_operation();
    bool stop_requested() const;
    // Holds joint `index` where it stands and ends homing. @throw CalibrationStoppedError
    [[noreturn]] void stopped_by_emergency_stop(CalibrationArm& arm, int index, const std::string& name) const;
    std::chrono::milliseconds arrival_timeout() const;
    // The six positions read from the bus now; nothing when the read fails, because the
    // positions read last must not pass for a measurement.
    std::optional<Positions> read_present_positions(CalibrationArm& arm) const;
    // Hands the bus the default bus calibration; the failure's text, or nothing.
    static std::optional<std::string> install_default_bus_calibration(CalibrationArm& arm);
    void apply_loaded_limits(CalibrationArm& arm, const Json& joint_ranges);
    static void save_data(const Json& data, const std::filesystem::path& path);
    void take_kinematic_zeros(const Positions& present);

    std::pair<std::string, std::string> start_measuring(CalibrationArm& arm);
    std::pair<std::string, std::string> continue_measuring(CalibrationArm& arm);
    std::pair<std::string, std::string> finish_calibration(CalibrationArm& arm);
    enum class RecordEnd { Min, Max };
    bool record_joint_end(RecordEnd end);
    // Folds one reading of the six joints into the followed positions and the tracked
    // extremes. Called with mutex_ held.
    void follow_sample(const Positions& degrees);
    // The joints whose range is not recorded yet, by name. Called with mutex_ held.
    std::vector<std::string> unrecorded_joints(const std::vector<std::string>& names) const;

    mutable std::mutex mutex_;
    std::shared_ptr<CalibrationArm> robot_;
    const LogCallback log_callback_;
    const std::string file_name_;
    Json data_;
    bool keep_data_over_file_ = false;  // an explicit load or unsaved zero offsets are in force
    std::optional<std::string> operation_;  // the claimed operation's name
    bool stop_requested_ = false;           // the emergency stop, until the next claim
    std::chrono::milliseconds arrival_timeout_{5000};
    const int calibration_max_steps_ = 2;
    WizardFields wizard_;
};

}  // namespace velkor
