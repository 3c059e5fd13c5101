#pragma once
// Request-body validation against a `RequestModel`: plain functions, no I/O, callable from
// any thread. Failures come back in the field-level form
// {"type": ..., "loc": ["body", field], "msg": ..., "input": ...}, one entry per failure.
#include "velkor_tandrel/server/http_types.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkor::server {

// JSON nested deeper than this is refused as malformed, so no parser or destructor recursion
// can exhaust the stack.
inline constexpr std::size_t max_json_depth = 64;

struct BodyValidation {
    std::optional<Json> body;  // the model's fields, every field present; set on success
    Json errors = Json::array();
};

// `text` is the raw request body; empty means the request carried no body.
BodyValidation validate_body(const RequestModel& model, std::string_view text);

// Checks one already parsed value against a model (the part after JSON parsing).
// `location` heads each failure's "loc": "body", or "path" for path parameters.
BodyValidation validate_json(const RequestModel& model, const Json& value, std::string_view location = "body");

// Parses JSON text, refusing malformed text and nesting beyond `max_json_depth`.
std::optional<Json> parse_json_bounded(std::string_view text);

// The 422 answer for a failed validation: {"detail": errors}.
Response validation_failure(const Json& errors);

}  // namespace velkor::server
