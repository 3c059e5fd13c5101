/*
 * Builds the answers that handlers return and finds the route for a request. The factory functions
 * fill only the `Response` fields their kind of answer needs, and `guarded` turns exceptions into
 * such answers. `add` stores a route with a model of its path parameters; `match` later picks one
 * by method and path and returns the decoded values. Model and matching split paths with the same
 * helper, so they agree on what counts as a parameter.
 */
#include "velkor_tandrel/server/http_types.hpp"

#include "velkor_tandrel/server/static_files.hpp"

#include <exception>

namespace velkor::server {

Response Response::json(const Json& value, int status) {
    Response response;
    response.status = status;
    response.body = value.dump();
    return response;
}

Response Response::detail(int status, std::string_view text) {
    Json body;
    body["detail"] = std::string(text);
    return json(body, status);
}

Response Response::html(std::string text) {
    Response response;
    response.content_type = "text/html; charset=utf-8";
    response.body = std::move(text);
    return response;
}

Response Response::plain(int status, std::string text) {
    Response response;
    response.status = status;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::move(text);
    return response;
}

// `work` is only stored here; the session later runs it on a pool thread and sends its result.
// Whatever it captures must stay valid until then and be usable off the loop thread.
Response Response::on_worker_pool(std::function<Response()> work) {
    Response response;
    response.deferred = std::move(work);
    return response;
}

Response Response::live(std::shared_ptr<PartStream> parts) {
    Response response;
    // No boundary is given here; the session writes its own content type with one in the stream's
    // head.
    response.content_type = "multipart/x-mixed-replace";
    response.stream = std::move(parts);
    return response;
}

// A refusal keeps its own status, such as 404, while other exceptions become 500.
Response guarded(const std::function<Response()>& body) {
    try {
        return body();
    } catch (const HttpError& refusal) {
        return Response::detail(refusal.status(), refusal.detail());
    } catch (const std::exception& failure) {
        return Response::detail(500, failure.what());
    } catch (...) {
        return Response::detail(500, "Unknown error");
    }
}

Response Response::download(std::string media_type, std::string body, const std::string& filename) {
    Response response;
    response.content_type = std::move(media_type);
    response.body = std::move(body);
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return response;
}

namespace {

// "{id}" is a parameter, while "{}" and "x{id}" are compared as literal text.
bool is_parameter_segment(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The segments of a path after its leading '/'.
std::vector<std::string_view> segments_of(std::string_view path) {
    // Empty segments are kept: "/a/" gives "a" and "", so it differs from "/a". The views point
    // into the caller's text and must not outlive it.
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

bool has_parameters(std::string_view pattern) { return pattern.find('{') != std::string_view::npos; }

// Each "{name}" segment as a required field: typed as declared, else a string.
RequestModel path_model_of(const std::string& path, const std::vector<Field>& declared) {
    RequestModel model{"PathParameters", {}};
    for (auto segment : segments_of(path)) {
        if (!is_parameter_segment(segment)) continue;
        const std::string name(segment.substr(1, segment.size() - 2));
        Field field{name, FieldType::String, true};
        // Only the type is taken from a declaration, and the last one with a matching name wins;
        // names absent from the path are dropped.
        for (const Field& given : declared) {
            if (given.name == name) field = Field{name, given.type, true};
        }
        model.fields.push_back(field);
    }
    return model;
}

}  // namespace

bool path_matches(std::string_view pattern, std::string_view path, Json* params) {
    const auto wanted = segments_of(pattern);
    // Splitting comes before decoding, so an encoded slash does not add a segment. Literal
    // segments are compared as sent.
    const auto given = segments_of(path);
    if (wanted.size() != given.size()) return false;
    Json found = Json::object();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (is_parameter_segment(wanted[i])) {
            const auto value = percent_decode(given[i]);  // a broken escape or an encoded NUL matches nothing
            if (!value || value->empty()) return false;
            found[std::string(wanted[i].substr(1, wanted[i].size() - 2))] = *value;
        } else if (wanted[i] != given[i]) {
            return false;
        }
    }
    // Written only after the whole path matched, so a failed attempt leaves the caller's object
    // untouched.
    if (params) *params = std::move(found);
    return true;
}

void Router::add(std::string method, std::string path, std::optional<RequestModel> model, Handler handler,
                 RouteInfo info) {
    // Must be built before `path` and `info` are moved into the route.
    RequestModel path_model = path_model_of(path, info.path_fields);
    routes_.push_back(Route{std::move(method), std::move(path), std::move(model), std::move(handler), std::move(info),
                            std::move(path_model)});
}

void Router::get(std::string path, Handler handler, RouteInfo info) {
    add("GET", std::move(path), std::nullopt, std::move(handler), std::move(info));
}

void Router::post(std::string path, Handler handler, RouteInfo info) {
    add("POST", std::move(path), std::nullopt, std::move(handler), std::move(info));
}

void Router::post(std::string path, RequestModel model, Handler handler, RouteInfo info) {
    add("POST", std::move(path), std::move(model), std::move(handler), std::move(info));
}

void Router::del(std::string path, Handler handler, RouteInfo info) {
    add("DELETE", std::move(path), std::nullopt, std::move(handler), std::move(info));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    // Literal routes are tried first, so "/items/recent" wins over "/items/{id}" whichever was
    // added first; within each pass the earliest added wins.
    for (const Route& route : routes_) {
        if (route.method == method && route.path == path && !has_parameters(route.path)) return {&route, Json::object()};
    }
    for (const Route& route : routes_) {
        RouteMatch result;
        if (route.method == method && has_parameters(route.path) && path_matches(route.path, path, &result.path_params)) {
            result.route = &route;
            return result;
        }
    }
    return {};
}


// The method is ignored: for a path registered only for POST this is true, while `match` with GET
// finds no route.
bool Router::has_path(std::string_view path) const {
    for (const Route& route : routes_) {
        if (path_matches(route.path, path)) return true;
    }
    return false;
}

}  // namespace velkor::server
