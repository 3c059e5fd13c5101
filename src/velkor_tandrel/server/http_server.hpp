#pragma once
// The HTTP server with its Socket.IO endpoint on one port, one event loop on the thread
// that calls `run`, and a worker pool for deferred answers.
#include "velkor_tandrel/server/event_loop.hpp"
#include "velkor_tandrel/server/http_types.hpp"
#include "velkor_tandrel/server/openapi.hpp"
#include "velkor_tandrel/server/socketio.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velkor::server {

struct ServerLimits {
    std::size_t header_bytes = 16 * 1024;
    std::size_t body_bytes = 1024 * 1024;
    std::chrono::seconds request_read_timeout{30};  // a started request must arrive in this time
    std::chrono::seconds keep_alive_idle{60};       // an idle keep-alive connection is closed
    std::chrono::seconds write_timeout{30};
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;  // 0 picks a free port
    std::vector<std::string> allowed_origins;  // besides the server's own origin
    std::filesystem::path static_dir;
    std::filesystem::path templates_dir;
    std::filesystem::path fallback_templates_dir;  // used when templates_dir lacks index.html
    bool log_requests = true;
    ApiDescription api_description{"Velkor Tandrel", "0", ""};  // heads GET /openapi.json
    std::size_t worker_threads = 4;
    // Engine.IO heartbeat: a ping every interval, the session closes when no pong follows
    // within the time-out.
    int ping_interval_ms = 25000;
    int ping_timeout_ms = 20000;
    ServerLimits limits;
};

class HttpServer {
public:
    explicit HttpServer(ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    Router& api();
    SocketIoServer& sio();
    EventLoop& loop();
    void on_startup(std::function<void()> step);   // before the first connection is accepted
    void on_shutdown(std::function<void()> step);  // on an orderly stop, on the loop thread

    // Binds, runs start-up, serves until SIGINT, SIGTERM, SIGHUP or `stop`, then runs shutdown.
    // Throws `OSError` with the reason when the address cannot be bound.
    void run();
    void stop();  // from any thread
    std::uint16_t bound_port() const;  // valid once listening

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::server
