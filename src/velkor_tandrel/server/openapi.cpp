#include "velkor_tandrel/server/openapi.hpp"

#include <algorithm>
#include <cctype>
#include <set>

namespace velkor::server {
namespace {

// The texts validation takes for integers and numbers (see validation.cpp).
constexpr const char* kIntegerText = "^[+-]?[0-9]{1,19}$";
constexpr const char* kNumberText = "^[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?$";

Json one_of_types(Json native, Json text) { return Json{{"anyOf", Json::array({std::move(native), std::move(text)})}}; }

Json integer_schema() {
    return one_of_types(Json{{"type", "integer"}}, Json{{"type", "string"}, {"pattern", kIntegerText}});
}

Json number_schema() {
    return one_of_types(Json{{"type", "number"}}, Json{{"type", "string"}, {"pattern", kNumberText}});
}

Json boolean_schema() {
    return one_of_types(Json{{"type", "boolean"}}, Json{{"type", "integer"}, {"enum", Json::array({0, 1})}});
}

Json list_of(Json element) { return Json{{"type", "array"}, {"items", std::move(element)}}; }

Json value_schema(FieldType type) {
    switch (type) {
        case FieldType::Integer: return integer_schema();
        case FieldType::Number: return number_schema();
        case FieldType::String: return Json{{"type", "string"}};
        case FieldType::Boolean: return boolean_schema();
        case FieldType::StringList: return list_of(Json{{"type", "string"}});
        case FieldType::IntegerList: return list_of(integer_schema());
        case FieldType::NumberList: return list_of(number_schema());
    }
    return Json::object();
}

Json detail_answer(const std::string& description) {
    return Json{{"description", description},
                {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPError"}}}}}}}};
}

Json error_schemas() {
    Json schemas = Json::object();
    schemas["HTTPError"] = Json{{"type", "object"},
                                {"properties", {{"detail", {{"type", "string"}}}}},
                                {"required", Json::array({"detail"})}};
    schemas["ValidationError"] = Json{
        {"type", "object"},
        {"properties",
         {{"type", {{"type", "string"}}},
          {"loc", list_of(Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}})},
          {"msg", {{"type", "string"}}},
          {"input", Json::object()}}},
        {"required", Json::array({"type", "loc", "msg", "input"})}};
    schemas["HTTPValidationError"] = Json{
        {"type", "object"},
        {"properties", {{"detail", list_of(Json{{"$ref", "#/components/schemas/ValidationError"}})}}},
        {"required", Json::array({"detail"})}};
    return schemas;
}

std::string status_description(int status) {
    switch (status) {
        case 400: return "Refused in the present state";
        case 403: return "Forbidden: another site's page or host name, or a write the route does not allow";
        case 404: return "Not found";
        case 409: return "Refused while another operation runs";
        case 413: return "Request body too large";
        case 415: return "Content-Type is not application/json";
        case 500: return "The operation failed";
        case 502: return "The servo did not answer";
        default: return "Refused";
    }
}

Json success_answer(const RouteInfo& info) {
    const bool json = info.answer_media_type == "application/json";
    Json schema = json ? Json{{"type", "object"}} : Json{{"type", "string"}, {"contentMediaType", info.answer_media_type}};
    return Json{{"description", "Successful answer"}, {"content", {{info.answer_media_type, {{"schema", schema}}}}}};
}

Json responses_of(const Route& route) {
    Json responses = Json::object();
    responses["200"] = success_answer(route.info);
    // Every route: 403 for another site's page (Origin) or another host name (Host).
    std::set<int> refusals{400, 403, 500};
    refusals.insert(route.info.refusal_statuses.begin(), route.info.refusal_statuses.end());
    const bool validated = route.model || !route.path_model.fields.empty();
    if (route.model) refusals.insert({413, 415});
    for (int status : refusals) responses[std::to_string(status)] = detail_answer(status_description(status));
    if (validated) {
        responses["422"] = Json{
            {"description", "Validation error"},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
    }
    return responses;
}

Json parameters_of(const Route& route) {
    Json parameters = Json::array();
    for (const Field& field : route.path_model.fields) {
        parameters.push_back(Json{{"name", field.name}, {"in", "path"}, {"required", true}, {"schema", value_schema(field.type)}});
    }
    return parameters;
}

// "/api/servos/{id}/registers" -> "servos_id_registers".
std::string operation_name(const Route& route) {
    std::string name;
    for (char c : std::string_view(route.path).substr(std::min<std::size_t>(route.path.size(), 5))) {
        const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (word) name += c;
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    std::string method = route.method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return method + "_" + name;
}

// The path's first segment after "/api": "calibration", "setup", ...
std::string tag_of(const std::string& path) {
    std::string_view rest = std::string_view(path).substr(std::min<std::size_t>(path.size(), 5));
    return std::string(rest.substr(0, rest.find('/')));
}

Json operation_of(const Route& route, Json& schemas) {
    Json operation = Json::object();
    operation["operationId"] = operation_name(route);
    operation["summary"] = route.info.summary.empty() ? route.method + " " + route.path : route.info.summary;
    operation["tags"] = Json::array({tag_of(route.path)});
    if (!route.path_model.fields.empty()) operation["parameters"] = parameters_of(route);
    if (route.model) {
        schemas[route.model->name] = model_schema(*route.model);
        operation["requestBody"] = Json{
            {"required", true},
            {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + route.model->name}}}}}}}};
    }
    operation["responses"] = responses_of(route);
    return operation;
}

}  // namespace

Json field_schema(const Field& field) {
    Json schema = value_schema(field.type);
    if (field.required) return schema;
    Json optional{{"anyOf", Json::array({schema, Json{{"type", "null"}}})}};
    if (!field.default_value.is_null()) optional["default"] = field.default_value;
    return optional;
}

Json model_schema(const RequestModel& model) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const Field& field : model.fields) {
        properties[field.name] = field_schema(field);
        if (field.required) required.push_back(field.name);
    }
    Json schema{{"title", model.name}, {"type", "object"}, {"properties", properties}};
    if (!required.empty()) schema["required"] = required;
    return schema;
}

Json openapi_document(const Router& router, const ApiDescription& description) {
    Json schemas = error_schemas();
    Json paths = Json::object();
    for (const Route& route : router.routes()) {
        std::string method = route.method;
        std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        paths[route.path][method] = operation_of(route, schemas);
    }
    Json info{{"title", description.title}, {"version", description.version}};
    if (!description.description.empty()) info["description"] = description.description;
    return Json{{"openapi", "3.1.0"}, {"info", info}, {"paths", paths}, {"components", {{"schemas", schemas}}}};
}

}  // namespace velkor::server
