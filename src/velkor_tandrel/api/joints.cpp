#include "velkor_tandrel/api/joints.hpp"

#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <algorithm>
#include <climits>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;

const server::RequestModel kJointMoveRequest{
    "JointMoveRequest", {Field{"joint_index", FieldType::Integer, true}, Field{"delta_deg", FieldType::Number, true}}};
const server::RequestModel kJointSetRequest{
    "JointSetRequest", {Field{"joint_index", FieldType::Integer, true}, Field{"target_deg", FieldType::Number, true}}};

// The validated index as an int; a value beyond int's range stays out of 0..5.
int joint_index_of(const Json& body) {
    const Json& value = body.at("joint_index");
    if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
}

// The bus's own reason when it refused the goal, else the usual text.
std::string rejection_text(const SOArm100AdapterV2& robot, const char* usual) {
    const std::string refusal = robot.refusal();
    return refusal.empty() ? usual : refusal;
}

void require_connection(const SOArm100AdapterV2& robot) {
    if (!robot.connected()) throw HttpError(400, "Robot not connected");
}

Response joint_move(const AppState& state, const Request& request) {
    auto& robot = state.robot_adapter;
    require_connection(robot);
    // The follower loop writes every joint's goal each cycle: a move of its own would fight it.
    refuse_while_teleoperating(state, "Joint moves are");
    if (!robot.move_joint_delta(joint_index_of(request.body), request.body.at("delta_deg").get<double>()))
        throw HttpError(400, rejection_text(robot, "Move rejected (limits or connection)"));
    return Response::json(Json{{"ok", true}});
}

Response joint_set(const AppState& state, const Request& request) {
    auto& robot = state.robot_adapter;
    require_connection(robot);
    refuse_while_teleoperating(state, "Joint moves are");
    const Json positions = robot.get_state().value("joint_positions", Json::array());
    const int index = joint_index_of(request.body);
    if (index < 0 || index >= static_cast<int>(positions.size())) throw HttpError(400, "Invalid joint index");
    // The target goes out as it was asked for: a goal computed from a change against an
    // earlier reading would drift by whatever the joint moved in between.
    if (!robot.move_joint_absolute(index, request.body.at("target_deg").get<double>()))
        throw HttpError(400, rejection_text(robot, "Set rejected (limits or connection)"));
    return Response::json(Json{{"ok", true}});
}

// {"ok": true} followed by the entries of a controller result.
Json ok_with(const Json& result) {
    Json answer{{"ok", true}};
    for (const auto& [key, value] : result.items()) answer[key] = value;
    return answer;
}

Response control_start(const AppState& state) {
    const Json result = state.keyboard_controller.start();
    if (result.value("action", "") == "error")
        throw HttpError(400, result.value("message", std::string("Failed to start control")));
    return Response::json(ok_with(result));
}

}  // namespace

void add_joint_routes(server::Router& router, AppState& state_of_app) {
    // The handlers keep their own copy of the references: the caller's AppState may be a
    // temporary, the shared objects it names live as long as the server.
    const AppState state = state_of_app;
    router.post("/api/joint/move", kJointMoveRequest, [state](const Request& request) {
        return server::guarded([&] { return joint_move(state, request); });
    }, {.summary = "Moves one joint by a change in degrees from where it stands", .refusal_statuses = {409}});
    router.post("/api/joint/set", kJointSetRequest, [state](const Request& request) {
        return server::guarded([&] { return joint_set(state, request); });
    }, {.summary = "Moves one joint to an angle in degrees", .refusal_statuses = {409}});
    router.post("/api/control/start", [state](const Request&) {
        return server::guarded([&] { return control_start(state); });
    }, {.summary = "Starts keyboard control"});
    router.post("/api/control/stop", [state](const Request&) {
        return server::guarded([&] { return Response::json(ok_with(state.keyboard_controller.stop())); });
    }, {.summary = "Stops keyboard control"});
    router.get("/api/control/status", [state](const Request&) {
        return server::guarded([&] {
            return Response::json(Json{{"ok", true}, {"status", state.keyboard_controller.get_status()}});
        });
    }, {.summary = "Keyboard control's mode, emergency stop, speed and step"});
}

}  // namespace velkor::api
