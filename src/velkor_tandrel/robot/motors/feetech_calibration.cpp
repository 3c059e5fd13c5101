// FeetechMotorsBus: the calibration record, the steps <-> degrees transforms with their
// auto-correction, and the unwrapping of position readings across the ends of a turn.
//
// The record is held as an immutable snapshot behind a mutex: a read takes one snapshot
// and uses it throughout; auto-correction makes a corrected copy and installs it unless
// set_calibration replaced the record in the meantime (the newer record wins).
#include <cmath>
#include <fmt/format.h>

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

namespace velkor {

namespace {

// Turns raw servo steps into degrees or percent and back, and keeps the stored record usable when
// a joint reads a whole turn off. A record enters through from_json or set_calibration, which
// check it before it is installed. Reads go through apply_with; the auto-correcting path adds
// autocorrect_with, which shifts homing offsets by whole turns on a private copy, and then
// converts again with that copy. Goals take revert_with, the same arithmetic in reverse order.
// avoid_rotation_reset comes before calibration: it remembers the last unwrapped value of each
// motor per data name, so its result depends on earlier calls.
constexpr std::int64_t kUnwrapJump = 2048;
constexpr std::int64_t kUnwrapTurn = 4096;
// Steps per second no servo of the bus outruns: an STS3215 turns at about 3,000 unloaded.
constexpr double kTopSpeedStepsPerSecond = 3400.0;

// A reading (a step of the servo's turn) placed among the turns of the previous unwrapped
// reading, taken `elapsed` earlier. A jump of more than half a turn between readings is a
// crossing of the seam into the next (or previous) turn. But a powered servo drives within
// its turn and never crosses its seam by itself: after a gap in the readings (a servo that
// did not answer for a while), a reading that the servo could have reached straight within
// its own turn at its top speed is taken as that move, not as a crossing.
std::int64_t unwrapped(std::int64_t before, std::int64_t reading, std::chrono::steady_clock::duration elapsed) {
    // The plain guess is the reading itself, moved one turn when it lies more than half a turn
    // from the last value: before 4090 and reading 5 differ by 4085, so across becomes 4101, while
    // before 5 and reading 4090 give -6.
    std::int64_t across = reading;
    if (std::llabs(before - reading) > kUnwrapJump) across += before < reading ? -kUnwrapTurn : kUnwrapTurn;
    // Integer division truncates toward zero, so negative positions need the rounded-up form to
    // get a floor: -6 and -4096 both belong to turn -1, where a plain division would put -6 in
    // turn 0.
    const std::int64_t turn = before >= 0 ? before / kUnwrapTurn : -((-before + kUnwrapTurn - 1) / kUnwrapTurn);
    const std::int64_t same_turn = turn * kUnwrapTurn + reading;
    if (same_turn == across) return across;
    // The elapsed time decides between the two candidates. With before 4000 and reading 100,
    // staying in the turn means a move of 3900 steps and crossing gives 4196. After 0.02 s the
    // reach is 68 steps, so 4196 is returned; after 2 s it is 6800, so 100 is returned.
    const double reach = kTopSpeedStepsPerSecond * std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(std::llabs(same_turn - before)) <= reach ? same_turn : across;
}

template <typename T>
std::vector<T> list_of(const Json& record, const char* key) {
    // The presence test must come first, because operator[] on a const nlohmann object has
    // undefined behaviour for a key that is absent.
    if (!record.contains(key) || !record[key].is_array())
        throw ValueError(fmt::format("Calibration record needs a list under '{}'.", key));
    try {
        // The conversion fails as a whole on the first element of a wrong type, and the library's
        // exception becomes a ValueError, so callers handle one error type for a malformed record.
        return record[key].get<std::vector<T>>();
    } catch (const nlohmann::json::exception&) {
        throw ValueError(fmt::format("Calibration record has a wrong value type in '{}'.", key));
    }
}

void check_length(std::size_t expected, std::size_t actual, const char* key) {
    if (actual != expected)
        throw ValueError(fmt::format("Calibration record lists {} entries under '{}' for {} motor names.", actual, key,
                                     expected));
}

// The lists are parallel: entry i of each belongs to motor_names[i]. The conversions index them
// without a further bounds check, so a record has to pass here before it is installed. The two
// linear lists may be absent, but once present they need an entry for every motor, degree motors
// included.
void validate(const BusCalibration& record) {
    const std::size_t count = record.motor_names.size();
    check_length(count, record.calib_mode.size(), "calib_mode");
    check_length(count, record.drive_mode.size(), "drive_mode");
    check_length(count, record.homing_offset.size(), "homing_offset");
    if (record.start_pos) check_length(count, record.start_pos->size(), "start_pos");
    if (record.end_pos) check_length(count, record.end_pos->size(), "end_pos");
}

// The index found here is valid for every list of a validated record. If a name appears twice, the
// first entry is used.
std::size_t record_index(const BusCalibration& record, const std::string& name) {
    for (std::size_t i = 0; i < record.motor_names.size(); ++i)
        if (record.motor_names[i] == name) return i;
    throw ValueError(fmt::format("'{}' is not in list", name));
}

// A missing list is reported only when a linear motor is actually converted, so a record made up
// of degree motors can do without both.
double linear_bound(const std::optional<std::vector<double>>& positions, std::size_t index, const char* key) {
    if (!positions) throw LookupError(fmt::format("'{}'", key));
    return (*positions)[index];
}

// Surplus values are accepted: the conversions walk the names, so values past the last name stay
// in the result without being calibrated.
void require_values(std::size_t value_count, std::size_t name_count) {
    if (value_count < name_count)
        throw LookupError(fmt::format("Expected {} values, one per motor name, but got {}.", name_count, value_count));
}

std::string degree_range_message(const std::string& name, float value) {
    return fmt::format(
        "Wrong motor position range detected for {}. Expected to be in nominal range of [-180, 180] degrees (a full "
        "rotation), with a maximum range of [-270, 270] degrees to account for joints that can rotate a bit more, but "
        "present value is {} degree. This might be due to a cable connection issue creating an artificial 360 "
        "degrees jump in motor values. Please recalibrate the arm.",
        name, py_float32(value));
}

std::string linear_range_message(const std::string& name, float value) {
    return fmt::format(
        "Wrong motor position range detected for {}. Expected to be in nominal range of [0, 100] % (a full linear "
        "translation), with a maximum range of [-10, 110] % to account for some imprecision during calibration, but "
        "present value is {} %. This might be due to a cable connection issue creating an artificial jump in motor "
        "values. Please recalibrate the arm.",
        name, py_float32(value));
}

// Steps to degrees as the apply step computes them: each step rounded to a 32-bit real.
float degrees_of(float steps, std::int64_t homing_offset, int half) {
    // With a resolution of 4096 (half 2048), 3072 steps and an offset of -2048 leave 1024, which
    // is 0.5 of HALF_TURN_DEGREE. The offset is added in double and rounded once here, and the
    // scaled value is rounded again below.
    const float shifted = static_cast<float>(static_cast<double>(steps) + static_cast<double>(homing_offset));
    return static_cast<float>(static_cast<double>(shifted) / half * HALF_TURN_DEGREE);
}

// The one range test of degree readings, bounds included: the apply step and the
// auto-correction must agree, or a joint at exactly 270 degrees would be shifted a turn.
bool within_degree_bounds(float degrees) {
    // A NaN fails both comparisons and therefore counts as out of range.
    return degrees >= LOWER_BOUND_DEGREE && degrees <= UPPER_BOUND_DEGREE;
}

std::string range_text(int lower, double value, int upper, std::string_view unit) {
    return fmt::format("{} < {} < {}{}", lower, py_float(value), upper, unit);
}

}  // namespace

// ---------------------------------------------------------------- the record

BusCalibration BusCalibration::from_json(const Json& record) {
    if (!record.is_object()) throw ValueError("Calibration record must be an object of lists.");
    BusCalibration result;
    result.motor_names = list_of<std::string>(record, "motor_names");
    result.calib_mode = list_of<std::string>(record, "calib_mode");
    result.drive_mode = list_of<std::int64_t>(record, "drive_mode");
    result.homing_offset = list_of<std::int64_t>(record, "homing_offset");
    // An absent key leaves the optional empty, and to_json leaves the key out again, so a record
    // without linear positions survives a round trip unchanged.
    if (record.contains("start_pos")) result.start_pos = list_of<double>(record, "start_pos");
    if (record.contains("end_pos")) result.end_pos = list_of<double>(record, "end_pos");
    validate(result);
    return result;
}

Json BusCalibration::to_json() const {
    Json record = Json::object();
    record["motor_names"] = motor_names;
    record["calib_mode"] = calib_mode;
    record["drive_mode"] = drive_mode;
    record["homing_offset"] = homing_offset;
    if (start_pos) record["start_pos"] = *start_pos;
    if (end_pos) record["end_pos"] = *end_pos;
    return record;
}

// With a zero offset and no sign change, step 0 is 0 degrees. Linear positions stay unset, which
// is enough because every motor is in DEGREE mode.
BusCalibration default_bus_calibration(const std::vector<std::string>& motor_names) {
    BusCalibration record;
    record.motor_names = motor_names;
    record.calib_mode.assign(motor_names.size(), "DEGREE");
    record.drive_mode.assign(motor_names.size(), 0);
    record.homing_offset.assign(motor_names.size(), 0);
    return record;
}

void FeetechMotorsBus::set_calibration(BusCalibration record) {
    // Validation runs before the lock and before the member is touched, so a record that is
    // refused leaves the present one in force.
    validate(record);
    auto snapshot = std::make_shared<const BusCalibration>(std::move(record));
    std::lock_guard lock(calibration_mutex);
    calibration_record = std::move(snapshot);
}

void FeetechMotorsBus::set_calibration(const Json& record) { set_calibration(BusCalibration::from_json(record)); }

// Hands out a copy, so the caller can edit it freely; an edit takes effect only when passed back
// through set_calibration. The result is empty when no record is set.
std::optional<BusCalibration> FeetechMotorsBus::calibration() const {
    const auto snapshot = calibration_snapshot();
    if (!snapshot) return std::nullopt;
    return *snapshot;
}

// The lock covers only the copying of the pointer. The caller's share keeps that record alive and
// unchanged even if another one is installed during the conversion.
FeetechMotorsBus::CalibrationPtr FeetechMotorsBus::calibration_snapshot() const {
    std::lock_guard lock(calibration_mutex);
    return calibration_record;
}

void FeetechMotorsBus::replace_calibration_if_current(const CalibrationPtr& expected, CalibrationPtr updated) {
    std::lock_guard lock(calibration_mutex);
    // This compares addresses, not contents. The caller still holds expected, so its memory cannot
    // be freed and reused for a newer record, and equal pointers do mean that nothing was
    // installed in between.
    if (calibration_record == expected) calibration_record = std::move(updated);
}

namespace {
std::shared_ptr<const BusCalibration> require_record(std::shared_ptr<const BusCalibration> record) {
    if (!record) throw ValueError("No bus calibration record is set.");
    return record;
}
}  // namespace

// ---------------------------------------------------------------- steps -> calibrated values

std::vector<float> FeetechMotorsBus::apply_with(const BusCalibration& record, const std::vector<std::int32_t>& values,
                                                const std::vector<std::string>& names) const {
    require_values(values.size(), names.size());
    // The result starts as a copy of the raw steps and is overwritten motor by motor. A throw in
    // the loop discards it, so no caller sees a partly calibrated list.
    std::vector<float> result(values.begin(), values.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t index = record_index(record, names[i]);
        float v = result[i];
        if (calibration_mode_from_name(record.calib_mode[index]) == CalibrationMode::DEGREE) {
            const int half = resolution_of(names[i]) / 2;
            // The sign is changed before the offset is added, so homing_offset is counted in the
            // flipped direction. revert_with has to undo the two in the opposite order.
            if (record.drive_mode[index] != 0) v = -v;
            v = degrees_of(v, record.homing_offset[index], half);
            if (!within_degree_bounds(v)) throw JointOutOfRangeError(degree_range_message(names[i], v));
        } else {
            const double start = linear_bound(record.start_pos, index, "start_pos");
            const double end = linear_bound(record.end_pos, index, "end_pos");
            // Start maps to 0 and end to 100: with 1000 and 3000, step 1500 gives 25. An end below
            // the start works too and reverses the direction.
            v = static_cast<float>((static_cast<double>(v) - start) / (end - start) * 100.0);
            // The negated form also catches NaN. When start equals end, the division gives NaN or
            // an infinity, and both end in the range error.
            if (!(v >= LOWER_BOUND_LINEAR && v <= UPPER_BOUND_LINEAR))
                throw JointOutOfRangeError(linear_range_message(names[i], v));
        }
        result[i] = v;
    }
    return result;
}

// Changes the given record in place, one motor after another, so a throw partway leaves the
// earlier shifts in it. Callers therefore pass a private copy, never an installed snapshot.
// Returns whether any offset was changed.
bool FeetechMotorsBus::autocorrect_with(BusCalibration& record, const std::vector<std::int32_t>& values,
                                        const std::vector<std::string>& names) const {
    require_values(values.size(), names.size());
    bool changed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t index = record_index(record, names[i]);
        // A linear entry's conversion ignores homing_offset, so no shift can bring it back
        // into range: it is left as it is and its read fails with the range error.
        if (calibration_mode_from_name(record.calib_mode[index]) != CalibrationMode::DEGREE) continue;
        const int resolution = resolution_of(names[i]);
        const int half = resolution / 2;
        float v = static_cast<float>(values[i]);
        if (record.drive_mode[index] != 0) v = -v;
        const double h = static_cast<double>(record.homing_offset[index]);
        if (within_degree_bounds(degrees_of(v, record.homing_offset[index], half))) continue;
        const double calibrated = (v + h) / half * HALF_TURN_DEGREE;

        // Solves -half <= v + h + turns * resolution <= half for turns. With resolution 4096, v
        // 4095 and h 0, the bounds are about -1.4998 and -0.4998, so turns is -1 and the shifted
        // position is -1 step.
        const double low = (-half - v - h) / resolution;
        const double upp = (half - v - h) / resolution;
        // Rounding up the smaller bound gives the smallest whole number that can fit. For an even
        // resolution the bounds are one apart; when both are whole, as with v + h = 6144 (-2 and
        // -1), the lower is taken and the joint lands at -half.
        const double turns = low < upp ? std::ceil(low) : std::ceil(upp);
        if (turns > (low < upp ? upp : low))
            throw ValueError(fmt::format("No integer found between bounds [low_factor={}, upp_factor={}]",
                                         py_float(low), py_float(upp)));
        const double after = (v + h + turns * resolution) / half * HALF_TURN_DEGREE;
        // Goes to standard error as the bare text, outside the process logger.
        print_error_line(fmt::format(
            "Auto-correct calibration of motor '{}' by shifting value by {} full turns, from '{}' to '{}'.", names[i],
            static_cast<long long>(std::fabs(turns)),
            range_text(LOWER_BOUND_DEGREE, calibrated, UPPER_BOUND_DEGREE, " degrees"),
            range_text(LOWER_BOUND_DEGREE, after, UPPER_BOUND_DEGREE, " degrees")));
        // Only whole turns are added, so the zero point on the shaft stays where it was and just
        // the turn count of the reading changes.
        record.homing_offset[index] += static_cast<std::int64_t>(resolution) * static_cast<std::int64_t>(turns);
        changed = true;
    }
    return changed;
}

