#pragma once
// Software limits of the joints, in degrees. A limit keeps the form it was given in: one read
// from a calibration file as the integer -180 is shown as -180 in the state and in log lines,
// one given as a real as -180.0.
// Thread: plain values; any thread.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velkor {

class LimitDegrees {
public:
    // A real: shown with its decimal point.
    constexpr LimitDegrees(double degrees = 0.0) : degrees_(degrees) {}  // NOLINT(google-explicit-constructor)

    // A JSON number as it is: an integer stays an integer. The caller has checked it is a number.
    static LimitDegrees from_json(const nlohmann::ordered_json& number) {
        LimitDegrees limit(number.get<double>());
        limit.integer_ = number.is_number_integer();
        return limit;
    }

    constexpr operator double() const { return degrees_; }  // NOLINT(google-explicit-constructor)
    nlohmann::ordered_json to_json() const {
        if (integer_) return nlohmann::ordered_json(static_cast<std::int64_t>(degrees_));
        return nlohmann::ordered_json(degrees_);
    }

private:
    double degrees_;
    bool integer_ = false;
};

inline void to_json(nlohmann::ordered_json& json, const LimitDegrees& limit) { json = limit.to_json(); }

using JointLimits = std::vector<std::array<LimitDegrees, 2>>;  // [a, b] per joint, as stored

// A servo knows where its shaft stands within one turn; a joint's angle is that position in
// the turn its limits are given in. `degrees`, a servo position in any turn, moved by whole
// turns into [m - 180, m + 180), m the middle of [low, high]: so a joint whose range runs
// past 360° (across the servo's seam) reads 370° rather than 10°, and one whose range runs
// past 270° reads 300° where the bus, which shifts its readings a turn past ±270°, says -60°.
inline double in_turn_of_limits(double degrees, double low, double high) {
    const double from = (low + high) / 2 - 180.0;
    return degrees - 360.0 * std::floor((degrees - from) / 360.0);
}

// Whether [a, b] are the limits of a joint whose range was never recorded.
inline bool unrecorded_limits(double a, double b) { return a == -180.0 && b == 180.0; }

// Each of `positions` (servo positions in degrees, any turn) in the turn of its joint's
// recorded limits; a position without limits, or with the unrecorded -180..180, stays as
// the bus read it.
inline std::vector<double> in_turns_of_limits(std::vector<double> positions, const JointLimits& limits) {
    for (std::size_t i = 0; i < positions.size() && i < limits.size(); ++i) {
        const double a = limits[i][0], b = limits[i][1];
        if (unrecorded_limits(a, b)) continue;
        positions[i] = in_turn_of_limits(positions[i], a < b ? a : b, a < b ? b : a);
    }
    return positions;
}

}  // namespace velkor
