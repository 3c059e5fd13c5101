/*
 * Turns two client messages into arm commands: keys go through the keyboard controller, slider
 * moves go straight to the adapter. Both handlers check the connection and the caller's move
 * refusal before anything moves, and answer the sending client. The parsing helpers throw on a
 * malformed payload, and the lambdas registered at the bottom catch that, print it and send it
 * back as "robot:error". Those lambdas hold references to the server, adapter and controller, so
 * all three must outlive the registrations.
 */
#include "velkor_tandrel/app/control_events.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/keyboard_control.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A payload field that must be text when present; `fallback` only when absent. A null is
// neither "keydown" nor "keyup" nor a key, so it is a bad payload, never a default.
std::string text_field(const Json& payload, const char* name, const char* fallback) {
    const auto found = payload.find(name);
    if (found == payload.end()) return fallback;
    if (found->is_null()) throw TypeError(fmt::format("'{}' must be a string, not null", name));
    if (!found->is_string()) throw TypeError(fmt::format("'{}' must be a string", name));
    return found->get<std::string>();
}

// A value as a console line shows it: text as it is, anything else in its Python-like form.
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : py_repr(value); }

// Hands back a reference to its own argument, so the result is valid no longer than the event's
// data. Checking here gives the client a message naming the event instead of a JSON library error.
const Json& require_object(const Json& payload, const char* event) {
    if (!payload.is_object()) throw TypeError(fmt::format("{} payload must be an object", event));
    return payload;
}

// The refusal of a `what` move now, or nothing.
std::optional<std::string> refusal_of(const MoveRefusal& move_refusal, const std::string& what) {
    // Calling an empty std::function would throw, so a caller that passes no `move_refusal` gets
    // no refusals.
    return move_refusal ? move_refusal(what) : std::nullopt;
}

void handle_key(server::SocketIoServer& sio, SOArm100AdapterV2& robot, KeyboardController& keyboard,
                const std::string& sid, const Json& data, const std::function<void()>& on_emergency_stop,
                const MoveRefusal& move_refusal) {
    const Json& payload = require_object(data, "control:key");
    // Lower-cased so that "W" sent with Shift or Caps Lock matches "w"; `event_type` is compared
    // exactly as sent.
    const std::string key = lower(text_field(payload, "key", ""));
    const std::string event_type = text_field(payload, "event_type", "keydown");
    // Goes into the log line and nowhere else, so its JSON type is not checked.
    const Json timestamp = payload.contains("timestamp") ? payload["timestamp"] : Json(0);
    const bool connected = robot.connected();
    const std::string received = fmt::format(
        "[Server] Received control:key event - key: '{}', event_type: '{}', running: {}, connected: {}, timestamp: {}",
        key, event_type, py_bool(keyboard.running), py_bool(connected), shown(timestamp));
    // This comes before the exemption for "m" and space below, so without an arm those keys get
    // the error too.
    if (!connected) {
        print_lines_soon({received, fmt::format("[Server] Robot not connected, ignoring key '{}'", key)});
        sio.emit_to(sid, "control:response", Json{{"action", "error"}, {"message", "Robot not connected"}});
        return;
    }
    // Asked before the controller's own state, so the user learns why whether or not
    // keyboard control is on.
    if (event_type == "keydown" && keyboard.key_moves_arm(key)) {
        // A keyup is not put to `move_refusal`, so releasing a held key still gets past this point
        // while moves are refused.
        if (const auto refusal = refusal_of(move_refusal, "Keyboard moves are")) {
            print_lines_soon({received, fmt::format("[Server] {}; ignoring key '{}'", *refusal, key)});
            sio.emit_to(sid, "control:response", Json{{"action", "error"}, {"message", *refusal}});
            return;
        }
    }
    // "m" and space reach the controller even while keyboard control is off. Other keys stop here
    // with a console line and no reply to the client.
    if (!keyboard.running && key != "m" && key != " ") {
        print_lines_soon(
            {received, fmt::format("[Server] Keyboard controller not running, ignoring key '{}' (except m/space)", key)});
        return;
    }
    // The state is read before the call, since handling the key may change the mode or the
    // emergency stop.
    print_lines_soon({received,
                      fmt::format("[Server] Calling keyboard_controller.handle_key_event('{}', '{}')", key, event_type),
                      fmt::format("[Server] Controller state: running={}, mode={}, estop={}", py_bool(keyboard.running),
                                  to_string(keyboard.mode), py_bool(keyboard.estop_active))});
    const auto result = keyboard.handle_key_event(key, event_type);
    // A result with `active` false, such as a released stop, does not run the callback. It runs
    // before the reply is sent, so if it throws, the sender gets "robot:error" instead of the
    // result.
    if (result && result->value("action", "") == "estop" && result->value("active", false) && on_emergency_stop)
        on_emergency_stop();
    if (result) {
        print_line("[Server] Key event result: " + py_repr(*result));
        sio.emit_to(sid, "control:response", *result);
        // Every page shows the mode, so a mode change goes to all (the sender gets it twice).
        if (result->value("action", "") == "mode_change") sio.emit("control:response", *result);
        return;
    }
    // A keyup without a result passes silently; the lines below explain an ignored keydown.
    if (event_type != "keydown") return;
    print_line(fmt::format("[Server] Key '{}' was ignored (not in mapping or debounced)", key));
    if (keyboard.knows_key(key))
        print_line(fmt::format("[Server] Key '{}' is in mapping but returned None. Check mode/running/estop.", key));
    else
        print_line(fmt::format("[Server] Key '{}' is not in key_mapping", key));
}

