#include "velkor_tandrel/robot/calibration/calibration_scale.hpp"

#include "velkor_tandrel/robot/joint_limits.hpp"

#include <algorithm>
#include <cmath>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;

// One end moved by whole turns; an end that stays where it was keeps its form (an integer
// stays one).
Json shifted(const Json& end, double turns) {
    return turns == 0.0 ? end : Json(end.get<double>() + 360.0 * turns);
}

// The range [min, max] of a file written before the scale was named, on the scale. Ends in
// order were read as one run of readings: both move by the same whole turns, so a range
// across the seam stays one (a full turn or more is no range: the joint counts as not
// recorded). Ends out of order may have been read a turn apart (the bus turned a reading
// past 270° a turn lower between them): each folds into one turn on its own.
void range_on_scale_from_before(Json& min, Json& max) {
    const double a = min.get<double>(), b = max.get<double>();
    if (a > b) {
        min = shifted(min, (fold_into_turn(a) - a) / 360.0);
        max = shifted(max, (fold_into_turn(b) - b) / 360.0);
    } else if (b - a >= 360.0) {
        min = -180;
        max = 180;
    } else {
        const double turns = (fold_into_turn(a) - a) / 360.0;
        min = shifted(min, turns);
        max = shifted(max, turns);
    }
}

bool all_numbers(const Json& list) {
    return std::all_of(list.begin(), list.end(), [](const Json& item) { return item.is_number(); });
}

// The home pose was stored in the angles the follower read then; each joint's goes into the
// turn of its recorded range, where the arm now reads that position, when it lies inside it.
void home_pose_into_range_turns(Json& data) {
    const auto pose = data.find("home_pose");
    if (pose == data.end() || !pose->is_object()) return;
    const auto joints = pose->find("joints");
    if (joints == pose->end() || !joints->is_array()) return;
    const Json& ranges = data["joint_ranges"];
    for (std::size_t i = 0; i < joints->size() && i < ranges["min"].size() && i < ranges["max"].size(); ++i) {
        const Json& a = ranges["min"][i];
        const Json& b = ranges["max"][i];
        if (!(*joints)[i].is_number() || !a.is_number() || !b.is_number()) continue;
        const double low = std::min(a.get<double>(), b.get<double>());
        const double high = std::max(a.get<double>(), b.get<double>());
        if (unrecorded_limits(low, high)) continue;
        const double home = (*joints)[i].get<double>();
        const double moved = in_turn_of_limits(home, low, high);
        if (moved != home && moved >= low && moved <= high) (*joints)[i] = moved;
    }
}

}  // namespace

double fold_into_turn(double degrees) {
    const double folded = degrees - 360.0 * std::floor(degrees / 360.0);
    return folded >= 360.0 ? 0.0 : folded;  // -1e-17 folds to 360 in floating point
}

double servo_degrees_of_steps(double steps) { return steps * 360.0 / SERVO_STEPS_PER_TURN; }

std::int64_t servo_steps_of_degrees(double degrees) {
    return static_cast<std::int64_t>(std::llround(degrees * SERVO_STEPS_PER_TURN / 360.0));
}

std::array<double, 2> range_on_scale(double a, double b) {
    const double shift = fold_into_turn(std::min(a, b)) - std::min(a, b);
    return {a + shift, b + shift};
}

bool joint_ranges_name_their_scale(const Json& data) {
    if (!data.is_object()) return false;
    const auto ranges = data.find("joint_ranges");
    return ranges != data.end() && ranges->is_object() && ranges->value("scale", Json()) == JOINT_RANGE_SCALE;
}

Json with_joint_ranges_on_scale(Json data) {
    if (!data.is_object() || joint_ranges_name_their_scale(data)) return data;
    const auto found = data.find("joint_ranges");
    if (found == data.end() || !found->is_object()) return data;
    Json& ranges = *found;
    const auto min_list = ranges.find("min");
    const auto max_list = ranges.find("max");
    // Ranges that are not lists of numbers stay as they are: the reader says what is wrong.
    if (min_list == ranges.end() || max_list == ranges.end() || !min_list->is_array() || !max_list->is_array() ||
        !all_numbers(*min_list) || !all_numbers(*max_list))
        return data;
    Json& mins = *min_list;
    Json& maxs = *max_list;
    Json middles = Json::array();
    for (std::size_t i = 0; i < mins.size() && i < maxs.size(); ++i) {
        if (unrecorded_limits(mins[i].get<double>(), maxs[i].get<double>())) {
            middles.push_back(0.0);
            continue;
        }
        range_on_scale_from_before(mins[i], maxs[i]);
        const double a = mins[i].get<double>(), b = maxs[i].get<double>();
        middles.push_back(unrecorded_limits(a, b) ? 0.0 : (a + b) / 2);
    }
    // The scale first, so that a reader sees it before the numbers.
    Json converted = Json::object();
    converted["scale"] = JOINT_RANGE_SCALE;
    for (const auto& [key, value] : ranges.items()) {
        if (key != "scale") converted[key] = value;
    }
    if (middles.size() == mins.size()) converted["middle"] = middles;
    ranges = converted;
    home_pose_into_range_turns(data);
    return data;
}

}  // namespace velkor
