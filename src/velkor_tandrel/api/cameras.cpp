/*
 * Turns HTTP requests about cameras into CameraManager calls, and the results into JSON, a JPEG or
 * a live multipart stream. List, add and remove run as worker pool jobs inside answering(), which
 * maps a CameraRefusal to 404, 409 or a 422 validation entry. Snapshot and stream look the camera
 * up with camera_or_404 and from then on hold it by shared pointer, without going back to the
 * manager. The handlers and their jobs capture the manager by reference, so it must outlive them.
 */
#include "velkor_tandrel/api/cameras.hpp"

#include "velkor_tandrel/cameras/camera_config.hpp"
#include "velkor_tandrel/cameras/camera_manager.hpp"
#include "velkor_tandrel/server/validation.hpp"

#include <mutex>

namespace velkor::api {
namespace {

using cameras::Camera;
using cameras::CameraManager;
using cameras::CameraRefusal;
using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;

// settings_of reads all six fields with at() and converts them unchecked, so it relies on this
// model having turned away a body with a missing or mistyped one.
const server::RequestModel kCameraRequest{"CameraRequest",
                                          {{"key", FieldType::String, true},
                                           {"device", FieldType::String, true},
                                           {"format", FieldType::String, true},
                                           {"width", FieldType::Integer, true},
                                           {"height", FieldType::Integer, true},
                                           {"fps", FieldType::Integer, true}}};

Response refusal_answer(const CameraRefusal& refusal, const Json& body) {
    switch (refusal.kind) {
        case CameraRefusal::Kind::NotFound: return Response::detail(404, refusal.what());
        case CameraRefusal::Kind::Conflict: return Response::detail(409, refusal.what());
        case CameraRefusal::Kind::Invalid: break;
    }
    // An Invalid refusal that names no field is blamed on the key. With a null body, as the list
    // and remove routes pass, contains() is false and the input goes out as null.
    const std::string field = refusal.field.empty() ? "key" : refusal.field;
    Json entry{{"type", "value_error"},
               {"loc", Json::array({"body", field})},
               {"msg", refusal.what()},
               {"input", body.contains(field) ? body[field] : Json()}};
    if (!refusal.offered.is_null()) entry["ctx"] = Json{{"offered", refusal.offered}};
    return server::validation_failure(Json::array({entry}));
}

// Runs a camera operation, its refusals answered with their own status.
Response answering(const Json& body, const std::function<Response()>& operation) {
    // The inner catch takes a CameraRefusal before guarded() can see it; an HttpError thrown by
    // the operation passes through to guarded().
    return server::guarded([&] {
        try {
            return operation();
        } catch (const CameraRefusal& refusal) {
            return refusal_answer(refusal, body);
        }
    });
}

std::shared_ptr<Camera> camera_or_404(CameraManager& manager, const Request& request) {
    const std::string key = request.path_params.at("key");
    // The key's form is examined after a failed lookup: a malformed key gets 422 with the reason,
    // a well-formed but unknown one 404.
    if (auto camera = manager.find(key)) return camera;
    if (auto problem = cameras::key_problem(key)) throw HttpError(422, *problem);
    throw HttpError(404, "No camera has the key \"" + key + "\"");
}

server::HeaderPairs frame_headers(const cameras::CachedFrame& cached) {
    return {{"Cache-Control", "no-store"},
            {"X-Capture-Time-Us", std::to_string(cached.frame->capture_wall_us)},
            {"X-Frame-Number", std::to_string(cached.number)}};
}

// The live preview of one camera: the newest picture after the one last sent. Watching
// makes a raw-format camera encode its frames; the subscription ends with the stream.
class CameraStream : public server::PartStream {
public:
    explicit CameraStream(std::shared_ptr<Camera> camera) : camera_(std::move(camera)) {}
    ~CameraStream() override {
        if (subscription_ != 0) camera_->unsubscribe(subscription_);
    }

    std::optional<server::StreamPart> next() override {
        auto cached = camera_->latest();
        // A frame without a JPEG leaves last_sent_ untouched, so it can still go out once latest()
        // returns it encoded. With 7 last sent and 10 the latest, 10 is sent and 8 and 9 are
        // skipped; a further call with 10 still the latest returns nothing.
        if (!cached || cached->number <= last_sent_ || !cached->jpeg) return std::nullopt;
        last_sent_ = cached->number;
        return server::StreamPart{"image/jpeg", cached->jpeg, frame_headers(*cached)};
    }

    bool ended() const override { return camera_->status().state == "stopped"; }

