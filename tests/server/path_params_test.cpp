/*
 * Checks how the dispatcher matches path templates, converts their segments and answers paths that
 * do not fit. The handlers store either the path parameters or the text "fixed" in seen_, which
 * tells a test which route ran; a null value means that none did.
 */
#include "velkor_tandrel/server/http_dispatch.hpp"

#include <gtest/gtest.h>

namespace velkor::server {
namespace {

class PathParameters : public testing::Test {
protected:
    void SetUp() override {
        router_.get("/api/servos/{id}/registers",
                    [this](const Request& request) {
                        seen_ = request.path_params;
                        return Response::json(Json{{"ok", true}});
                    },
                    {"registers", {Field{"id", FieldType::Integer, true}}, {404}});
        // This is registered after the template that also matches the path. If the first match
        // won, "all" would be tried as an integer id and this handler would not run.
        router_.get("/api/servos/all/registers", [this](const Request&) {
            seen_ = "fixed";
            return Response::json(Json{{"ok", true}});
        });
        router_.get("/api/files/{name}", [this](const Request& request) {
            seen_ = request.path_params;
            return Response::json(Json{{"ok", true}});
        });
    }

    Dispatch send(std::string method, std::string target) {
        IncomingRequest request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.host = "127.0.0.1:8000";
        HttpDispatcher dispatcher(options_, router_, /*loopback_only=*/true);
        return dispatcher.dispatch(request);
    }

    ServerOptions options_;
    Router router_;
    Json seen_;
};

TEST_F(PathParameters, TypedSegmentReachesTheHandlerConverted) {
    EXPECT_EQ(send("GET", "/api/servos/3/registers").answer.status, 200);
    // The expected value is the number 3, not the string "3", so the comparison also proves the
    // conversion.
    EXPECT_EQ(seen_, (Json{{"id", 3}}));
    // The query is cut off before matching, and a parameter without a declared type arrives as a
    // string.
    send("GET", "/api/files/calibration.json?x=1");
    EXPECT_EQ(seen_, (Json{{"name", "calibration.json"}}));
}

TEST_F(PathParameters, FixedPathWinsOverATemplate) {
    send("GET", "/api/servos/all/registers");
    EXPECT_EQ(seen_, "fixed");
}

TEST_F(PathParameters, SegmentOfTheWrongTypeIsAValidationFailureInThePath) {
    Dispatch result = send("GET", "/api/servos/three/registers");
    EXPECT_EQ(result.answer.status, 422);
    const Json detail = Json::parse(result.answer.body)["detail"];
    // The location names the part of the request first and the parameter second, which sets it
    // apart from an error in the body.
    EXPECT_EQ(detail[0]["loc"], (Json{"path", "id"}));
    EXPECT_EQ(detail[0]["type"], "int_parsing");
    EXPECT_TRUE(seen_.is_null());
}

TEST_F(PathParameters, PathsThatDoNotFillTheTemplateAreNotFound) {
    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"GET", "/api/servos//registers", 404},     // an empty segment fills nothing
        {"GET", "/api/servos/3/registers/", 404},   // one segment too many
        {"GET", "/api/servos/3", 404},
        {"GET", "/api/servos/3/registers/x", 404},
        {"POST", "/api/servos/3/registers", 405},   // the path exists, the method does not
    };
    for (const Case& c : cases) {
        EXPECT_EQ(send(c.method, c.target).answer.status, c.status) << c.method << " " << c.target;
    }
    // Nothing resets seen_ inside the loop, so one check at the end covers all the cases.
    EXPECT_TRUE(seen_.is_null());
}

}  // namespace
}  // namespace velkor::server
