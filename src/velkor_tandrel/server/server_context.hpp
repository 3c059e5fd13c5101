#pragma once
// What every connection of one server shares. Created by `HttpServer`, outlives every
// session. Thread: the event loop (the pool is used to run deferred answers).
#include "velkor_tandrel/server/engineio_server.hpp"
#include "velkor_tandrel/server/http_dispatch.hpp"

#include <boost/asio/thread_pool.hpp>

namespace velkor::server {

struct ServerContext {
    const ServerOptions& options;
    const HttpDispatcher& dispatcher;
    EngineIoServer& engineio;
    boost::asio::thread_pool& pool;
};

}  // namespace velkor::server
