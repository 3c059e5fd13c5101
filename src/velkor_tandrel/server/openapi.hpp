#pragma once
// The OpenAPI 3.1 document of the API, made from the route table itself: each route's path,
// method, request model, path parameters and refusals. The request schemas come from the
// same `RequestModel` objects that validation checks bodies against, so the document cannot
// fall behind the routes. Plain functions, no I/O: callable from any thread.
#include "velkor_tandrel/server/http_types.hpp"

#include <string>

namespace velkor::server {

struct ApiDescription {
    std::string title;
    std::string version;
    std::string description;
};

Json openapi_document(const Router& router, const ApiDescription& description);

// The JSON Schema of one field as validation accepts it: an integer also as its decimal
// text, a number also as its text, a boolean also as 0 or 1, an optional field also null.
Json field_schema(const Field& field);

// The schema of a request model: an object with the model's fields; other keys are ignored.
Json model_schema(const RequestModel& model);

}  // namespace velkor::server
