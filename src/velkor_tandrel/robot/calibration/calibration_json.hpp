#pragma once
// Small conversions between the manager's fields and JSON values, shared by its parts.
// Thread: pure functions; any thread.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/calibration/calibration_arm.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

template <std::size_t N>
nlohmann::ordered_json to_json(const std::array<std::optional<double>, N>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values) out.push_back(value ? nlohmann::ordered_json(*value) : nullptr);
    return out;
}

// Ends in servo steps as degrees of the servo's turn, null where absent.
template <std::size_t N>
nlohmann::ordered_json servo_degrees_json(const std::array<std::optional<std::int64_t>, N>& steps) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& step : steps) {
        out.push_back(step ? nlohmann::ordered_json(static_cast<double>(*step) * 360.0 / 4096.0) : nullptr);
    }
    return out;
}

// Booleans are not numbers here, whatever JSON readers in other languages make of them.
inline void require_number(const nlohmann::ordered_json& value, const std::string& what) {
    if (!value.is_number()) throw TypeError(what + " is not a number: " + py_repr(value));
}

inline std::vector<double> numbers_of(const nlohmann::ordered_json& list, const std::string& what) {
    if (!list.is_array()) throw TypeError(what + " is not a list: " + py_repr(list));
    std::vector<double> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        require_number(list[i], what + "[" + std::to_string(i) + "]");
        out.push_back(list[i].get<double>());
    }
    return out;
}

// The six "joint_positions" of a robot state record; 0.0 where the record has none.
inline std::array<double, 6> positions_of(const nlohmann::ordered_json& state) {
    std::array<double, 6> positions{};
    const auto found = state.find("joint_positions");
    if (found == state.end() || !found->is_array()) return positions;
    for (std::size_t i = 0; i < positions.size() && i < found->size(); ++i) {
        if ((*found)[i].is_number()) positions[i] = (*found)[i].get<double>();
    }
    return positions;
}

// [smaller, larger] of two numbers, each kept as it is (an integer stays an integer, so
// messages show -180 where the file has -180); on a tie the first comes first.
inline nlohmann::ordered_json ordered_pair(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return nlohmann::ordered_json::array({y < x ? b : a, y > x ? b : a});
}

inline CalibrationLimits limits_of(const std::vector<nlohmann::ordered_json>& pairs) {
    CalibrationLimits limits;
    for (const auto& pair : pairs) limits.push_back({LimitDegrees::from_json(pair[0]), LimitDegrees::from_json(pair[1])});
    return limits;
}

}  // namespace velkor
