// The calibration wizard and the recording of joint ranges, operations of CalibrationManager.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_json.hpp"
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"
#include "velkor_tandrel/robot/calibration/calibration_scale.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <numbers>

namespace velkor {

using Json = CalibrationManager::Json;
using StepResult = std::pair<std::string, std::string>;

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// The modulo in step_in_turn needs an integer, since % is not defined for the double
// SERVO_STEPS_PER_TURN.
constexpr std::int64_t kStepsPerTurn = static_cast<std::int64_t>(SERVO_STEPS_PER_TURN);

// One end alone counts as no range: a joint left with only its minimum or maximum is treated like
// one never touched, both in the saved data and in the messages.
bool both_recorded(const std::optional<std::int64_t>& min, const std::optional<std::int64_t>& max) {
    return min.has_value() && max.has_value();
}

double degrees_of(std::int64_t steps) { return servo_degrees_of_steps(static_cast<double>(steps)); }

// The step within the servo's turn that an angle read from the arm stands for. The arm may
// report the same position a whole turn apart (the follower's bus shifts readings by a
// turn past ±270°); the step is the same.
std::int64_t step_in_turn(double degrees) {
    // Rounding to a step comes before the wrap, so an angle just short of a full turn lands on
    // step 0 rather than on 4096: 359.99° is 4095.9 steps, rounds to 4096 and wraps to 0.
    const std::int64_t steps = servo_steps_of_degrees(degrees);
    // In C++ the remainder takes the sign of the dividend, so a turn is added and the remainder
    // taken again to reach 0..4095. A reading of -90° is -1024 steps and gives 3072, the same as a
    // reading of 270°.
    return ((steps % kStepsPerTurn) + kStepsPerTurn) % kStepsPerTurn;
}

// How far a joint went between two readings within the servo's turn. Across the seam when
// that is the short way and no more than a quarter turn, as a hand turns a joint between two
// polls of the page; a bigger change (two presses of a button with no poll between) is taken
// within the turn, the way a servo itself moves.
std::int64_t steps_moved(std::int64_t from, std::int64_t to) {
    // From 4090 to 10 the plain difference is -4080; adding a turn gives 16, which is within a
    // quarter turn (1024 steps) and is returned. From 1000 to 3500 the short way is -1596, more
    // than a quarter turn, so the plain 2500 is returned.
    std::int64_t across = to - from;
    if (across > kStepsPerTurn / 2) across -= kStepsPerTurn;
    if (across < -kStepsPerTurn / 2) across += kStepsPerTurn;
    return std::abs(across) <= kStepsPerTurn / 4 ? across : to - from;
}

// Why the ends `first` and `second` (followed steps) cannot be joint `name`'s range, or nothing.
std::optional<std::string> range_refusal(const std::string& name, std::int64_t first, std::int64_t second) {
    // The width ignores which end is larger, so a range recorded backwards passes as long as its
    // ends differ by 1 to 4095 steps.
    const std::int64_t width = first > second ? first - second : second - first;
    if (width == 0) {
        // Followed steps may lie below 0 or above a turn, so the angle is folded back into one
        // turn for the user to read.
        return fmt::format("{} was not recorded: the joint did not move (both ends at {:.1f}°). Move it from one "
                           "end of its range to the other, then record again.",
                           name, fold_into_turn(degrees_of(first)));
    }
    if (width >= kStepsPerTurn) {
        return fmt::format("{} was not recorded: its ends lie {:.1f}° apart, one full turn of the servo or more, "
                           "which no joint can move. Move the joint only between its two ends, then record again.",
                           name, degrees_of(width));
    }
    return std::nullopt;
}

}  // namespace

// ---- Wizard

int CalibrationManager::current_step() const {
    std::lock_guard lock(mutex_);
    return wizard_.current_step;
}

int CalibrationManager::max_steps() const { return calibration_max_steps_; }

std::filesystem::path CalibrationManager::wizard_file() const { return active_calibration_dir() / file_name_; }

int CalibrationManager::get_current_joint_index() const {
    std::lock_guard lock(mutex_);
    return wizard_.current_joint_index;
}

