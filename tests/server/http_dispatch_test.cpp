/*
 * Drives HttpDispatcher with hand-built requests against a temporary directory tree and a small
 * set of routes. Each send builds a new dispatcher over the same options and router, so what lasts
 * from one send to the next is the files on disk and the values that handlers record in the
 * fixture. A seen_body_ that is still null shows that a request was turned away before its
 * handler. The cases cover the host and origin checks, body validation, routing, error answers,
 * pages and static files, and the hand-off to Engine.IO or a worker pool.
 */
#include "velkor_tandrel/server/http_dispatch.hpp"

#include "velkor_tandrel/common/errors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace velkor::server {
namespace {

namespace fs = std::filesystem;

// Some handlers capture this to record what they received. GoogleTest creates a new fixture object
// for each test, so the records start out empty every time.
class Dispatcher : public testing::Test {
protected:
    void SetUp() override {
        // The random number keeps test processes that run at the same time from sharing a
        // directory, which TearDown of one would delete under the other.
        base_ = fs::temp_directory_path() / ("velkor-dispatch-" + std::to_string(std::random_device{}()));
        fs::create_directories(base_ / "static");
        // This directory stays empty, so the page has to come from the fallback until a test
        // writes its own index.html here.
        fs::create_directories(base_ / "templates");
        fs::create_directories(base_ / "fallback");
        std::ofstream(base_ / "static" / "app.mjs") << "export {}";
        std::ofstream(base_ / "fallback" / "index.html") << "fallback page";
        options_.static_dir = base_ / "static";
        options_.templates_dir = base_ / "templates";
        options_.fallback_templates_dir = base_ / "fallback";
        options_.allowed_origins = {"http://dev.example:3000"};
        router_.get("/api/health", [](const Request&) { return Response::json(Json{{"ok", true}}); });
        // Neither field is marked as required, so an empty object passes validation and the
        // handler still runs.
        router_.post("/api/connect",
                     RequestModel{"ConnectRequest", {Field{"port", FieldType::String}, Field{"baudrate", FieldType::Integer}}},
                     [this](const Request& request) {
                         seen_body_ = request.body;
                         return Response::json(Json{{"ok", true}});
                     });
        router_.post("/api/refuse", [](const Request&) -> Response {
            // guarded turns an exception into a JSON answer with a detail text. HttpError keeps
            // its own status, 400 here, while the OSError in the next route becomes a 500.
            return guarded([]() -> Response { throw HttpError(400, "Robot not connected"); });
        });
        router_.post("/api/guarded", [](const Request&) -> Response {
            return guarded([]() -> Response { throw OSError("bus went away"); });
        });
        // Without guarded the exception leaves the handler, and the dispatcher has to turn it into
        // an answer itself: a 500 in plain text instead of JSON.
        router_.get("/api/unguarded", [](const Request&) -> Response { throw OSError("scan failed"); });
        router_.get("/api/items/{id}/file", [](const Request& request) {
            return Response::download("application/zip", "bytes of " + request.path_params["id"].get<std::string>(), "a.zip");
        });
        router_.del("/api/items/{id}", [this](const Request& request) {
            deleted_ = request.path_params["id"];
            return Response::json(Json{{"ok", true}});
        });
        router_.post("/api/slow", [](const Request&) { return Response::on_worker_pool([] { return Response::json(Json{}); }); });
    }
    void TearDown() override { fs::remove_all(base_); }

    // The defaults describe a local client that sends JSON, so a test names only what it changes.
    // An empty origin stands for a request without that header.
    Dispatch send(std::string method, std::string target, std::string body = "",
                  std::string content_type = "application/json", std::string origin = "",
                  std::string host = "127.0.0.1:8000") {
        IncomingRequest request;
        request.method = std::move(method);
        request.target = std::move(target);
        request.body = std::move(body);
        request.content_type = std::move(content_type);
        request.origin = std::move(origin);
        request.host = std::move(host);
        HttpDispatcher dispatcher(options_, router_, /*loopback_only=*/true);
        return dispatcher.dispatch(request);
    }

