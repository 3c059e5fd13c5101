/*
 * Serves the arm's kinematic model and the motions built on it, from a read-only view of the pose
 * to tool moves, gripper moves, hand guiding and the saved setup. A motion handler checks that the
 * arm is connected, then that teleoperation is not driving it, and only then calls the robot
 * adapter, whose outcome becomes the answer. The setup handler needs no connected arm: it
 * validates the body, merges it into the calibration record, saves that and answers with the same
 * view as the GET route. Request models check field types alone, so list lengths and permitted
 * values are checked in the handlers.
 */
#include "velkor_tandrel/api/kinematics.hpp"

#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/server/validation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;
namespace kin = kinematics;

// NumberList says nothing about the length; cartesian_move checks that there are six numbers.
const server::RequestModel kCartesianMoveRequest{"CartesianMoveRequest",
                                                 {Field{"delta", FieldType::NumberList, true}}};
const server::RequestModel kGripperRequest{"GripperRequest", {Field{"fraction", FieldType::Number, true}}};
const server::RequestModel kHandGuideRequest{"HandGuideRequest", {Field{"enabled", FieldType::Boolean, true}}};
// No field is marked as required, so a client may send just the ones it wants to change. The
// handlers read them with at(), which throws on a missing key, and so rely on validation to put
// null for a field left out.
const server::RequestModel kKinematicsSetupRequest{"KinematicsSetupRequest",
                                                   {Field{"model", FieldType::String},
                                                    Field{"signs", FieldType::IntegerList},
                                                    Field{"tool_point_mm", FieldType::NumberList}}};

// A failure in the validation form, for checks beyond a field's type.
Json invalid(const char* type, const char* field, const char* msg, const Json& input) {
    // "loc" comes out as a two-item list such as ["body", "delta"], and "input" echoes the
    // rejected value back to the client.
    return Json{{"type", type}, {"loc", {"body", field}}, {"msg", msg}, {"input", input}};
}

Json vec(kin::Vec3 v) { return Json::array({v.x, v.y, v.z}); }

// Builds the answer for both the GET route and the setup route, so a client sees the same fields
// after a change as on a plain read.
Json kinematics_view(SOArm100AdapterV2& robot) {
    // One copy of the setup serves the whole answer, so model, zeros, signs and angles belong
    // together even if the setup is changed later.
    const kin::ArmSetup setup = robot.arm_setup();
    // The positions the state broadcast keeps fresh: asking costs no bus traffic.
    const std::vector<double> positions = robot.joint_positions();
    // Starts at zero, so a joint without a reported position counts as 0 in the dashboard's
    // angles.
    kin::DashboardAngles dashboard{};
    std::copy(positions.begin(), positions.end(), dashboard.begin());
    const kin::ArmKinematics model = setup.kinematics();
    // forward() works on the model's angles, not the dashboard's: the setup converts them first
    // with its zeros and signs. Passing dashboard angles directly would give a wrong pose.
    const kin::ToolPose pose = model.forward(setup.arm_model_angles(dashboard));
    auto model_angles = Json::array();
    // One angle for each dashboard joint, in the order of the positions, converted joint by joint
    // with the same setup as the pose above.
    for (int i = 0; i < kin::DASHBOARD_JOINT_COUNT; ++i) model_angles.push_back(setup.model_angle(i, dashboard[i]));
    auto ranges = Json::array();
    // Each range goes out as a two-number list, lower index first.
    for (const auto& range : kin::ArmKinematics::joint_ranges(setup.model)) ranges.push_back({range[0], range[1]});
    // Empty when the adapter has no opening to report; the client then gets null rather than a
    // made-up fraction.
    const auto opening = robot.gripper_opening();
    return Json{{"ok", true},
                {"connected", robot.connected()},
                {"model", kin::model_name(setup.model)},
                {"tool_point_mm", vec(pose.position_mm)},
                {"gripper_pitch_deg", pose.pitch_deg},
                {"gripper_roll_deg", pose.roll_deg},
                {"joint_angles_deg", model_angles},
                {"zeros_deg", setup.zeros_deg},
                {"signs", setup.signs},
                {"zero_set", setup.zero_set},
                {"tool_offset_mm", vec(model.tool_point_offset_mm())},
                {"tool_offset_is_default", !setup.tool_point_mm.has_value()},
                {"model_ranges_deg", ranges},
                {"gripper_opening", opening ? Json(*opening) : Json(nullptr)}};
}

