#pragma once
// The arm-driving events of the real-time channel: "control:key" (keyboard teleoperation)
// and "control:slider" (one joint to an angle).
//
// Threads: the handlers run on the event loop thread, one at a time; they call the arm
// adapter synchronously, so the loop waits for their bus traffic.
#include "velkor_tandrel/server/socketio.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velkor {

class SOArm100AdapterV2;
class KeyboardController;

// Why moves of the kind `what` ("Slider moves are") must be refused now, or nothing; asked
// on the event loop before each moving key or slider event.
using MoveRefusal = std::function<std::optional<std::string>(const std::string& what)>;

// `on_emergency_stop` runs on the event loop each time the emergency stop is engaged. A key
// that moves the arm and every slider event are refused with the text `move_refusal` gives;
// the emergency stop, mode and speed keys never are.
void bind_control_events(server::SocketIoServer& sio, SOArm100AdapterV2& robot_adapter,
                         KeyboardController& keyboard_controller, std::function<void()> on_emergency_stop = {},
                         MoveRefusal move_refusal = {});

}  // namespace velkor