    fs::path base_;
    ServerOptions options_;
    Router router_;
    Json seen_body_;
    std::string deleted_;
};

TEST_F(Dispatcher, RebindingHostIsRefusedBeforeAnyHandler) {
    Dispatch result = send("POST", "/api/connect", "{}", "application/json", "", "evil.example:8000");
    EXPECT_EQ(result.answer.status, 403);
    // An empty object is valid for this route, so the null record is due to the host check and not
    // to body validation.
    EXPECT_TRUE(seen_body_.is_null());
    EXPECT_NE(result.answer.body.find("Host"), std::string::npos);
}

TEST_F(Dispatcher, ForeignOriginIsRefusedBeforeAnyHandler) {
    Dispatch result = send("POST", "/api/connect", "{}", "application/json", "http://evil.example");
    EXPECT_EQ(result.answer.status, 403);
    EXPECT_EQ(result.answer.body, R"({"detail":"Origin not allowed"})");
    EXPECT_TRUE(seen_body_.is_null());
    // The origin check applies to Socket.IO paths as well, although these go to Engine.IO and not
    // to a route.
    EXPECT_EQ(send("GET", "/socket.io/?EIO=4&transport=polling", "", "", "http://evil.example").answer.status, 403);
}

TEST_F(Dispatcher, OwnOriginPassesWithoutCorsHeaders) {
    Dispatch result = send("POST", "/api/connect", "{}", "application/json", "http://127.0.0.1:8000");
    EXPECT_EQ(result.answer.status, 200);
    // The origin equals the scheme plus the Host value, so a browser needs no CORS permission to
    // read the answer.
    EXPECT_TRUE(result.cors_headers.empty());
}

TEST_F(Dispatcher, ListedOriginGetsCorsWithCredentialsAndPreflight) {
    Dispatch result = send("GET", "/api/health", "", "", "http://dev.example:3000");
    EXPECT_EQ(result.answer.status, 200);
    // The headers are read by position, so the origin has to stay first and the "true" value
    // second. The exact origin is sent back because browsers reject a wildcard when credentials
    // are involved.
    EXPECT_EQ(result.cors_headers.at(0), (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "http://dev.example:3000"}));
    EXPECT_EQ(result.cors_headers.at(1).second, "true");

    // A preflight is the OPTIONS request in which a browser asks whether a method and its headers
    // are permitted. It is answered with 204 although the router has no OPTIONS route.
    IncomingRequest preflight;
    preflight.method = "OPTIONS";
    preflight.target = "/api/connect";
    preflight.host = "127.0.0.1:8000";
    preflight.origin = "http://dev.example:3000";
    preflight.access_control_request_method = "POST";
    preflight.access_control_request_headers = "content-type, x-custom";
    Dispatch answer = HttpDispatcher(options_, router_, true).dispatch(preflight);
    EXPECT_EQ(answer.answer.status, 204);
    bool echoed_headers = false;
    for (const auto& [name, value] : answer.answer.headers) echoed_headers |= name == "Access-Control-Allow-Headers" && value == "content-type, x-custom";
    EXPECT_TRUE(echoed_headers);
    EXPECT_FALSE(answer.cors_headers.empty());
}

TEST_F(Dispatcher, ModelRoutesValidateBeforeTheHandler) {
    // An empty body is not the same as an empty object and fails with 422, as does 1.5 for an
    // integer field. The content type is judged separately: "{}" would be valid, but text/plain
    // gives 415.
    EXPECT_EQ(send("POST", "/api/connect", "").answer.status, 422);
    EXPECT_EQ(send("POST", "/api/connect", R"({"baudrate": 1.5})").answer.status, 422);
    EXPECT_EQ(send("POST", "/api/connect", "{}", "text/plain").answer.status, 415);
    EXPECT_TRUE(seen_body_.is_null());
    // The charset parameter does not disturb the content type check. The handler receives exactly
    // the declared fields in their declared order: the unknown x is dropped and the absent
    // baudrate becomes null.
    EXPECT_EQ(send("POST", "/api/connect", R"({"port": "/dev/ttyACM0", "x": 1})", "application/json; charset=utf-8").answer.status, 200);
    EXPECT_EQ(seen_body_.dump(), R"({"port":"/dev/ttyACM0","baudrate":null})");
}

