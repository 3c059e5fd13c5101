/*
 * Drives the motor setup wizard: find the bus adapter's port, start a setup for a robot type, then
 * configure, renumber or identify servos, with routes for status and reset. Starting disconnects
 * the arm, which frees its port for the servo operations that follow. Those operations take their
 * values from the request on the calling thread, then run as worker pool jobs that first check
 * that no other bus holds the port. The wizard's state lives in the motor setup manager, which all
 * handlers share; its result objects are turned into answers or errors here.
 */
#include "velkor_tandrel/api/setup.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>

namespace velkor::api {
namespace {

using server::Field;
using server::FieldType;
using server::HttpError;
using server::Json;
using server::Request;
using server::RequestModel;
using server::Response;

// The client sends back the names it got from ports-before, so the server need not remember them
// between the two requests.
const RequestModel kFindPortRequest{"FindPortRequest", {Field{"ports_before", FieldType::StringList, true}}};
const RequestModel kSetupStartRequest{"SetupStartRequest", {Field{"robot_type", FieldType::String, true}}};
// "baudrate" may be left out; null and 0 both mean MotorSetupManager::BAUDRATE.
const RequestModel kConfigureMotorRequest{"ConfigureMotorRequest",
                                          {Field{"port", FieldType::String, true},
                                           Field{"motor_id", FieldType::Integer, true},
                                           Field{"baudrate", FieldType::Integer}}};
// "target_id" is the id the servo answers to now and "reset_to_id" the one it is given, 1 unless
// stated otherwise.
const RequestModel kResetMotorRequest{"ResetMotorRequest",
                                      {Field{"port", FieldType::String, true},
                                       Field{"target_id", FieldType::Integer, true},
                                       Field{"reset_to_id", FieldType::Integer, false, 1},
                                       Field{"baudrate", FieldType::Integer}}};
const RequestModel kCheckMotorIdRequest{"CheckMotorIdRequest",
                                        {Field{"port", FieldType::String, true},
                                         Field{"baudrate", FieldType::Integer}}};

// An integer field as int; a value outside int's range is refused rather than cut.
int int_field(const Json& body, const char* name) {
    // Read as 64 bits first so that the range can be tested before narrowing. 3000000000 is above
    // the 32-bit limit of 2147483647 and is refused with its name and value in the message.
    const auto value = body.at(name).get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw HttpError(500, fmt::format("{} {} is out of range.", name, value));
    }
    return static_cast<int>(value);
}

// The field's value when given and not 0, else `fallback`.
int int_field_or(const Json& body, const char* name, int fallback) {
    // An optional field left out arrives as null, on which int_field's get() would throw, so this
    // test must come first.
    if (body.at(name).is_null()) return fallback;
    const int value = int_field(body, name);
    // Zero counts as "not given": a "baudrate" of 0 becomes the default rate and a "reset_to_id"
    // of 0 becomes 1.
    return value == 0 ? fallback : value;
}

// A servo operation must not open the port the connected arm, or the leader that the
// calibration wizard measures, holds: the two buses would answer each other's traffic.
void refuse_port_held_by_arm(const AppState& state, const std::string& port) {
    // The pointer may be null when there is no leader calibration. A port the leader claims is
    // refused only while its manager is busy; an idle claim does not block the operation.
    const auto* leader = state.leader_calibration;
    if (leader != nullptr && leader->claims(port) && leader->manager().busy())
        throw HttpError(409, fmt::format("Port {} is in use: the calibration wizard is measuring the leader arm "
                                         "there. Finish or reset it first.",
                                         port));
    const SOArm100AdapterV2& robot = state.robot_adapter;
    if (!robot.connected()) return;
    // Without a port name in the connection info there is nothing to compare, so the request goes
    // ahead. The type is checked before get<std::string>(), which throws on anything but a string.
    const Json info = robot.connection_info();
    if (!info.is_object() || !info.contains("port") || !info["port"].is_string()) return;
    if (!same_serial_port(info["port"].get<std::string>(), port)) return;
    throw HttpError(500, fmt::format("Port {} is in use by the connected robot arm. "
                                     "Please disconnect the robot first (starting the motor setup does that).",
                                     port));
}

// The failure's text for the user, and a line on standard error for the log.
[[noreturn]] void report_and_refuse(const char* endpoint, const std::string& text) {
    // Being noreturn, this function lets callers go on after a failed check without a return of
    // their own: find_port, for example, uses `port` after its catch block.
    print_error_line(fmt::format("[API] {} failed: {}", endpoint, text));
    throw HttpError(500, text);
}

// Uses the manager's own error text if it is there and is a string; otherwise the endpoint's
// general wording, so the user never gets a type error in place of a message.
std::string error_or(const Json& result, const char* fallback) {
    const auto found = result.find("error");
    return found != result.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// For keys a result may lack. Indexing a const JSON object with a missing key is not permitted by
// the library, so the lookup goes through find() and absence becomes null.
Json value_or_null(const Json& result, const char* key) {
    const auto found = result.find(key);
    return found == result.end() ? Json(nullptr) : *found;
}

Response ports_before(MotorSetupManager& manager) {
    return Response::json(Json{{"ok", true}, {"ports", manager.list_port_names()}});
}

// Both ways of finding a port answer in the same form; "method" tells the client which one worked,
// "pid" or "disconnect".
Json port_found_answer(const std::string& port, const char* method, const std::string& message) {
    return Json{{"ok", true}, {"port", port}, {"method", method}, {"message", message}};
}

Response find_port(MotorSetupManager& manager, const Request& request) {
    // The quick way is tried first, on the calling thread. When it finds a port, the
    // "ports_before" list is not looked at and the user need not unplug anything.
    if (const auto port = manager.find_port_by_pid()) {
        manager.set_port_found(*port);
        return Response::json(port_found_answer(
            *port, "pid", fmt::format("Port found by PID: {} (No need to disconnect USB cable)", *port)));
    }
    auto ports_before = request.body.at("ports_before").get<std::vector<std::string>>();
    // The disconnect method runs on the worker pool, so the event loop does not wait for it. The
    // list is moved into the job, as the request may be gone by the time it runs; the manager is
    // held by reference and must outlive the job.
    return Response::on_worker_pool([&manager, ports_before = std::move(ports_before)] {
        return server::guarded([&] {
            std::string port;
            try {
                // Any standard exception from the search is printed and answered as a 500 with its
                // text.
                port = manager.find_port_by_disconnect(ports_before);
            } catch (const std::exception& error) {
                report_and_refuse("find-port", error.what());
            }
            // Recorded only after the search has succeeded, so a failed search leaves the wizard's
            // port as it was.
            manager.set_port_found(port);
            return Response::json(
                port_found_answer(port, "disconnect", fmt::format("Port found by disconnect method: {}", port)));
        });
    });
}

Response start_setup(const AppState& state, const Request& request) {
    // Disconnecting would pull the follower's bus from under the running loop.
    refuse_while_teleoperating(state, "The motor setup is");
    // Comes before start_setup so that the port is free once the wizard runs. Were the arm still
    // connected, refuse_port_held_by_arm would turn away each servo operation on its port.
    if (state.robot_adapter.connected()) state.robot_adapter.disconnect();
    const auto robot_type = request.body.at("robot_type").get<std::string>();
    state.motor_setup_manager.start_setup(robot_type);
    return Response::json(Json{
        {"ok", true},
        {"robot_type", robot_type},
        {"motors", MotorSetupManager::get_motor_list(robot_type)},
        {"message", fmt::format("Motor setup started for {}. Robot connection has been disconnected to avoid "
                                "port conflicts.",
                                robot_type)}});
}

Response setup_status(MotorSetupManager& manager) {
    const Json record = manager.get_status();
    const auto configured = record.find("configured_motors");
    // A missing list, or a value that is not a list, counts as no motors configured.
    const std::size_t count = configured != record.end() && configured->is_array() ? configured->size() : 0;
    // Six or more configured motors make the setup complete: with four entries the answer says
    // false and 4, with six true and 6.
    Json answer{{"ok", true}, {"is_configured", count >= 6}, {"configured_count", count}};
    // The manager's record is copied in last, so a key it shares with the fields above replaces
    // the computed value.
    for (const auto& [key, value] : record.items()) answer[key] = value;
    return Response::json(answer);
}

Response configure_motor(const AppState& state, const Request& request) {
    // The fields are read before the job is created, so a bad number is refused at once and the
    // job holds plain copies instead of a reference to the request.
    const auto port = request.body.at("port").get<std::string>();
    const int motor_id = int_field(request.body, "motor_id");
    const int baudrate = int_field_or(request.body, "baudrate", MotorSetupManager::BAUDRATE);
    return Response::on_worker_pool([state, port, motor_id, baudrate] {
        return server::guarded([&] {
            // Checked inside the job, just before the port is used, rather than when the request
            // arrives: an arm connected while the job was waiting is still noticed.
            refuse_port_held_by_arm(state, port);
            const Json result = state.motor_setup_manager.configure_single_motor(port, motor_id, baudrate);
            // A result without "success" counts as a failure. report_and_refuse throws, so the
            // answer below is built for successful results only.
            if (!result.value("success", false)) {
                report_and_refuse("configure motor", error_or(result, "Motor configuration failed"));
            }
            // "motor_id" and "baudrate" are indexed directly, so a successful result must contain
            // them; "found_index" may be missing and then goes out as null.
            return Response::json(Json{{"ok", true},
                                       {"motor_id", result["motor_id"]},
                                       {"found_index", value_or_null(result, "found_index")},
                                       {"baudrate", result["baudrate"]},
                                       {"message", fmt::format("Motor {} configured successfully", motor_id)}});
        });
    });
}

// Same course as configure_motor: read the fields, check the port inside the job, run the
// operation, then translate its result.
Response reset_motor(const AppState& state, const Request& request) {
    const auto port = request.body.at("port").get<std::string>();
    const int target_id = int_field(request.body, "target_id");
    const int reset_to_id = int_field_or(request.body, "reset_to_id", 1);
    const int baudrate = int_field_or(request.body, "baudrate", MotorSetupManager::BAUDRATE);
    return Response::on_worker_pool([state, port, target_id, reset_to_id, baudrate] {
        return server::guarded([&] {
            refuse_port_held_by_arm(state, port);
            const Json result = state.motor_setup_manager.reset_motor_id(port, target_id, reset_to_id, baudrate);
            if (!result.value("success", false)) report_and_refuse("reset motor", error_or(result, "Motor reset failed"));
            // All three keys are indexed directly, so the manager has to supply them whenever it
            // reports success. The message is the manager's own, not one composed here.
            return Response::json(Json{{"ok", true},
                                       {"old_id", result["old_id"]},
                                       {"new_id", result["new_id"]},
                                       {"message", result["message"]}});
        });
    });
}

// Takes no servo id, as the id is what it is asked to find out. The port check still applies,
// because the search itself needs the bus.
Response check_motor(const AppState& state, const Request& request) {
    const auto port = request.body.at("port").get<std::string>();
    const int baudrate = int_field_or(request.body, "baudrate", MotorSetupManager::BAUDRATE);
    return Response::on_worker_pool([state, port, baudrate] {
        return server::guarded([&] {
            refuse_port_held_by_arm(state, port);
            const Json result = state.motor_setup_manager.check_motor_id(port, baudrate);
            if (!result.value("success", false)) {
                report_and_refuse("check motor ID", error_or(result, "Failed to check motor ID"));
            }
            // Each field may be missing from a successful result; the client then finds the key
            // with null instead of having to test for its presence.
            return Response::json(Json{{"ok", true},
                                       {"motor_id", value_or_null(result, "motor_id")},
                                       {"baudrate", value_or_null(result, "baudrate")},
                                       {"motors", value_or_null(result, "motors")},
                                       {"warning", value_or_null(result, "warning")}});
        });
    });
}

}  // namespace

void add_setup_routes(server::Router& router, AppState& state) {
    // Handlers keep a copy of `state` (it only holds references): the caller's object may not outlive them.
    auto& manager = state.motor_setup_manager;
    // The reference captured here is to the manager itself, not to the `state` parameter, so it
    // stays valid after this function returns as long as the manager lives.
    router.get("/api/setup/ports-before",
               [&manager](const Request&) { return server::guarded([&] { return ports_before(manager); }); }, {.summary = "The serial ports now, before unplugging the bus adapter"});
    router.post("/api/setup/find-port", kFindPortRequest, [&manager](const Request& request) {
        return server::guarded([&] { return find_port(manager, request); });
    }, {.summary = "Finds the bus adapter's port: the one gone after unplugging"});
    // Captures the whole state rather than the manager alone, since starting also has to check
    // teleoperation and disconnect the arm. The servo operations below do so for their port check.
    router.post("/api/setup/start", kSetupStartRequest, [state](const Request& request) {
        return server::guarded([&] { return start_setup(state, request); });
    }, {.summary = "Starts the motor setup wizard for a robot type (disconnects the arm)", .refusal_statuses = {409}});
    router.get("/api/setup/status",
               [&manager](const Request&) { return server::guarded([&] { return setup_status(manager); }); }, {.summary = "The motor setup wizard's state"});
    // Takes no body and checks nothing first: a reset is accepted whether or not a setup is under
    // way.
    router.post("/api/setup/reset", [&manager](const Request&) {
        return server::guarded([&] {
            manager.reset();
            return Response::json(Json{{"ok", true}, {"message", "Motor setup reset"}});
        });
    }, {.summary = "Ends the motor setup wizard"});
    router.post("/api/setup/motor", kConfigureMotorRequest, [state](const Request& request) {
        return server::guarded([&] { return configure_motor(state, request); });
    }, {.summary = "Gives the one connected servo the wizard's next id and the bus baud rate", .refusal_statuses = {409}});
    router.post("/api/setup/reset-motor", kResetMotorRequest, [state](const Request& request) {
        return server::guarded([&] { return reset_motor(state, request); });
    }, {.summary = "Gives a servo found at one id another id", .refusal_statuses = {409}});
    router.post("/api/setup/check-motor-id", kCheckMotorIdRequest, [state](const Request& request) {
        return server::guarded([&] { return check_motor(state, request); });
    }, {.summary = "The id of the one servo connected", .refusal_statuses = {409}});
}

}  // namespace velkor::api
