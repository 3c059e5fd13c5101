#pragma once
// What every connection of one server shares. Created by `HttpServer`, outlives every
// session. Thread: the event loop (the pool is used to run deferred answers).
#include "velkor_tandrel/server/engineio_server.hpp"
#include "velkor_tandrel/server/http_dispatch.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>

namespace velkor::server {

struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = max_body_bytes;
    std::chrono::seconds request_read_timeout{30};  // a started request must arrive in this time
    std::chrono::seconds keep_alive_idle{60};       // an idle keep-alive connection is closed
    std::chrono::seconds write_timeout{30};
};

struct ServerContext {
    const ServerOptions& options;
    const HttpDispatcher& dispatcher;
    EngineIoServer& engineio;
    boost::asio::thread_pool& pool;
    ServerLimits limits;
};

}  // namespace velkor::server