void CalibrationManager::reset_wizard() {
    std::lock_guard lock(mutex_);
    wizard_.current_step = STEP_IDLE;
    wizard_.joint_min_steps = {};
    wizard_.joint_max_steps = {};
    wizard_.realtime_min_steps = {};
    wizard_.realtime_max_steps = {};
    wizard_.followed = {};
    wizard_.current_joint_index = 0;
}

// One button drives the whole wizard: each call acts on the step the last one left. Measuring
// repeats its prompt until the last joint is passed, then offers the save, and the next call saves
// and returns to idle. A lost connection also returns it to idle, so the following call starts a
// new measurement.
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
        // A torque failure is only logged; the wizard enters the measuring step either way.
        log(std::string("Failed to disable torque: ") + failure.what(), "warning");
    }
    {
        std::lock_guard lock(mutex_);
        // Replacing the whole struct drops the followed step counts along with the recorded ends,
        // so the first sample of this run sets a new base for each joint instead of continuing an
        // old count.
        wizard_ = WizardFields{};
        wizard_.current_step = STEP_MEASURING;
    }
    return {"in_progress", measuring_message(joint_name_at(arm.joint_names(), 0), 1, calibration_max_steps_)};
}

StepResult CalibrationManager::continue_measuring(CalibrationArm& arm) {
    const auto names = arm.joint_names();
    std::lock_guard lock(mutex_);
    const int index = wizard_.current_joint_index;
    // This call never advances the joint itself. The index moves in next_joint, record_joint_end
    // and auto_record_current_joint; only once it has reached JOINT_COUNT does the step change to
    // ready to save.
    if (index < JOINT_COUNT) {
        return {"in_progress", measuring_message(joint_name_at(names, index), index + 1, calibration_max_steps_)};
    }
    wizard_.current_step = STEP_READY_TO_SAVE;
    std::vector<JointRangeText> recorded;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        const auto& min = wizard_.joint_min_steps[i];
        const auto& max = wizard_.joint_max_steps[i];
        if (!both_recorded(min, max)) continue;
        const auto [a, b] = range_on_scale(degrees_of(*min), degrees_of(*max));
        recorded.push_back({joint_name_at(names, i), a, b, 0.0});
    }
    return {"in_progress", save_message(recorded, unrecorded_joints(names), calibration_max_steps_)};
}