// The joint index of a slider event: a whole number (booleans and fractions are refused).
int slider_joint_index(const Json& value) {
    // The JSON type decides, not the value: 2 passes, 2.0 is refused.
    if (!value.is_number_integer()) throw TypeError("joint_index must be an integer");
    // Clamped because a plain narrowing could wrap onto a real joint: 4294967297 would become 1,
    // but here it becomes INT_MAX. Unsigned values are handled first, as the largest do not fit in
    // int64.
    if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT_MAX));
    // The same guard for negative numbers: -4294967295 would wrap to 1 and becomes INT_MIN
    // instead.
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), INT_MIN, INT_MAX));
}

// Takes whole and fractional numbers but checks no range; the joint limits are left to the
// adapter.
double slider_target(const Json& value) {
    if (!value.is_number()) throw TypeError("target_position must be a number");
    return value.get<double>();
}

void handle_slider(server::SocketIoServer& sio, SOArm100AdapterV2& robot, const std::string& sid,
                   const Json& data, const MoveRefusal& move_refusal) {
    const Json& payload = require_object(data, "control:slider");
    // The null default makes an absent field and an explicit null look alike, so one test below
    // covers both. Joint 0 and target 0 still count as present.
    const Json joint_index = payload.value("joint_index", Json());
    const Json target_position = payload.value("target_position", Json());
    if (joint_index.is_null() || target_position.is_null()) {
        sio.emit_to(sid, "robot:error", Json{{"message", "Missing joint_index or target_position"}});
        return;
    }
    if (!robot.connected()) {
        sio.emit_to(sid, "robot:error", Json{{"message", "Robot not connected"}});
        return;
    }
    if (const auto refusal = refusal_of(move_refusal, "Slider moves are")) {
        sio.emit_to(sid, "robot:error", Json{{"message", *refusal}});
        return;
    }
    // Types are checked this late, so a text index sent without an arm reports the missing
    // connection. Both values are converted before the move, so a bad target moves nothing.
    const int index = slider_joint_index(joint_index);
    const double target = slider_target(target_position);
    // Success is printed but not answered to the client from here.
    if (robot.move_joint_absolute(index, target)) {
        print_line(fmt::format("[Server] Slider control: Joint {} moved to {}°", shown(joint_index),
                               shown(target_position)));
        return;
    }
    // The adapter's own reason (a servo too hot, a goal across the seam) tells the user what
    // to do; a refusal by the limits or the connection has none.
    const std::string refusal = robot.refusal();
    sio.emit_to(sid, "robot:error",
                Json{{"message", refusal.empty() ? fmt::format("Failed to move joint {} to {}°", shown(joint_index),
                                                               shown(target_position))
                                                 : refusal}});
}

// Reports a handler's failure on the console and to the sender as "robot:error".
void report_failure(server::SocketIoServer& sio, const std::string& sid, const char* what,
                    const std::exception& error) {
    print_line(fmt::format("[Server] {}: {}", what, error.what()));
    // This runs inside the handlers' catch blocks, where a second exception from the send would
    // escape into the server, hence its own try.
    try {
        sio.emit_to(sid, "robot:error", Json{{"message", error.what()}});
    } catch (const std::exception& send_error) {
        print_line(fmt::format("[Server] {}: {}", what, send_error.what()));
    }
}

}  // namespace

void bind_control_events(server::SocketIoServer& sio, SOArm100AdapterV2& robot_adapter,
                         KeyboardController& keyboard_controller, std::function<void()> on_emergency_stop,
                         MoveRefusal move_refusal) {
    sio.on("control:key", [&sio, &robot_adapter, &keyboard_controller, on_emergency_stop = std::move(on_emergency_stop),
                           move_refusal](const std::string& sid, const Json& data) {
        try {
            handle_key(sio, robot_adapter, keyboard_controller, sid, data, on_emergency_stop, move_refusal);
        } catch (const std::exception& error) {
            report_failure(sio, sid, "Control key error", error);
        }
    });
    // The key handler above took a copy of `move_refusal`, so this last use may move it. Moving it
    // there instead could leave sliders without a refusal check.
    sio.on("control:slider", [&sio, &robot_adapter, move_refusal = std::move(move_refusal)](const std::string& sid,
                                                                                              const Json& data) {
        try {
            handle_slider(sio, robot_adapter, sid, data, move_refusal);
        } catch (const std::exception& error) {
            report_failure(sio, sid, "Control slider error", error);
        }
    });
}

}  // namespace velkor
