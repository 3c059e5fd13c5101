/*
 * Connects and disconnects the follower arm over a serial port and reports its state, supply
 * voltage and the machine's ports. A connect request passes the teleoperation check, settles on a
 * given or detected port, passes the virtual arm and leader arm checks, and then goes through
 * connect_follower, which opens the port and loads the calibration. Connect and disconnect share
 * the adapter's automatic connection pause: the first lifts it, the second sets it.
 */
#include "velkor_tandrel/api/connection.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <filesystem>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::Response;

// No field is marked as required: a request with neither port nor host asks for detection.
const server::RequestModel kConnectRequest{"ConnectRequest",
                                           {Field{"port", FieldType::String},
                                            Field{"host", FieldType::String},
                                            Field{"baudrate", FieldType::Integer}}};

// A text field of the body, empty when absent or null.
std::string text_or_empty(const Json& body, const char* name) {
    const auto found = body.find(name);
    return found == body.end() || !found->is_string() ? std::string() : found->get<std::string>();
}

// Goes out as an ordinary JSON answer with ok false, not as an HttpError, and carries a fresh port
// scan so that the client has ports to choose from.
Json failed_connection(const char* error) {
    return Json{{"ok", false}, {"error", error}, {"ports", to_json(scan_serial_ports())}};
}

void load_calibration_file(const AppState& state) {
    state.calibration_manager.set_robot(&state.robot_adapter);
    const auto path = active_calibration_dir() / "calibration.json";
    // A missing file is passed over silently, and a failed check or load is printed and goes no
    // further: the arm stays connected either way.
    try {
        if (std::filesystem::exists(path)) state.calibration_manager.load(path);
    } catch (const std::exception& error) {
        print_line(std::string("[API] Warning: Could not load calibration data: ") + error.what());
    }
}

// The pause is lifted before the port is checked, so a request turned down later with 400 or 409
// still switches the automatic connection back on. One refused for teleoperation leaves the pause
// as it was.
Response connect_robot(const AppState& state, const Request& request) {
    // A new connection would close the bus the follower loop drives.
    refuse_while_teleoperating(state, "Connecting an arm is");
    // The user asks for a connection: the automatic one works again from now on.
    state.robot_adapter.pause_automatic_connection(false);
    std::string port = text_or_empty(request.body, "port");
    const std::string host = text_or_empty(request.body, "host");
    // value() returns a copy, and binding it to a const reference keeps that copy alive until the
    // function ends.
    const Json& baudrate = request.body.value("baudrate", Json());
    // The rate is only reported back, as connect_follower receives the port alone. A request with
    // 57600 is answered with 57600; 0, null or no value gives REPORTED_BAUDRATE.
    const Json reported_baudrate =
        baudrate.is_number_integer() && baudrate != 0 ? baudrate : Json(SOArm100AdapterV2::REPORTED_BAUDRATE);

    // Detection runs only when both are empty. A host alone is refused with 400 below; when both
    // are given the port is used and the host merely echoed.
    if (port.empty() && host.empty()) {
        const auto detected = detect_robot_port();
        if (!detected) return Response::json(failed_connection("No robot port detected"));
        port = *detected;
    }
    if (port.empty()) throw HttpError(400, "TCP/IP connection not supported with SOArm100AdapterV2");
    // A real arm would be driven with the virtual arms' calibration: the user switches on purpose.
    if (virtual_mark::on() && !virtual_mark::is_virtual_port(port))
        throw HttpError(409, "The virtual arms are on: turn them off (가상 팔 끄기) before connecting " + port);
    // leader_calibration may be null, in which case no port is held back for the leader arm.
    if (state.leader_calibration && state.leader_calibration->claims(port))
        throw HttpError(409, port + " is the leader arm's port in the calibration wizard: choose the follower arm " +
                                 "there first, or connect another port");
    if (!connect_follower(state, port)) return Response::json(failed_connection("Connection failed"));
    return Response::json(Json{{"ok", true},
                               {"details",
                                {{"port", port},
                                 {"host", host.empty() ? Json() : Json(host)},
                                 {"baudrate", reported_baudrate},
                                 {"status", "Connected"}}}});
}

// Makes no connection check, unlike voltage(), so it answers without an arm too. Entries named
// control or connection in the adapter's state would be overwritten.
Response robot_state(const AppState& state) {
    Json answer = state.robot_adapter.get_state();
    answer["control"] = state.keyboard_controller.get_status();
    answer["connection"] = state.robot_adapter.connection_info();
    return Response::json(answer);
}

Response voltage(const AppState& state) {
    auto& robot = state.robot_adapter;
    if (!robot.connected()) throw HttpError(400, "Robot not connected");
    const auto detected = robot.detect_voltage();
    Json readings = Json::array();
    double sum = 0.0;
    // A servo that gives no reading is left out, so a position in the list does not identify a
    // servo. Readings of 12.0, none and 11.8 give [12.0, 11.8] and an average of 11.9; with no
    // readings at all the average is null.
    for (int id : SOArm100AdapterV2::SERVO_IDS) {
        if (const auto volts = robot.read_motor_voltage(id)) {
            readings.push_back(*volts);
            sum += *volts;
        }
    }
    return Response::json(Json{{"ok", true},
                               {"detected_voltage", detected ? Json(*detected) : Json()},
                               {"motor_voltages", readings},
                               {"average_voltage", readings.empty() ? Json() : Json(sum / readings.size())}});
}

}  // namespace

// The result speaks for the connection alone: it is true even when the calibration could not be
// loaded.
bool connect_follower(const AppState& state, const std::string& port) {
    if (!state.robot_adapter.connect(port)) return false;
    load_calibration_file(state);
    return true;
}

void add_connection_routes(server::Router& router, AppState& state_of_app) {
    // The handlers keep their own copy of the references: the caller's AppState may be a
    // temporary, the shared objects it names live as long as the server.
    const AppState state = state_of_app;
    router.post("/api/connect", kConnectRequest, [state](const Request& request) {
        return server::guarded([&] { return connect_robot(state, request); });
    }, {.summary = "Connects the arm on the given or detected serial port", .refusal_statuses = {409}});
    router.post("/api/disconnect", [state](const Request&) {
        return server::guarded([&] {
            refuse_while_teleoperating(state, "Disconnecting the arm is");
            // Reached only once the teleoperation check has passed, so the port is not closed
            // under a running follower loop.
            state.robot_adapter.disconnect();
            // A user's disconnect is meant to last: the periodic scan must not connect again.
            state.robot_adapter.pause_automatic_connection(true);
            return Response::json(Json{{"ok", true}});
        });
    }, {.summary = "Torque off on all joints and the port closed; the automatic connection waits until the next connect"});
    router.get("/api/state", [state](const Request&) { return server::guarded([&] { return robot_state(state); }); }, {.summary = "The arm's state: connection, joint positions, names and limits, keyboard control, connection details"});
    router.get("/api/voltage", [state](const Request&) { return server::guarded([&] { return voltage(state); }); }, {.summary = "Supply voltage of each servo and the detected nominal supply"});
    // Unguarded: a failing scan gets the server's generic answer.
    router.get("/api/ports", [](const Request&) {
        return Response::json(Json{{"ok", true}, {"ports", to_json(scan_serial_ports())}});
    }, {.summary = "The machine's serial ports"});
}

}  // namespace velkor::api
