#pragma once
// Software limits of the joints, in degrees. A limit keeps the form it was given in: one read
// from a calibration file as the integer -180 is shown as -180 in the state and in log lines,
// one given as a real as -180.0.
// Thread: plain values; any thread.
#include <nlohmann/json.hpp>

#include <array>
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

}  // namespace velkor
