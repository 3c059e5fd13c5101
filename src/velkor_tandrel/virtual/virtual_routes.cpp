/*
 * Maps four HTTP endpoints onto the operations of `VirtualHardware`. Each handler runs its
 * operation inside `refusing`, which turns a `VirtualRefusal` into a 409 answer and leaves other
 * exceptions to `server::guarded`. The GET answers with the bare status, while the POSTs wrap the
 * new status as "virtual" beside "ok".
 */
#include "velkor_tandrel/virtual/virtual_routes.hpp"

#include "velkor_tandrel/common/errors.hpp"

namespace velkor::virtual_arms {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;

const server::RequestModel kLeaderRequest{"VirtualLeaderRequest", {Field{"moving", FieldType::Boolean, true}}};

// Runs `body`, a refusal in the program's state answered with 409 and its reason.
Response refusing(const std::function<Json()> &body) {
    // The refusal is translated inside the guarded body, so `guarded` meets an `HttpError` with
    // its status and not a plain runtime error.
    return server::guarded([&] {
        try {
            return Response::json(body());
        } catch (const VirtualRefusal& refusal) {
            throw HttpError(409, refusal.what());
        }
    });
}

}  // namespace

void add_virtual_routes(server::Router& router, VirtualHardware& hardware) {
    // The handlers copy this pointer and run long after this function has returned, so `hardware`
    // must live as long as the router can call them.
    auto* virtual_hardware = &hardware;
    router.get("/api/virtual", [virtual_hardware](const Request&) {
        return refusing([&] { return virtual_hardware->status(); });
    }, {.summary = "The virtual arms and camera: on or off, their ports, the leader's motion, a real arm seen meanwhile"});
    router.post("/api/virtual/start", [virtual_hardware](const Request&) {
        return refusing([&] { return Json{{"ok", true}, {"virtual", virtual_hardware->start()}}; });
    }, {.summary = "Starts a virtual follower (connected, standing still), a moving virtual leader and a virtual camera",
        .refusal_statuses = {409}});
    router.post("/api/virtual/stop", [virtual_hardware](const Request&) {
        return refusing([&] { return Json{{"ok", true}, {"virtual", virtual_hardware->stop()}}; });
    }, {.summary = "Stops teleoperation, disconnects the virtual follower, removes the virtual camera and closes the buses",
        .refusal_statuses = {409}});
    router.post("/api/virtual/leader", kLeaderRequest, [virtual_hardware](const Request& request) {
        return refusing([&] {
            // `at` and `get` throw when the field is missing or not a boolean; `kLeaderRequest`
            // describes the body this line counts on.
            return Json{{"ok", true}, {"virtual", virtual_hardware->set_leader_moving(request.body.at("moving").get<bool>())}};
        });
    }, {.summary = "Pauses (moving false) or resumes (moving true) the virtual leader's motion", .refusal_statuses = {409}});
}

}  // namespace velkor::virtual_arms
