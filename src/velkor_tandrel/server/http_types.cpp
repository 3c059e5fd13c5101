#include "velkor_tandrel/server/http_types.hpp"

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

const Route* Router::find(std::string_view method, std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.method == method && route.path == path) return &route;
    }
    return nullptr;
}

bool Router::has_path(std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.path == path) return true;
    }
    return false;
}

}  // namespace velkor::server
