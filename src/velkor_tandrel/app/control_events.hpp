#pragma once
// The arm-driving events of the real-time channel: "control:key" (keyboard teleoperation)
// and "control:slider" (one joint to an angle).
//
// Threads: the handlers run on the event loop thread, one at a time; they call the arm
// adapter synchronously, so the loop waits for their bus traffic.
#include "velkor_tandrel/server/socketio.hpp"

#include <functional>

namespace velkor {

class SOArm100AdapterV2;
class KeyboardController;

// `on_emergency_stop` runs on the event loop each time the emergency stop is engaged.
void bind_control_events(server::SocketIoServer& sio, SOArm100AdapterV2& robot_adapter,
                         KeyboardController& keyboard_controller, std::function<void()> on_emergency_stop = {});

}  // namespace velkor
