#pragma once
// What the Engine.IO server sees of one WebSocket connection. Implemented by
// `WebSocketSession`. Thread: the event loop only.
#include "velkor_tandrel/server/client_queue.hpp"

namespace velkor::server {

class WebSocketLink {
public:
    virtual ~WebSocketLink() = default;
    virtual void send_direct(Frame frame) = 0;  // ahead of the session queue (probe answers)
    virtual void wake() = 0;                    // the session queue has frames for this link
    virtual void close() = 0;                   // ends the connection; bounded in time
};

}  // namespace velkor::server
