/*
 * Checks the OpenAPI document that is generated from a router's routes and request models.
 * sample_router supplies a plain route, one with a validated body, one with a typed path parameter
 * and one whose answer is not JSON. Most cases build the document directly; the last one fetches
 * it through HttpDispatcher.
 */
#include "velkor_tandrel/server/openapi.hpp"

#include "velkor_tandrel/server/http_dispatch.hpp"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

Response ok(const Request&) { return Response::json(Json{{"ok", true}}); }

// Two required fields and one optional field with a default let the tests tell the three schema
// parts apart: required, default and the null alternative.
const RequestModel kMove{"JointMoveRequest",
                         {Field{"joint_index", FieldType::Integer, true}, Field{"delta_deg", FieldType::Number, true},
                          Field{"note", FieldType::String, false, "none"}}};

Router sample_router() {
    Router router;
    router.get("/api/health", ok);
    router.post("/api/joint/move", kMove, ok, {.summary = "Moves one joint"});
    // The integer type of id means that a segment can fail conversion, so 422 appears among the
    // responses beside the 404 listed here.
    router.get("/api/servos/{id}/registers", ok, {"Registers", {Field{"id", FieldType::Integer, true}}, {404}});
    router.get("/api/support/bundle", ok, {"Bundle", {}, {}, "application/zip"});
    return router;
}

TEST(OpenApi, EveryRouteOfTheRouterIsInTheDocument) {
    const Router router = sample_router();
    const Json document = openapi_document(router, {"Velkor Tandrel", "1.2.3", ""});
    EXPECT_EQ(document["openapi"], "3.1.0");
    EXPECT_EQ(document["info"]["version"], "1.2.3");
    std::size_t operations = 0;
    // A path can carry several methods, so the methods are summed over all paths. An equal count
    // means that no route is lost and none is added, not even one for the document itself.
    for (const auto& [path, methods] : document["paths"].items()) operations += methods.size();
    EXPECT_EQ(operations, router.routes().size());
    EXPECT_TRUE(document["paths"]["/api/health"].contains("get"));
    EXPECT_EQ(document["paths"]["/api/joint/move"]["post"]["summary"], "Moves one joint");
}

TEST(OpenApi, RequestBodyIsTheValidationModel) {
    const Json document = openapi_document(sample_router(), {"t", "v", ""});
    const Json& operation = document["paths"]["/api/joint/move"]["post"];
    EXPECT_EQ(operation["requestBody"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/JointMoveRequest");
    const Json& schema = document["components"]["schemas"]["JointMoveRequest"];
    EXPECT_EQ(schema["required"], (Json{"joint_index", "delta_deg"}));
    EXPECT_EQ(schema["properties"]["note"]["default"], "none");
    // An optional field accepts null beside its own type. The doubled braces build an object here,
    // whereas the list of two plain strings above builds an array.
    EXPECT_EQ(schema["properties"]["note"]["anyOf"][1], (Json{{"type", "null"}}));
    for (const char* status : {"400", "413", "415", "422", "500"}) EXPECT_TRUE(operation["responses"].contains(status)) << status;
    EXPECT_EQ(operation["responses"]["422"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/HTTPValidationError");
}

TEST(OpenApi, PathParametersRefusalsAndMediaTypesAreDescribed) {
    const Json document = openapi_document(sample_router(), {"t", "v", ""});
    const Json& registers = document["paths"]["/api/servos/{id}/registers"]["get"];
    EXPECT_EQ(registers["parameters"][0]["name"], "id");
    EXPECT_EQ(registers["parameters"][0]["in"], "path");
    EXPECT_TRUE(registers["parameters"][0]["required"]);
    EXPECT_TRUE(registers["responses"].contains("404"));
    EXPECT_TRUE(registers["responses"].contains("422"));
    EXPECT_FALSE(registers.contains("requestBody"));
    EXPECT_TRUE(document["paths"]["/api/support/bundle"]["get"]["responses"]["200"]["content"].contains("application/zip"));
    // This route has neither parameters nor a body, so there is nothing to validate and no 422 to
    // describe.
    EXPECT_FALSE(document["paths"]["/api/health"]["get"]["responses"].contains("422"));
}

TEST(OpenApi, ServedAtItsOwnPathFromTheDispatcher) {
    ServerOptions options;
    options.api_description = {"Velkor Tandrel", "9.9.9", ""};
    const Router router = sample_router();
    IncomingRequest request;
    request.method = "GET";
    request.target = "/openapi.json";
    request.host = "127.0.0.1:8000";
    const Dispatch result = HttpDispatcher(options, router, true).dispatch(request);
    ASSERT_EQ(result.answer.status, 200);
    EXPECT_EQ(Json::parse(result.answer.body)["info"]["version"], "9.9.9");
    request.method = "POST";
    // The router has no route for this path; the dispatcher answers it itself and knows it as GET
    // only, hence 405 and not 404.
    EXPECT_EQ(HttpDispatcher(options, router, true).dispatch(request).answer.status, 405);
}

}  // namespace
}  // namespace velkor::server