// Tries the record as it stands and corrects only after a range error; other errors pass straight
// through. A linear motor out of range is not shifted, so its error is raised again by the second
// conversion.
std::vector<float> FeetechMotorsBus::apply_autocorrect_on_worker(const std::vector<std::int32_t>& values,
                                                                 const std::vector<std::string>& names) {
    const auto record = require_record(calibration_snapshot());
    try {
        return apply_with(*record, values, names);
    } catch (const JointOutOfRangeError& error) {
        logging::warning(error.message());
    }
    // The snapshot is const and may be in use by other readers, so the shifts go into a new copy.
    auto corrected = std::make_shared<BusCalibration>(*record);
    try {
        autocorrect_with(*corrected, values, names);
    } catch (...) {
        replace_calibration_if_current(record, corrected);  // shifts made so far are kept
        throw;
    }
    // Once installed, this object is shared with other readers and must not be modified any more.
    replace_calibration_if_current(record, corrected);
    // Converts with the local copy rather than a fresh snapshot, so the result matches the
    // correction just made even if a newer record kept it from being installed.
    return apply_with(*corrected, values, names);
}

std::vector<float> FeetechMotorsBus::apply_calibration(const std::vector<std::int32_t>& values, MotorNames names) {
    // The temporary pointer from require_record lives until the end of the full expression, so the
    // record outlasts the conversion.
    return apply_with(*require_record(calibration_snapshot()), values, resolve_names(names));
}

