#pragma once
// What an endpoint sees of HTTP: a validated request, an answer, a route table.
// Free of Asio and Beast so that the API layer compiles fast; the server layer does the I/O.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::server {

using Json = nlohmann::ordered_json;

enum class FieldType { Integer, Number, String, Boolean, StringList, IntegerList, NumberList };

// One field of a request model. An optional field that is absent gets `default_value`
// (JSON null unless given), so handlers always find every field of the model in the body.
struct Field {
    std::string name;
    FieldType type;
    bool required = false;
    Json default_value = nullptr;
};

struct RequestModel {
    std::string name;  // e.g. "ConnectRequest"
    std::vector<Field> fields;
};

struct Request {
    std::string method;
    std::string path;  // as routed, e.g. "/api/connect"
    Json body;         // the model's fields after validation; null for routes without a model
    Json path_params = Json::object();  // e.g. {"id": 3} for "/api/servos/{id}/registers"
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One part of a live multipart answer: a picture with its own headers.
struct StreamPart {
    std::string content_type = "image/jpeg";
    std::shared_ptr<const std::string> body;
    HeaderPairs headers;  // after Content-Type and Content-Length, e.g. the capture time
};

// The source of a live answer ("multipart/x-mixed-replace"), which goes on until the
// client leaves or the source ends. The server sends the newest part whenever it has
// written the one before, so a slow client gets fewer parts, never a queue.
// Thread: `next`, `ended` and `on_ready` are called on the event loop; the `wake`
// function given to `on_ready` may be called from any thread.
class PartStream {
public:
    virtual ~PartStream() = default;
    // The newest part not sent yet, or nothing.
    virtual std::optional<StreamPart> next() = 0;
    // True once no part will come any more (the camera was removed).
    virtual bool ended() const = 0;
    // Called once before the first `next`: `wake` tells the server a newer part may be there.
    virtual void on_ready(std::function<void()> wake) = 0;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    HeaderPairs headers;  // sent after Content-Type, e.g. Content-Disposition
    // When set, the server runs it on the worker pool without holding the event loop and
    // answers with what it returns; `status` and `body` of this object are then unused.
    std::function<Response()> deferred;
    // When set (with status 200), the answer is a live multipart stream of its parts.
    std::shared_ptr<PartStream> stream;

    static Response json(const Json& value, int status = 200);
    static Response detail(int status, std::string_view text);  // {"detail": text}
    static Response html(std::string text);
    static Response plain(int status, std::string text);
    // A file to save: `body` as `media_type` with Content-Disposition "attachment".
    static Response download(std::string media_type, std::string body, const std::string& filename);
    static Response on_worker_pool(std::function<Response()> work);
    static Response live(std::shared_ptr<PartStream> parts);
};

// A refusal a handler raises itself: answered with its status and {"detail": text}.
class HttpError : public std::exception {
public:
    HttpError(int status, std::string detail) : status_(status), detail_(std::move(detail)) {}
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    int status_;
    std::string detail_;
};

using Handler = std::function<Response(const Request&)>;

// A handler's guarded body: its own refusals go out unchanged, any other failure becomes
// 500 with the failure's text as `detail`. Unguarded handlers get the server's generic
// plain-text 500 instead.
Response guarded(const std::function<Response()>& body);

// What the API document says about a route beyond its path, method and request model.
struct RouteInfo {
    std::string summary{};                // one line; the document makes one up when empty
    std::vector<Field> path_fields{};     // types of "{name}" segments; undeclared ones are strings
    std::vector<int> refusal_statuses{};  // besides 400 and 500, e.g. 404, 409
    std::string answer_media_type = "application/json";
};

struct Route {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string path;    // full path, e.g. "/api/connect"; "{name}" matches one segment
    std::optional<RequestModel> model;
    Handler handler;
    RouteInfo info;
    RequestModel path_model;  // every "{name}" segment as a required field, for validation
};

struct RouteMatch {
    const Route* route = nullptr;
    Json path_params = Json::object();  // "{name}" -> the segment's text
};

// Thread: filled on the main thread before the server starts, read-only after that.
class Router {
public:
    void get(std::string path, Handler handler, RouteInfo info = {});
    void post(std::string path, Handler handler, RouteInfo info = {});
    void post(std::string path, RequestModel model, Handler handler, RouteInfo info = {});
    void del(std::string path, Handler handler, RouteInfo info = {});
    // Routes with fixed paths win over those with "{name}" segments.
    RouteMatch match(std::string_view method, std::string_view path) const;
    bool has_path(std::string_view path) const;  // for 405 versus 404
    const std::vector<Route>& routes() const { return routes_; }

private:
    void add(std::string method, std::string path, std::optional<RequestModel> model, Handler handler,
             RouteInfo info);
    std::vector<Route> routes_;
};

// True when `path` fills `pattern`: the same segments, a "{name}" segment taking any
// non-empty one, percent-decoded (recorded in `params` when given).
bool path_matches(std::string_view pattern, std::string_view path, Json* params = nullptr);

}  // namespace velkor::server
