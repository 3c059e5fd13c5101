#pragma once
// The Socket.IO server as the handlers see it: events with one JSON argument, per client
// `sid`, the default namespace only. Thread: handlers run on the event loop; `emit` and
// `emit_to` may be called from any thread (off the loop they are posted to it).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace velkor::server {

class SocketIoServer {
public:
    using Json = nlohmann::ordered_json;
    // `address` is the client's network address, or "unknown".
    using ConnectHandler = std::function<void(const std::string& sid, const std::string& address)>;
    using DisconnectHandler = std::function<void(const std::string& sid)>;
    using EventHandler = std::function<void(const std::string& sid, const Json& data)>;

    virtual ~SocketIoServer() = default;
    virtual void on_connect(ConnectHandler handler) = 0;
    virtual void on_disconnect(DisconnectHandler handler) = 0;
    virtual void on(const std::string& event, EventHandler handler) = 0;
    virtual void emit(const std::string& event, const Json& data) = 0;  // to every client
    virtual void emit_to(const std::string& sid, const std::string& event, const Json& data) = 0;
    virtual std::size_t client_count() const = 0;
    // Ends one client's connection to "/" from the server side; the disconnect handler runs.
    // Unknown ids are ignored. From any thread, like `emit`.
    virtual void disconnect(const std::string& sid) = 0;
};

}  // namespace velkor::server