std::vector<float> FeetechMotorsBus::apply_calibration_autocorrect(const std::vector<std::int32_t>& values,
                                                                   MotorNames names) {
    return apply_autocorrect_on_worker(values, resolve_names(names));
}

// Corrects the record from the given readings without returning converted values. Shifts made
// before a failure are installed here too.
void FeetechMotorsBus::autocorrect_calibration(const std::vector<std::int32_t>& values, MotorNames names) {
    const auto record = require_record(calibration_snapshot());
    auto corrected = std::make_shared<BusCalibration>(*record);
    try {
        autocorrect_with(*corrected, values, resolve_names(names));
    } catch (...) {
        replace_calibration_if_current(record, corrected);
        throw;
    }
    replace_calibration_if_current(record, corrected);
}

// ---------------------------------------------------------------- calibrated values -> steps

std::vector<std::int32_t> FeetechMotorsBus::revert_with(const BusCalibration& record, const std::vector<double>& values,
                                                        const std::vector<std::string>& names) const {
    require_values(values.size(), names.size());
    std::vector<double> result = values;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t index = record_index(record, names[i]);
        double v = result[i];
        if (calibration_mode_from_name(record.calib_mode[index]) == CalibrationMode::DEGREE) {
            const int half = resolution_of(names[i]) / 2;
            // The inverse of apply_with, step by step: scale to steps, take off the offset, then
            // flip the sign. Half of HALF_TURN_DEGREE at resolution 4096 is 1024, and an offset of
            // -2048 brings it back to 3072.
            v = v / HALF_TURN_DEGREE * half;
            v = v - static_cast<double>(record.homing_offset[index]);
            if (record.drive_mode[index] != 0) v = -v;
        } else {
            const double start = linear_bound(record.start_pos, index, "start_pos");
            const double end = linear_bound(record.end_pos, index, "end_pos");
            v = v / 100.0 * (end - start) + start;
        }
        result[i] = v;
    }
    std::vector<std::int32_t> steps;
    for (double v : result) {
        const double rounded = std::nearbyint(v);  // a half goes to the even neighbour
        // The test has to precede the cast, since converting a NaN or an out-of-range double to an
        // integer is undefined behaviour.
        if (!std::isfinite(rounded) || rounded < INT32_MIN || rounded > INT32_MAX)
            throw ValueError(fmt::format("Cannot convert {} to a position in steps.", py_float(v)));
        steps.push_back(static_cast<std::int32_t>(rounded));
    }
    return steps;
}

