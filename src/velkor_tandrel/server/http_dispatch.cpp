/*
 * Turns one HTTP request into a Dispatch: a finished answer, or a kind with the data the caller
 * needs to go on. The Host header and the origin are checked first and CORS preflights answered,
 * and only then does the path choose between Engine.IO, pages, the API document, static files and
 * API routes. An API request must match a route and pass validation before its handler runs, and
 * exceptions from the handler become HTTP answers. CORS headers travel beside the answer, because
 * Engine.IO, stream and deferred results have no answer yet.
 */
#include "velkor_tandrel/server/http_dispatch.hpp"

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/server/openapi.hpp"
#include "velkor_tandrel/server/request_policy.hpp"
#include "velkor_tandrel/server/static_cache.hpp"
#include "velkor_tandrel/server/static_files.hpp"
#include "velkor_tandrel/server/validation.hpp"

#include <algorithm>
#include <cctype>

namespace velkor::server {
namespace {

// Copies only the plain answer fields; a stream or deferred part of the response is not carried
// over, so dispatch_api has to pick those up itself.
OutgoingAnswer from_response(const Response& response) {
    return OutgoingAnswer{response.status, response.content_type, response.body, response.headers};
}

OutgoingAnswer detail(int status, std::string_view text) {
    return from_response(Response::detail(status, text));
}

OutgoingAnswer generic_server_error() {
    return OutgoingAnswer{500, "text/plain; charset=utf-8", "Internal Server Error", {}};
}

Dispatch answer(OutgoingAnswer outgoing) {
    Dispatch result;
    result.answer = std::move(outgoing);
    return result;
}

// Matches whole path segments: "/api" and "/api/x" match the prefix "/api", but "/apiary" does
// not. The index is in range because a path that starts with the prefix without being equal to it
// is longer.
bool starts_with_segment(std::string_view path, std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

// Parameters, whitespace and letter case are ignored, so "Application/JSON; charset=utf-8" counts
// as JSON. An empty content type does not.
bool is_json_media_type(std::string_view content_type) {
    std::string media(content_type.substr(0, content_type.find(';')));
    media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }),
                media.end());
    std::transform(media.begin(), media.end(), media.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return media == "application/json";
}

// The page revalidates on every load (a 304 when unchanged); vendored libraries are kept.
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kKeep = "public, max-age=31536000, immutable";

// Echoes the one allowed origin, since browsers reject a "*" wildcard for requests with
// credentials. Vary keeps a cache from serving an answer made for one origin to another.
HeaderList cors_headers_for(const std::string& origin) {
    return {{"Access-Control-Allow-Origin", origin},
            {"Access-Control-Allow-Credentials", "true"},
            {"Vary", "Origin"}};
}

OutgoingAnswer preflight_answer(const IncomingRequest& request) {
    OutgoingAnswer result{204, "text/plain; charset=utf-8", "", {}};
    result.headers.emplace_back("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (!request.access_control_request_headers.empty()) {
        result.headers.emplace_back("Access-Control-Allow-Headers", request.access_control_request_headers);
    }
    // Browsers may reuse the preflight result for 600 seconds, that is ten minutes.
    result.headers.emplace_back("Access-Control-Max-Age", "600");
    return result;
}

}  // namespace

HttpDispatcher::HttpDispatcher(const ServerOptions& options, const Router& router, bool loopback_only)
    : options_(options), router_(router), loopback_only_(loopback_only), files_(std::make_unique<StaticFileCache>()) {}

HttpDispatcher::~HttpDispatcher() = default;

// An HttpError keeps its own status and detail for the client. Anything else thrown is logged, and
// the client sees only a generic 500 without the exception text.
OutgoingAnswer HttpDispatcher::run_handler(const std::function<Response()>& body) {
    try {
        return from_response(body());
    } catch (const HttpError& refusal) {
        return detail(refusal.status(), refusal.detail());
    } catch (const std::exception& failure) {
        logging::error(std::string("Exception in request handler: ") + failure.what());
        return generic_server_error();
    } catch (...) {
        logging::error("Exception in request handler: unknown failure");
        return generic_server_error();
    }
}