// Works in three stages: build ranges and offsets under the lock, talk to the arm and write the
// file without it, then take the lock again to close the wizard. The recorded ends are cleared
// only after save_data returns, so if it throws, the wizard stays ready to save and the next call
// tries again with the same ends.
StepResult CalibrationManager::finish_calibration(CalibrationArm& arm) {
    const auto names = arm.joint_names();
    Json joint_ranges;
    std::vector<double> offsets;
    std::vector<std::string> not_recorded;
    // The data as this step builds it. A reload of the file (a status request, say) may
    // replace the manager's data while the bus is busy below; this is what gets saved.
    Json finished;
    {
        std::lock_guard lock(mutex_);
        const auto found = data_.find("joint_offsets");
        // Checked before anything is written, because the loop below indexes the list for each
        // joint. On a throw the data and the wizard are as they were.
        if (found == data_.end() || !found->is_array() || found->size() < JOINT_COUNT) {
            throw LookupError("Calibration data has no joint_offsets list of six entries");
        }
        Json& stored_offsets = *found;
        auto mins = Json::array(), maxs = Json::array(), middles = Json::array();
        for (int i = 0; i < JOINT_COUNT; ++i) {
            const auto& min = wizard_.joint_min_steps[i];
            const auto& max = wizard_.joint_max_steps[i];
            if (!both_recorded(min, max)) {
                // A joint without a range loses any earlier offset, such as one from zero_joints.
                // The pair -180 and 180 is what unrecorded_limits recognises, which leaves that
                // joint's readings in the turn the bus gave. The ends are pushed as integers
                // because a limit is displayed in the form it was given.
                stored_offsets[i] = 0.0;
                mins.push_back(-180);
                maxs.push_back(180);
                middles.push_back(0.0);
                continue;
            }
            // Ends followed across the seam from -512 to 512 steps are -45° and 45°; on the scale
            // they become 315° and 405°, with middle 360° and offset -6.2832 rad. A reversed range
            // keeps its order: 3072 then 1024 steps stays 270° and 90°, with middle 180°.
            const auto [a, b] = range_on_scale(degrees_of(*min), degrees_of(*max));
            const double middle = (a + b) / 2;
            stored_offsets[i] = -middle * kRadiansPerDegree;
            mins.push_back(a);
            maxs.push_back(b);
            middles.push_back(middle);
        }
        not_recorded = unrecorded_joints(names);
        // Naming the scale marks these ends as already on it, so with_joint_ranges_on_scale leaves
        // them unchanged when given this data.
        joint_ranges = Json{{"scale", JOINT_RANGE_SCALE}, {"min", mins}, {"max", maxs}, {"middle", middles}};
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
        // A failure here is logged and the calibration is still saved, since the ranges do not
        // depend on the bus taking its defaults.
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
        // Any difference from the copy means the data was replaced while the lock was free. The
        // finished calibration then wins, in memory as in the file.
        reloaded_meanwhile = data_ != finished;
        if (reloaded_meanwhile) data_ = finished;
        keep_data_over_file_ = false;  // the file now holds the data
        wizard_.current_step = STEP_IDLE;
        wizard_.joint_min_steps = {};
        wizard_.joint_max_steps = {};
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
    auto message = completion_message(lines, not_recorded);
    if (torque_failure) message += "\n\n⚠️ " + *torque_failure;
    return {"success", message};
}

// Leaves the current joint without recording it. Ends already recorded stay; only the tracked
// extremes are dropped. After the last joint the index equals JOINT_COUNT, where this and the
// recording calls return false.
bool CalibrationManager::next_joint() {
    std::lock_guard lock(mutex_);
    if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
    const int index = wizard_.current_joint_index;
    wizard_.realtime_min_steps[index].reset();
    wizard_.realtime_max_steps[index].reset();
    wizard_.current_joint_index = index + 1;
    return true;
}

// Turns wrapped readings into a continuous count per joint, so a range across the seam has no
// jump. Readings at steps 4000 and then 100 give a count of 4000 and then 4196, shown as 368.8°.
// The callers hold mutex_, and samples must come often enough that a joint crossing the seam moves
// no more than a quarter turn between two of them.
void CalibrationManager::follow_sample(const Positions& degrees) {
    for (int i = 0; i < JOINT_COUNT; ++i) {
        auto& joint = wizard_.followed[i];
        const std::int64_t step = step_in_turn(degrees[i]);
        if (!joint.step_in_turn) {
            joint.steps = step;
        } else {
            joint.steps += steps_moved(*joint.step_in_turn, step);
        }
        joint.step_in_turn = step;
        // An empty extreme takes the current count, so after a reset tracking restarts from where
        // the joint stands at the next sample.
        auto& min = wizard_.realtime_min_steps[i];
        auto& max = wizard_.realtime_max_steps[i];
        if (!min || joint.steps < *min) min = joint.steps;
        if (!max || joint.steps > *max) max = joint.steps;
        wizard_.realtime_current_positions[i] = degrees_of(joint.steps);
    }
}

// Reads the wizard's fields without locking; both callers already hold mutex_.
std::vector<std::string> CalibrationManager::unrecorded_joints(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        if (!both_recorded(wizard_.joint_min_steps[i], wizard_.joint_max_steps[i]))
            out.push_back(joint_name_at(names, i));
    }
    return out;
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
        // The shared pointer is copied under the lock and keeps the arm alive while it is read
        // without the lock, so other calls are not held up by the bus.
        arm = robot_;
    }
    const auto fresh = arm ? read_present_positions(*arm) : std::nullopt;

    std::lock_guard lock(mutex_);
    // A failed read is no sample: the tracked ranges keep what the arm really gave. A
    // reset while the positions were read leaves nothing to track.
    if (fresh && wizard_.current_step == STEP_MEASURING) follow_sample(*fresh);
    // After a failed read this is still the last followed position, so the page sees the old
    // values rather than zeros.
    const Positions& sample = wizard_.realtime_current_positions;
    return Json{
        {"current_joint_index", wizard_.current_joint_index},
        {"positions", Json(sample)},
        {"min_positions", servo_degrees_json(wizard_.realtime_min_steps)},
        {"max_positions", servo_degrees_json(wizard_.realtime_max_steps)},
        {"recorded_min", servo_degrees_json(wizard_.joint_min_steps)},
        {"recorded_max", servo_degrees_json(wizard_.joint_max_steps)},
    };
}