    void on_ready(std::function<void()> wake) override {
        // The callback ignores the frame it is given, as next() reads latest() itself. One id is
        // kept, so this must run at most once per stream, or the destructor would miss the earlier
        // subscription.
        subscription_ = camera_->subscribe([wake = std::move(wake)](const cameras::CachedFrame&) { wake(); }, true);
    }

private:
    // Shared ownership keeps the camera alive for the destructor's unsubscribe, even if the
    // manager has dropped it by then.
    std::shared_ptr<Camera> camera_;
    std::uint64_t subscription_ = 0;
    std::uint64_t last_sent_ = 0;
};

Response snapshot(const std::shared_ptr<Camera>& camera) {
    auto cached = camera->latest();
    if (!cached) {
        const auto status = camera->status();
        // With the key front, the state stopped and an empty message, the text ends in "has no
        // picture yet (stopped)"; a message would follow the state after a colon.
        throw HttpError(503, "The camera \"" + camera->settings().key + "\" has no picture yet (" + status.state +
                                 (status.message.empty() ? "" : ": " + status.message) + ")");
    }
    Response response;
    response.content_type = "image/jpeg";
    // next() skips a frame without a JPEG, while a snapshot asks preview_jpeg for one, which can
    // mean encoding here. Body and headers come from the same cached frame, so the capture time
    // belongs to this picture.
    response.body = *Camera::preview_jpeg(*cached);
    response.headers = frame_headers(*cached);
    return response;
}

Json cameras_answer(CameraManager& manager) {
    Json devices = Json::array();
    for (const auto& device : manager.devices()) devices.push_back(cameras::device_json(device));
    return Json{{"devices", devices}, {"cameras", manager.statuses()}};
}

cameras::CameraSettings settings_of(const Json& body) {
    const auto format = cameras::parse_format(body.at("format").get<std::string>());
    // Naming the field makes refusal_answer point at body/format and echo the rejected text as the
    // input.
    if (!format)
        throw CameraRefusal(CameraRefusal::Kind::Invalid, "The format must be MJPEG or YUYV", "format");
    // The values are matched by position: width, height and fps are all ints, so swapping two of
    // them would still compile.
    return {body.at("key"), body.at("device"),
            {*format, body.at("width").get<int>(), body.at("height").get<int>(), body.at("fps").get<int>()}};
}

}  // namespace

void add_camera_routes(server::Router& router, CameraManager& manager) {
    // Listing devices and starting or stopping cameras open device nodes and wait for
    // capture threads: they run on the worker pool, never on the event loop.
    router.get("/api/cameras", [&manager](const Request&) {
        return Response::on_worker_pool([&manager] {
            return answering(nullptr, [&] { return Response::json(cameras_answer(manager)); });
        });
    }, {.summary = "Video capture devices plugged in now (and the virtual camera), and the configured cameras with their status"});
    router.post("/api/cameras", kCameraRequest, [&manager](const Request& request) {
        return Response::on_worker_pool([&manager, body = request.body] {
            return answering(body, [&] {
                const auto settings = manager.put(settings_of(body));
                return Response::json(Json{{"ok", true}, {"camera", cameras::status_json(*manager.find(settings.key))}});
            });
        });
    }, {.summary = "Adds a camera, or changes the one with the same key, and starts it (kept in cameras.json)",
        .refusal_statuses = {409, 422}});
    router.del("/api/cameras/{key}", [&manager](const Request& request) {
        const std::string key = request.path_params.at("key");
        return Response::on_worker_pool([&manager, key] {
            return answering(nullptr, [&] {
                // A malformed key is answered with 422 before the manager is asked to remove
                // anything; a NotFound refusal from remove() becomes 404 in answering().
                if (auto problem = cameras::key_problem(key)) throw HttpError(422, *problem);
                manager.remove(key);
                return Response::json(Json{{"ok", true}, {"removed", key}});
            });
        });
    }, {.summary = "Stops and removes a camera", .refusal_statuses = {404, 422}});
    router.get("/api/cameras/{key}/snapshot", [&manager](const Request& request) {
        auto camera = camera_or_404(manager, request);
        // A raw-format frame nobody watched has no JPEG yet: encoding it is a pool job.
        return Response::on_worker_pool([camera] { return server::guarded([&] { return snapshot(camera); }); });
    }, {.summary = "The camera's latest picture as a JPEG, with its capture time (X-Capture-Time-Us, real-time clock)",
        .refusal_statuses = {404, 422, 503}, .answer_media_type = "image/jpeg"});
    router.get("/api/cameras/{key}/stream", [&manager](const Request& request) {
        return Response::live(std::make_shared<CameraStream>(camera_or_404(manager, request)));
    }, {.summary = "The camera's live preview: a multipart stream of JPEG pictures, the newest each time the last is sent",
        .refusal_statuses = {404, 422}, .answer_media_type = "multipart/x-mixed-replace"});
}

}  // namespace velkor::api
