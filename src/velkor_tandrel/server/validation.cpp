/*
 * Checks a JSON request body against a RequestModel and builds a new body from the model's fields,
 * converting values where a check allows it. `validate_body` takes raw text through the depth
 * check and the parser to `validate_json`, which hands present fields to `check_field` and from
 * there to the check for their type. Failures are gathered in one JSON list passed down by
 * reference, so a single pass reports the faults of all fields. `validation_failure` wraps that
 * list as a 422 response.
 */
#include "velkor_tandrel/server/validation.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace velkor::server {
namespace {

// One entry of the error list. `loc` is the path to the fault, for example ["body", "ids", 2], and
// `input` echoes the value the failure concerns.
Json failure(std::string_view type, Json loc, std::string_view msg, const Json& input) {
    Json entry;
    entry["type"] = std::string(type);
    entry["loc"] = std::move(loc);
    entry["msg"] = std::string(msg);
    entry["input"] = input;
    return entry;
}

// Counts open brackets in the raw text, before the parser builds anything. Brackets inside strings
// do not count, so the scan follows quotes and backslashes: an escaped quote does not end a
// string. Whether the kinds of bracket match is left to the parser.
bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_json_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<std::int64_t> parse_integer_text(const std::string& text) {
    // The lowest 64-bit value, -9223372036854775808, has 20 characters, so longer text is refused
    // at once, even if it is long only through leading zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (start == text.size()) return std::nullopt;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // strtoll reports overflow through errno and does not clear it, so an older ERANGE would be
    // taken for this call's.
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<double> parse_number_text(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must be used up, so "1.5x" and "1.5 " fail, while strtod itself skips leading
    // blanks. It also reads "inf" and "nan", which JSON numbers cannot express; isfinite refuses
    // them.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Each check returns the accepted value, or adds its failure to `errors` and returns null.
std::optional<Json> check_integer(const Json& value, const Json& loc, Json& errors) {
    if (value.is_number_integer()) return value;
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Whole floats pass as integers: 3.0 becomes 3, while 3.5 is refused. The bound stays
        // under 2^63, about 9.223e18, because casting a double beyond the int64 range is
        // undefined.
        bool integral = std::isfinite(number) && std::floor(number) == number &&
                        std::fabs(number) < 9.2e18;
        if (integral) return Json(static_cast<std::int64_t>(number));
        errors.push_back(failure("int_from_float", loc,
                                 "Input should be a valid integer, got a number with a fractional part",
                                 value));
        return std::nullopt;
    }
    if (value.is_string()) {
        if (auto parsed = parse_integer_text(value.get<std::string>())) return Json(*parsed);
        errors.push_back(failure("int_parsing", loc,
                                 "Input should be a valid integer, unable to parse string as an integer",
                                 value));
        return std::nullopt;
    }
    errors.push_back(failure("int_type", loc, "Input should be a valid integer", value));
    return std::nullopt;
}

std::optional<Json> check_number(const Json& value, const Json& loc, Json& errors) {
    if (value.is_number()) return value;
    if (value.is_string()) {
        if (auto parsed = parse_number_text(value.get<std::string>())) return Json(*parsed);
        errors.push_back(failure("float_parsing", loc,
                                 "Input should be a valid number, unable to parse string as a number",
                                 value));
        return std::nullopt;
    }
    errors.push_back(failure("float_type", loc, "Input should be a valid number", value));
    return std::nullopt;
}

std::optional<Json> check_string(const Json& value, const Json& loc, Json& errors) {
    if (value.is_string()) return value;
    errors.push_back(failure("string_type", loc, "Input should be a valid string", value));
    return std::nullopt;
}

// Besides true and false, takes the integers 0 and 1. The number 1.0 is held as a float and is
// refused, as are strings.
std::optional<Json> check_boolean(const Json& value, const Json& loc, Json& errors) {
    if (value.is_boolean()) return value;
    if (value.is_number_integer() && (value == 0 || value == 1)) return Json(value == 1);
    errors.push_back(failure("bool_type", loc, "Input should be a valid boolean", value));
    return std::nullopt;
}

using ElementCheck = std::optional<Json> (*)(const Json&, const Json&, Json&);

std::optional<Json> check_list(const Json& value, const Json& loc, Json& errors,
                               ElementCheck check_element) {
    if (!value.is_array()) {
        errors.push_back(failure("list_type", loc, "Input should be a valid list", value));
        return std::nullopt;
    }
    Json accepted = Json::array();
    // A bad element does not stop the loop: later ones are still checked and add errors with their
    // own index, and the list as a whole is then refused.
    bool all_valid = true;
    for (std::size_t index = 0; index < value.size(); ++index) {
        Json element_loc = loc;
        element_loc.push_back(index);
        auto element = check_element(value[index], element_loc, errors);
        if (element) accepted.push_back(std::move(*element));
        else all_valid = false;
    }
    if (!all_valid) return std::nullopt;
    return accepted;
}

std::optional<Json> check_field(const Field& field, const Json& value, std::string_view location, Json& errors) {
    Json loc = Json::array({std::string(location), field.name});
    switch (field.type) {
        case FieldType::Integer: return check_integer(value, loc, errors);
        case FieldType::Number: return check_number(value, loc, errors);
        case FieldType::String: return check_string(value, loc, errors);
        case FieldType::Boolean: return check_boolean(value, loc, errors);
        case FieldType::StringList: return check_list(value, loc, errors, check_string);
        case FieldType::IntegerList: return check_list(value, loc, errors, check_integer);
        case FieldType::NumberList: return check_list(value, loc, errors, check_number);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> parse_json_bounded(std::string_view text) {
    if (!nesting_within_limit(text)) return std::nullopt;
    // With exceptions off, broken text gives a discarded value, which must be tested for before
    // use.
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

BodyValidation validate_json(const RequestModel& model, const Json& value, std::string_view location) {
    BodyValidation result;
    if (!value.is_object()) {
        result.errors.push_back(failure(
            "model_attributes_type", Json::array({std::string(location)}),
            "Input should be a valid dictionary or object to extract fields from", value));
        return result;
    }
    Json body = Json::object();
    // Walks the model, not the input, so keys the model does not name are left out of the result
    // without an error.
    for (const Field& field : model.fields) {
        auto found = value.find(field.name);
        bool absent = found == value.end();
        if (absent && field.required) {
            result.errors.push_back(failure("missing", Json::array({std::string(location), field.name}),
                                            "Field required", value));
            continue;
        }
        // An optional field may be null: it then takes the same place as an absent one.
        if (absent || (found->is_null() && !field.required)) {
            // Absence gives the default; an explicit null gives null even when the default is
            // something else. A required field sent as null goes on to `check_field` and fails its
            // type check.
            body[field.name] = absent ? field.default_value : Json(nullptr);
            continue;
        }
        if (auto accepted = check_field(field, *found, location, result.errors)) body[field.name] = *accepted;
    }
    // One failed field withholds the whole body, including the fields that passed.
    if (result.errors.empty()) result.body = std::move(body);
    return result;
}

BodyValidation validate_body(const RequestModel& model, std::string_view text) {
    // Empty text is reported as a missing body with a null input. Text of blanks alone is not
    // empty and ends as json_invalid.
    if (text.empty()) {
        BodyValidation result;
        result.errors.push_back(failure("missing", Json::array({"body"}), "Field required", nullptr));
        return result;
    }
    auto parsed = parse_json_bounded(text);
    if (!parsed) {
        BodyValidation result;
        result.errors.push_back(failure("json_invalid", Json::array({"body"}), "JSON decode error",
                                        Json::object()));
        return result;
    }
    return validate_json(model, *parsed);
}

Response validation_failure(const Json& errors) {
    Json body;
    body["detail"] = errors;
    return Response::json(body, 422);
}

}  // namespace velkor::server
