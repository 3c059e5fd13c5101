#include "velkor_tandrel/common/text.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace velkor {
namespace {

// Writes shortest round-trip digits the way Python's repr does: positional notation for
// exponents from -4 to 15, scientific ("1e-05", "1e+16") outside that range.
template <typename Real>
std::string shortest(Real value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, end);  // e.g. "-9.2109375e+01"
    const auto e_pos = sci.find('e');
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string mantissa = sci.substr(0, e_pos);
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out = "0." + std::string(-exponent - 1, '0') + digits;
        } else if (static_cast<int>(digits.size()) <= exponent + 1) {
            out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    return negative ? "-" + out : out;
}

}  // namespace

std::string py_bool(bool value) { return value ? "True" : "False"; }
std::string py_float(double value) { return shortest(value); }
std::string py_float32(float value) { return shortest(value); }

std::string py_str(std::string_view text) {
    // Python picks double quotes when the text has a single quote and no double quote.
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\' || c == quote) out += '\\';
        if (c == '\n') { out += "\\n"; continue; }
        out += c;
    }
    out += quote;
    return out;
}

std::string py_repr(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return py_bool(value.get<bool>());
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return py_float(value.get<double>());
    case Json::value_t::string: return py_str(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + py_repr(value[i]);
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += (first ? "" : ", ") + py_str(key) + ": " + py_repr(item);
            first = false;
        }
        return out + "}";
    }
    default: return value.dump();
    }
}

std::string py_list(const std::vector<double>& values) { return py_repr(Json(values)); }
std::string py_list(const std::vector<std::vector<double>>& values) { return py_repr(Json(values)); }
std::string py_list(const std::vector<std::string>& values) { return py_repr(Json(values)); }
std::string fixed2(double value) { return fmt::format("{:.2f}", value); }

}  // namespace velkor
