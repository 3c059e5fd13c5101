#pragma once
// One Engine.IO session: its transport, the frames waiting for it, the long-poll request
// that waits for frames, and the heartbeat. Plain data; `EngineIoServer` drives it.
// Thread: the event loop only.
#include "velkor_tandrel/server/client_queue.hpp"
#include "velkor_tandrel/server/websocket_link.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velkor::server {

struct EioHttpAnswer {
    int status = 200;
    std::string content_type = "text/plain; charset=UTF-8";
    std::string body;
};
using EioRespond = std::function<void(EioHttpAnswer)>;

struct EioSession {
    explicit EioSession(boost::asio::io_context& context) : heartbeat(context) {}

    enum class Transport { Polling, WebSocket };

    std::string sid;         // the Engine.IO session id
    std::string socket_sid;  // the Socket.IO client id; empty until the client joins "/"
    std::string address;
    Transport transport = Transport::Polling;
    ClientQueue queue;
    EioRespond pending_poll;                    // a long-poll GET waiting for frames
    std::shared_ptr<WebSocketLink> websocket;   // the active WebSocket, once upgraded
    std::shared_ptr<WebSocketLink> probe;       // a WebSocket probing for the upgrade
    boost::asio::steady_timer heartbeat;
    std::uint64_t heartbeat_generation = 0;
    bool awaiting_pong = false;
    bool closed = false;
};

}  // namespace velkor::server
