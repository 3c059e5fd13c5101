#pragma once
// The text forms that messages embed values in: True/False, reals in their shortest
// round-trip form with ".0" kept, lists in bracket form and records in brace form, as the
// users of the original tools know them from their console.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

using Json = nlohmann::ordered_json;

std::string py_bool(bool value);                   // "True" / "False"
std::string py_float(double value);                // 180.0, 92.109375, 1e-05, inf, nan
std::string py_float32(float value);               // shortest text that reads back to the float
std::string py_str(std::string_view text);         // 'text' with quotes escaped
std::string py_repr(const Json& value);            // [1, 2.0, 'a'], {'k': True}, None
std::string py_list(const std::vector<double>& values);                // [1.0, 2.5]
std::string py_list(const std::vector<std::vector<double>>& values);   // [[-180.0, 180.0], ...]
std::string py_list(const std::vector<std::string>& values);           // ['a', 'b']
std::string fixed2(double value);                  // "{:.2f}"

}  // namespace velkor