// Turns a move's outcome into the answer: a move that was not sent becomes a 400 carrying the
// adapter's own message, and a sent one a bare ok. It says that the move was sent, not that the
// arm has arrived.
Response refused_or_ok(const SOArm100AdapterV2::MoveOutcome& outcome) {
    if (!outcome.sent) throw HttpError(400, outcome.message);
    return Response::json(Json{{"ok", true}});
}

Response cartesian_move(const AppState& state, const Request& request) {
    const Json& delta = request.body.at("delta");
    // The length is checked before the connection, so a malformed list gets the validation answer
    // even with no arm connected. The loop below also relies on it, as it reads exactly six items.
    if (delta.size() != 6)
        return server::validation_failure(
            Json::array({invalid("list_length", "delta", "List should have 6 items: dx, dy, dz, droll, dpitch, dyaw", delta)}));
    if (!state.robot_adapter.connected()) throw HttpError(400, "Robot not connected");
    // The follower loop writes every joint's goal each cycle: a move of its own would fight it.
    refuse_while_teleoperating(state, "Cartesian moves are");
    // Order matters: three shifts in mm, then roll, pitch and yaw in degrees. [0, 0, 10, 0, 0, 0]
    // asks for 10 mm along z with no change of orientation.
    kin::CartesianDelta change{};
    for (std::size_t i = 0; i < 6; ++i) change[i] = delta[i].get<double>();
    return refused_or_ok(state.robot_adapter.move_cartesian(change));
}

Response gripper_set(const AppState& state, const Request& request) {
    if (!state.robot_adapter.connected()) throw HttpError(400, "Robot not connected");
    refuse_while_teleoperating(state, "Gripper moves are");
    // The fraction is passed on as given, with no range check here; a refusal by the adapter comes
    // back through the outcome.
    return refused_or_ok(state.robot_adapter.move_gripper(request.body.at("fraction").get<double>()));
}

// Hand guiding: torque off so the user can move the joints by hand (to check the model's
// signs or take the zero pose); off again means torque on, each joint holding where it stands.
Response hand_guide(const AppState& state, const Request& request) {
    auto& robot = state.robot_adapter;
    if (!robot.connected()) throw HttpError(400, "Robot not connected");
    // Torque off would leave the loop driving a limp arm.
    refuse_while_teleoperating(state, "Hand guiding is");
    if (request.body.at("enabled").get<bool>()) {
        robot.release_for_hand_guiding();
        return Response::json(Json{{"ok", true}, {"torque", false}});
    }
    // Two lists come back: joints that did not answer and joints deliberately kept off. The first
    // fails the request, since the arm may sag there; the second still counts as success, with the
    // reasons in "message".
    const auto outcome = robot.switch_torque_on();
    if (!outcome.silent.empty()) throw HttpError(500, "Torque stays off for joints that did not answer: support the arm");
    Json answer{{"ok", true}, {"torque", true}};
    // A servo too hot stays off; the answer says which and why.
    if (!outcome.kept_off.empty()) answer["message"] = fmt::format("{}", fmt::join(outcome.kept_off, " "));
    return Response::json(answer);
}