TEST_F(Dispatcher, ErrorForms) {
    EXPECT_EQ(send("POST", "/api/refuse").answer.body, R"({"detail":"Robot not connected"})");
    EXPECT_EQ(send("POST", "/api/refuse").answer.status, 400);
    OutgoingAnswer guarded_failure = send("POST", "/api/guarded").answer;
    EXPECT_EQ(guarded_failure.status, 500);
    EXPECT_EQ(guarded_failure.body, R"({"detail":"bus went away"})");
    OutgoingAnswer unguarded = send("GET", "/api/unguarded").answer;
    EXPECT_EQ(unguarded.status, 500);
    // rfind with position 0 tests for a prefix, so a charset may follow the media type.
    EXPECT_EQ(unguarded.content_type.rfind("text/plain", 0), 0u);
    // This path is registered for POST only, so GET gives 405; a path that matches no route gives
    // 404.
    EXPECT_EQ(send("GET", "/api/connect").answer.status, 405);
    EXPECT_EQ(send("GET", "/api/none").answer.status, 404);
    EXPECT_EQ(send("GET", "/elsewhere").answer.status, 404);
}

TEST_F(Dispatcher, PathSegmentsAreDecodedAndMatchOneSegmentOnly) {
    OutgoingAnswer file = send("GET", "/api/items/pick%201/file").answer;
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "bytes of pick 1");
    EXPECT_EQ(file.content_type, "application/zip");
    ASSERT_EQ(file.headers.size(), 1u);
    EXPECT_EQ(file.headers[0].second, "attachment; filename=\"a.zip\"");
    // The path is split before it is decoded. "a%2Fb" therefore stays one segment that fills {id},
    // while the plain slash in "a/b" further down makes two segments and matches no route.
    EXPECT_EQ(send("DELETE", "/api/items/a%2Fb").answer.status, 200);
    EXPECT_EQ(deleted_, "a/b");  // decoded: the handler's own name check must refuse it
    EXPECT_EQ(send("GET", "/api/items/a/b/file").answer.status, 404);
    EXPECT_EQ(send("GET", "/api/items//file").answer.status, 404);
    EXPECT_EQ(send("POST", "/api/items/x").answer.status, 405);
}

TEST_F(Dispatcher, DeferredAnswersAreHandedToThePool) {
    Dispatch result = send("POST", "/api/slow");
    EXPECT_EQ(result.kind, Dispatch::Kind::Deferred);
    // The test checks only that a callable comes back and does not run it.
    ASSERT_TRUE(result.deferred);
}

TEST_F(Dispatcher, PageFallsBackAndIsReadOnEveryRequest) {
    EXPECT_EQ(send("GET", "/").answer.body, "fallback page");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next send. From then on this page takes precedence over the fallback.
    std::ofstream(base_ / "templates" / "index.html") << "own page";
    OutgoingAnswer page = send("GET", "/").answer;
    EXPECT_EQ(page.body, "own page");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    fs::remove(base_ / "templates" / "index.html");
    fs::remove(base_ / "fallback" / "index.html");
    // With both pages gone the answer is 500, not the 404 of an unknown path.
    EXPECT_EQ(send("GET", "/").answer.status, 500);
}

TEST_F(Dispatcher, StaticFilesAndTraversal) {
    OutgoingAnswer file = send("GET", "/static/app.mjs").answer;
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.content_type, "text/javascript; charset=utf-8");
    // Both targets decode to paths that climb out of the static directory, the second one through
    // escaped slashes.
    EXPECT_EQ(send("GET", "/static/%2e%2e/templates/index.html").answer.status, 404);
    EXPECT_EQ(send("GET", "/static/..%2f..%2fetc%2fpasswd").answer.status, 404);
}

TEST_F(Dispatcher, SocketIoPathsGoToEngineIo) {
    Dispatch polling = send("GET", "/socket.io/?EIO=4&transport=polling&t=x");
    EXPECT_EQ(polling.kind, Dispatch::Kind::EngineIo);
    EXPECT_EQ(polling.query.transport, "polling");
}

}  // namespace
}  // namespace velkor::server