bool CalibrationManager::record_joint_min() { return record_joint_end(RecordEnd::Min); }
bool CalibrationManager::record_joint_max() { return record_joint_end(RecordEnd::Max); }

// Returns false when the wizard is not measuring or has no joint left, but throws when the arm
// cannot be read or the range is refused, so the user gets the reason.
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
    std::int64_t recorded = 0;
    {
        // The wizard may have been reset while the positions were read.
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
        // The fresh reading goes through the same count as the earlier samples, so both ends are
        // comparable. With the minimum at step 3900 and a reading of 200 past the seam, the count
        // is 4296 and the range 396 steps wide, not 3700.
        follow_sample(present);
        index = wizard_.current_joint_index;
        recorded = wizard_.followed[index].steps;
        auto& mine = end == RecordEnd::Min ? wizard_.joint_min_steps[index] : wizard_.joint_max_steps[index];
        const auto& other = end == RecordEnd::Min ? wizard_.joint_max_steps[index] : wizard_.joint_min_steps[index];
        if (other) {
            // The refusal comes before the assignment below, so both ends keep their former values
            // and the user can simply record again.
            if (const auto refusal = range_refusal(joint_name_at(names, index), *other, recorded))
                throw ValueError(*refusal);
        }
        mine = recorded;
        // Only a maximum recorded after a minimum closes the joint. In the other order the wizard
        // stays on it until next_joint, auto_record_current_joint or another maximum moves on.
        if (end == RecordEnd::Max && wizard_.joint_min_steps[index]) {
            wizard_.realtime_min_steps[index].reset();
            wizard_.realtime_max_steps[index].reset();
            wizard_.current_joint_index = index + 1;
        }
    }
    const char* which = end == RecordEnd::Min ? "minimum" : "maximum";
    log(fmt::format("{} {} position recorded: {:.2f}° (current position)", joint_name_at(names, index), which,
                    degrees_of(recorded)));
    return true;
}

// Takes the range from the extremes that follow_sample has gathered and reads no position itself,
// so it depends on the page polling update_realtime_positions. The arm is asked only for its joint
// names.
bool CalibrationManager::auto_record_current_joint() {
    const auto current_arm = arm();
    const auto names = current_arm ? current_arm->joint_names() : std::vector<std::string>{};
    int index = 0;
    std::int64_t min = 0, max = 0;
    {
        std::lock_guard lock(mutex_);
        if (wizard_.current_step != STEP_MEASURING || wizard_.current_joint_index >= JOINT_COUNT) return false;
        index = wizard_.current_joint_index;
        auto& tracked_min = wizard_.realtime_min_steps[index];
        auto& tracked_max = wizard_.realtime_max_steps[index];
        if (tracked_min && tracked_max) {
            // A joint that did not move is refused too, but its extremes are kept, so moving it
            // further widens them and a later call can succeed.
            if (const auto refusal = range_refusal(joint_name_at(names, index), *tracked_min, *tracked_max)) {
                // Extremes a turn or more apart are no range: tracking starts again from here.
                if (*tracked_max - *tracked_min >= kStepsPerTurn) {
                    tracked_min.reset();
                    tracked_max.reset();
                }
                throw ValueError(*refusal);
            }
            // Both ends are replaced, including any set by the buttons, and always with the
            // smaller first; a reversed range can only come from recording the ends one by one.
            wizard_.joint_min_steps[index] = tracked_min;
            wizard_.joint_max_steps[index] = tracked_max;
        }
        // Without tracked extremes, ends recorded earlier by button still count. If either is
        // absent the wizard stays on this joint.
        if (!both_recorded(wizard_.joint_min_steps[index], wizard_.joint_max_steps[index])) return false;
        min = *wizard_.joint_min_steps[index];
        max = *wizard_.joint_max_steps[index];
        tracked_min.reset();
        tracked_max.reset();
        wizard_.current_joint_index = index + 1;
    }
    log(fmt::format("{} auto-recorded: {:.2f}° ~ {:.2f}°", joint_name_at(names, index), degrees_of(min),
                    degrees_of(max)));
    return true;
}

}  // namespace velkor
