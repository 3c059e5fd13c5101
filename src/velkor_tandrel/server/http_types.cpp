#include "velkor_tandrel/server/http_types.hpp"

#include "velkor_tandrel/server/static_files.hpp"

#include <algorithm>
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

Response Response::on_worker_pool(std::function<Response()> work) {
    Response response;
    response.deferred = std::move(work);
    return response;
}

Response Response::download(std::string media_type, std::string body, const std::string& filename) {
    Response response;
    response.content_type = std::move(media_type);
    response.body = std::move(body);
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + filename + "\"");
    return response;
}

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

void Router::get(std::string path, Handler handler) {
    routes_.push_back(Route{"GET", std::move(path), std::nullopt, std::move(handler)});
}

void Router::post(std::string path, Handler handler) {
    routes_.push_back(Route{"POST", std::move(path), std::nullopt, std::move(handler)});
}

void Router::post(std::string path, RequestModel model, Handler handler) {
    routes_.push_back(Route{"POST", std::move(path), std::move(model), std::move(handler)});
}

void Router::del(std::string path, Handler handler) {
    routes_.push_back(Route{"DELETE", std::move(path), std::nullopt, std::move(handler)});
}

namespace {

// Splits "/a/b/c" into {"a", "b", "c"}.
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = path.starts_with('/') ? 1 : 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// True when `path` matches the route's pattern; the "{name}" segments go to `params`.
bool path_matches(std::string_view pattern, std::string_view path, Json* params) {
    if (pattern == path) return true;
    if (pattern.find('{') == std::string_view::npos) return false;
    const auto wanted = segments_of(pattern);
    const auto given = segments_of(path);
    if (wanted.size() != given.size()) return false;
    Json found = Json::object();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto part = wanted[i];
        if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
            const auto value = percent_decode(given[i]);  // a broken escape matches nothing
            if (!value || value->empty()) return false;
            found[std::string(part.substr(1, part.size() - 2))] = *value;
        } else if (part != given[i]) {
            return false;
        }
    }
    if (params) *params = std::move(found);
    return true;
}

}  // namespace

const Route* Router::find(std::string_view method, std::string_view path, Json* params) const {
    for (const Route& route : routes_) {
        if (route.method == method && path_matches(route.path, path, params)) return &route;
    }
    return nullptr;
}

bool Router::has_path(std::string_view path) const {
    for (const Route& route : routes_) {
        if (path_matches(route.path, path, nullptr)) return true;
    }
    return false;
}

}  // namespace velkor::server
