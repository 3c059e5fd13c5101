#pragma once
// The channel's connection handlers and the calibration log lines it carries.
// Thread: handlers run on the event loop; `print_calibration_log` from any thread.
#include "velkor_tandrel/server/socketio.hpp"

#include <functional>
#include <string>

namespace velkor::app {

// "server:hello" to each new client, then `greet(sid)` (what a new page must know at once),
// and the console lines of connects and disconnects.
void bind_connection_events(server::SocketIoServer& sio, std::function<void(const std::string& sid)> greet = {});

// "calibration:log" {"message", "level"} to every client.
void send_calibration_log(server::SocketIoServer& sio, const std::string& message, const std::string& level);

// "[LEVEL] message" on standard output, for lines logged off the event loop.
void print_calibration_log(const std::string& message, const std::string& level);

}  // namespace velkor::app
