/*
 * Greets and logs Socket.IO clients as they come and go, and offers two outlets for calibration
 * lines: a broadcast to clients or a console line. The connect handler keeps a reference to the
 * server, which must outlive it.
 */
#include "velkor_tandrel/app/events.hpp"

#include "velkor_tandrel/common/console.hpp"

#include <algorithm>
#include <cctype>

namespace velkor::app {

using Json = nlohmann::ordered_json;

void bind_connection_events(server::SocketIoServer& sio, std::function<void(const std::string& sid)> greet) {
    sio.on_connect([&sio, greet = std::move(greet)](const std::string& sid, const std::string& address) {
        try {
            sio.emit_to(sid, "server:hello", Json{{"message", "Velkor Tandrel connected"}});
            // Runs after the hello has been emitted. If it throws, the lines below are skipped and
            // the error is printed instead.
            if (greet) greet(sid);
            print_line("[Server] Client connected: " + sid);
            print_line("[Server] Socket.IO server ready. Client SID: " + sid);
            print_line("[Server] Environment: " + (address.empty() ? std::string("unknown") : address));
        } catch (const std::exception& error) {
            print_line(std::string("[Server] Error in connect handler: ") + error.what());
        }
    });
    sio.on_disconnect([](const std::string& sid) { print_line("[Server] Client disconnected: " + sid); });
}

void send_calibration_log(server::SocketIoServer& sio, const std::string& message, const std::string& level) {
    sio.emit("calibration:log", Json{{"message", message}, {"level", level}});
}

// Upper-cases the level and leaves the message alone: "info" with "Done" prints "[INFO] Done".
void print_calibration_log(const std::string& message, const std::string& level) {
    std::string upper = level;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    print_line("[" + upper + "] " + message);
}

}  // namespace velkor::app
