#pragma once
// The one degree scale of the joint ranges in both arms' calibration files (the follower's
// "calibration.json" and the leader's "leader.json"): degrees of the servo's own turn,
// step × 360 / 4096, so step 0 is 0° and step 2048 is 180°. The file says so under
// "joint_ranges" → "scale". A recorded range keeps its ends as recorded (a reversed range
// maps a mirrored joint); its smaller end lies in 0..360 and the other less than a turn
// away, so a range across the servo's 0/4095 seam runs past 360 rather than jumping.
// A joint never recorded keeps the ends -180 and 180.
//
// Files written before the scale was named hold each end either on this scale (the
// leader's) or a whole turn off (the follower's readings, which its bus turns a turn lower
// past 270°). Reading such a file moves the ends by whole turns: ends in order (min below
// max) together, as one run of readings, so a range across the seam stays one and one of a
// full turn or more counts as not recorded; ends out of order each into 0..360 on its own,
// since a turn may lie between them (the range between them then does not cross the seam).
// Thread: pure functions; any thread.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace velkor {

inline constexpr const char* JOINT_RANGE_SCALE = "servo_degrees";
inline constexpr double SERVO_STEPS_PER_TURN = 4096.0;
inline constexpr double UNRECORDED_RANGE_MIN = -180.0;
inline constexpr double UNRECORDED_RANGE_MAX = 180.0;

// `degrees` moved by whole turns into [0, 360).
double fold_into_turn(double degrees);
// Degrees of the servo scale for a step count (any turn) and back to the nearest step.
double servo_degrees_of_steps(double steps);
std::int64_t servo_steps_of_degrees(double degrees);
// A recorded range [a, b] (a as the first end recorded) on the scale: the smaller end
// folded into [0, 360), the other end the same distance away.
std::array<double, 2> range_on_scale(double a, double b);

// Whether `data`'s "joint_ranges" say which scale they are on.
bool joint_ranges_name_their_scale(const nlohmann::ordered_json& data);
// `data` with its "joint_ranges" on the scale: a file from before the scale was named is
// converted (ends folded, middles worked out again, each home pose angle moved into the
// turn of its joint's range) and the scale named; data already on it, or without joint
// ranges of numbers, comes back unchanged.
nlohmann::ordered_json with_joint_ranges_on_scale(nlohmann::ordered_json data);

}  // namespace velkor