Dispatch HttpDispatcher::dispatch(const IncomingRequest& request) const {
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    bool engineio_path = starts_with_segment(path, "/socket.io");

    // A loopback-only server refuses other host names, which stops a foreign DNS name pointed at
    // this machine from reaching it through a browser. A request without a Host value passes this
    // check.
    if (loopback_only_ && !request.host.empty() && !is_loopback_host_header(request.host)) {
        return answer(detail(403, "Host header not allowed: this server only answers to localhost"));
    }
    OriginVerdict verdict = judge_origin(request.origin, request.host, options_.allowed_origins);
    if (verdict == OriginVerdict::Refused) {
        // Engine.IO paths get the refusal as a JSON code and message, the other paths in the usual
        // detail form.
        if (engineio_path) return answer(OutgoingAnswer{403, "application/json", R"({"code":4,"message":"Forbidden"})", {}});
        return answer(detail(403, "Origin not allowed"));
    }
    HeaderList cors = verdict == OriginVerdict::AllowedOrigin ? cors_headers_for(request.origin) : HeaderList{};
    // Only an OPTIONS request with both an origin and a requested method is a preflight. Other
    // OPTIONS requests go on to the path rules, where "/" for instance answers 405.
    if (request.method == "OPTIONS" && verdict != OriginVerdict::NoOrigin &&
        !request.access_control_request_method.empty()) {
        Dispatch result = answer(preflight_answer(request));
        result.cors_headers = std::move(cors);
        return result;
    }

    Dispatch result;
    if (engineio_path) {
        // Nothing is answered here: the caller gets the parsed query and serves the polling
        // request or WebSocket upgrade itself.
        result.kind = request.websocket_upgrade ? Dispatch::Kind::WebSocket : Dispatch::Kind::EngineIo;
        result.query = parse_eio_query(query);
    } else if (path == "/") {
        result = answer(request.method == "GET" || request.method == "HEAD" ? template_page("index.html", request)
                                                                           : detail(405, "Method Not Allowed"));
    } else if (path == "/openapi.json" || path == "/docs") {
        const bool reading = request.method == "GET" || request.method == "HEAD";
        result = answer(!reading ? detail(405, "Method Not Allowed")
                        : path == "/docs" ? template_page("docs.html", request) : api_document());
    } else if (path.starts_with("/static/")) {
        // The prefix "/static/" is 8 characters long, so "/static/vendor/a.js" is looked up as
        // "vendor/a.js".
        result = answer(request.method == "GET" || request.method == "HEAD" ? static_file(path.substr(8), request)
                                                                           : detail(405, "Method Not Allowed"));
    } else if (starts_with_segment(path, "/api")) {
        result = dispatch_api(request, path);
    } else {
        result = answer(detail(404, "Not Found"));
    }
    // Set after the branches because several of them replace the whole result, which would lose
    // headers set earlier.
    result.cors_headers = std::move(cors);
    return result;
}

Dispatch HttpDispatcher::dispatch_api(const IncomingRequest& request, std::string_view path) const {
    // HEAD is matched against GET routes, yet the handler still receives the original method in
    // its Request.
    std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    const RouteMatch match = router_.match(method, path);
    const Route* route = match.route;
    if (!route) {
        // A known path with the wrong method gives 405, an unknown path 404.
        return answer(router_.has_path(path) ? detail(405, "Method Not Allowed") : detail(404, "Not Found"));
    }
    Request handed{request.method, std::string(path), nullptr};
    // Path parameters are validated before the body, so when both are bad only the path errors are
    // reported.
    if (!route->path_model.fields.empty()) {
        BodyValidation parameters = validate_json(route->path_model, match.path_params, "path");
        if (!parameters.body) return answer(from_response(validation_failure(parameters.errors)));
        handed.path_params = std::move(*parameters.body);
    }
    if (route->model) {
        // The content type matters only when there is a body. An empty body skips the 415 and goes
        // to validate_body, which decides whether the model accepts it.
        if (!request.body.empty() && !is_json_media_type(request.content_type)) {
            return answer(detail(415, "Content-Type must be application/json"));
        }
        BodyValidation validation = validate_body(*route->model, request.body);
        if (!validation.body) return answer(from_response(validation_failure(validation.errors)));
        handed.body = std::move(*validation.body);
    }
    Response response;
    // The handler's response is also kept outside the lambda, because run_handler returns only the
    // plain answer and the stream or deferred part would be lost. If the handler throws, that
    // response stays unassigned and the error answer is returned at the end.
    OutgoingAnswer immediate = run_handler([&] {
        response = route->handler(handed);
        return response;
    });
    // A stream is handed on only with status 200; with any other status the plain answer is sent
    // and the stream dropped. The same holds for deferred work below.
    if (response.stream && immediate.status == 200) {
        Dispatch result;
        result.kind = Dispatch::Kind::Stream;
        result.stream = std::move(response.stream);
        return result;
    }
    if (response.deferred && immediate.status == 200) {
        Dispatch result;
        result.kind = Dispatch::Kind::Deferred;
        result.deferred = std::move(response.deferred);
        return result;
    }
    return answer(std::move(immediate));
}

OutgoingAnswer HttpDispatcher::api_document() const {
    return from_response(Response::json(openapi_document(router_, options_.api_description)));
}

OutgoingAnswer HttpDispatcher::template_page(const std::string& name, const IncomingRequest& request) const {
    std::filesystem::path page = options_.templates_dir / name;
    std::error_code error;
    // A page in the main templates folder wins over the fallback one. The error_code overload
    // keeps a failed lookup from throwing, so it also leads to the fallback.
    if (!std::filesystem::exists(page, error)) page = options_.fallback_templates_dir / name;
    auto answer = files_->answer(page, "text/html; charset=utf-8", kRevalidate,
                                 {request.accept_encoding, request.if_none_match});
    // Page names are fixed by dispatch rather than taken from the URL, so an unreadable page is
    // logged as a server error instead of answered with 404.
    if (!answer) {
        logging::error("Cannot read the page " + page.string());
        return generic_server_error();
    }
    return std::move(*answer);
}

OutgoingAnswer HttpDispatcher::static_file(std::string_view relative, const IncomingRequest& request) const {
    auto file = resolve_static_file(options_.static_dir, relative);
    if (!file) return detail(404, "Not Found");
    // Vendored libraries live in folders named with their version: a new version is a new URL.
    const bool versioned = relative.starts_with("vendor/");
    auto answer = files_->answer(*file, content_type_for(*file), versioned ? kKeep : kRevalidate,
                                 {request.accept_encoding, request.if_none_match});
    // A file that resolved but could not be served gets the same 404 as a missing one.
    if (!answer) return detail(404, "Not Found");
    return std::move(*answer);
}

}  // namespace velkor::server