std::vector<std::int32_t> FeetechMotorsBus::revert_calibration(const std::vector<double>& values, MotorNames names) {
    return revert_with(*require_record(calibration_snapshot()), values, resolve_names(names));
}

// ---------------------------------------------------------------- unwrapping

std::vector<std::int32_t> FeetechMotorsBus::avoid_rotation_reset(const std::vector<std::int32_t>& values,
                                                                 MotorNames names, const std::string& data_name) {
    // Stamps the values with the present moment, so call it right after the read: a delay adds to
    // the elapsed time and widens the reach that unwrapped allows within a turn.
    return avoid_rotation_reset(values, std::move(names), data_name, std::chrono::steady_clock::now());
}

std::vector<std::int32_t> FeetechMotorsBus::avoid_rotation_reset(const std::vector<std::int32_t>& values,
                                                                 MotorNames names, const std::string& data_name,
                                                                 std::chrono::steady_clock::time_point read_at) {
    const auto motor_list = resolve_names(names);
    require_values(values.size(), motor_list.size());
    auto& previous = tracked[data_name];
    // There is one slot per motor of the whole bus, not per name asked for, so a read of some
    // motors leaves the history of the others intact.
    if (previous.empty()) previous.assign(motor_map.size(), std::nullopt);
    auto& previous_at = tracked_at[data_name];
    if (previous_at.size() != motor_map.size()) previous_at.assign(motor_map.size(), read_at);
    std::vector<std::int32_t> result = values;
    for (std::size_t i = 0; i < motor_list.size(); ++i) {
        std::size_t place = 0;
        while (place < motor_map.size() && motor_map[place].first != motor_list[i]) ++place;
        // Motors handled before an unknown name already have their new history stored when this
        // throws.
        if (place == motor_map.size()) throw LookupError(fmt::format("'{}'", motor_list[i]));
        std::int64_t v = result[i];
        // The first reading of a motor has nothing to compare with and is taken as it is; it fixes
        // the turn from which later ones are counted.
        if (previous[place]) v = unwrapped(*previous[place], v, read_at - previous_at[place]);
        // The unwrapped value is stored, not the raw reading, so the turn carries over: 4090, 5,
        // 20 becomes 4090, 4101, 4116. Keeping the raw 5 would make the third value 20.
        previous[place] = static_cast<std::int32_t>(v);
        previous_at[place] = read_at;
        result[i] = static_cast<std::int32_t>(v);
    }
    return result;
}

}  // namespace velkor