// The setup's failures beyond the fields' types; empty when the body can be applied.
Json setup_failures(const Json& body) {
    auto errors = Json::array();
    const Json& model = body.at("model");
    // The null test has to come first, because get<std::string>() throws on null.
    if (!model.is_null() && !kin::model_from_name(model.get<std::string>()))
        errors.push_back(invalid("enum", "model", "Input should be 'so101' or 'so100'", model));
    const Json& signs = body.at("signs");
    // Null means "leave the signs alone" and passes. A list needs one entry for each joint, each
    // exactly 1 or -1: [1, -1, 1, 1, -1, 1] passes, while [1, 0, 1, 1, 1, 1] fails on its second
    // entry and yields one error for the whole list.
    bool signs_ok = signs.is_null() || signs.size() == kin::DASHBOARD_JOINT_COUNT;
    if (signs.is_array())
        for (const auto& sign : signs) signs_ok = signs_ok && (sign == 1 || sign == -1);
    if (!signs_ok) errors.push_back(invalid("value_error", "signs", "List should have 6 items, each 1 or -1", signs));
    const Json& tool = body.at("tool_point_mm");
    if (!tool.is_null() && tool.size() != 3)
        errors.push_back(invalid("list_length", "tool_point_mm", "List should have 3 items: x, y, z in mm", tool));
    return errors;
}

Response kinematics_setup(const AppState& state, const Request& request) {
    const Json& body = request.body;
    if (const Json errors = setup_failures(body); !errors.empty()) return server::validation_failure(errors);
    // Starts from the stored record, or from the robot's present setup when none is stored, so
    // that what the request does not name, such as the zeros, is carried over.
    Json record = state.calibration_manager.arm_setup_record();
    if (!record.is_object()) record = kin::to_json(state.robot_adapter.arm_setup());
    // A null model or sign list keeps the recorded one, unlike the tool point below. A body with
    // only "signs" therefore also clears a custom tool point; a client that wants to keep it must
    // send it again.
    if (!body.at("model").is_null()) record["model"] = body.at("model");
    if (!body.at("signs").is_null()) record["signs"] = body.at("signs");
    // Absent or null: the model's own tool point.
    record["tool_point_mm"] = body.at("tool_point_mm");
    // save() is given only a path, so the record must be in the manager before the call.
    state.calibration_manager.set_arm_setup_record(record);
    state.calibration_manager.save(active_calibration_dir() / "calibration.json");
    return Response::json(kinematics_view(state.robot_adapter));
}

}  // namespace

void add_kinematics_routes(server::Router& router, AppState& state_of_app) {
    const AppState state = state_of_app;  // the objects it names live as long as the server
    // Reads only, so unlike the motion routes it also answers during teleoperation and with the
    // arm disconnected.
    router.get("/api/kinematics", [state](const Request&) {
        return server::guarded([&] { return Response::json(kinematics_view(state.robot_adapter)); });
    }, {.summary = "The arm's model, tool point, zeros, directions and the tool point's pose"});
    router.post("/api/cartesian/move", kCartesianMoveRequest, [state](const Request& request) {
        return server::guarded([&] { return cartesian_move(state, request); });
    }, {.summary = "Moves the tool point by a change in mm and degrees (x, y, z, roll, pitch, yaw)",
        .refusal_statuses = {409}});
    router.post("/api/gripper/set", kGripperRequest, [state](const Request& request) {
        return server::guarded([&] { return gripper_set(state, request); });
    }, {.summary = "Opens or closes the gripper to a fraction of its recorded range", .refusal_statuses = {409}});
    router.post("/api/kinematics/hand-guide", kHandGuideRequest, [state](const Request& request) {
        return server::guarded([&] { return hand_guide(state, request); });
    }, {.summary = "Torque off to move the arm by hand, or back on where it stands", .refusal_statuses = {409}});
    router.post("/api/kinematics/setup", kKinematicsSetupRequest, [state](const Request& request) {
        return server::guarded([&] { return kinematics_setup(state, request); });
    }, {.summary = "Sets the arm's model, joint directions and tool point, saved in calibration.json"});
}

}  // namespace velkor::api
