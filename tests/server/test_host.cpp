// A small host for the server layer's own tests and benchmarks: the HTTP server with the
// behaviour of the benchmark peers (health route, hello on connect, a 20 Hz state broadcast,
// "control:key" answered with an error), plus one model route and one deferred route.
// HOST and PORT come from the environment (PORT 0 picks a free port); "LISTENING <port>"
// is printed once the server accepts connections.
#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/server/http_server.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace velkor::server;

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

int env_int(const char* name, int fallback) {
    std::string text = env_or(name, "");
    return text.empty() ? fallback : std::stoi(text);
}

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

std::mutex release_mutex;
std::condition_variable release_signal;
int release_count = 0;

RequestModel connect_request_model() {
    return RequestModel{"ConnectRequest",
                        {Field{"port", FieldType::String}, Field{"host", FieldType::String},
                         Field{"baudrate", FieldType::Integer}}};
}

RequestModel joints_model() {
    return RequestModel{"JointsRequest",
                        {Field{"names", FieldType::StringList, true}, Field{"speed", FieldType::Number},
                         Field{"enabled", FieldType::Boolean, false, true}}};
}

void add_routes(HttpServer& server) {
    Router& api = server.api();
    api.get("/api/health", [](const Request&) {
        return Response::json(Json{{"ok", true}, {"service", "velkor-tandrel"}});
    });
    api.post("/api/connect", connect_request_model(), [](const Request& request) {
        return guarded([&] { return Response::json(Json{{"ok", true}, {"received", request.body}}); });
    });
    api.post("/api/joints", joints_model(), [](const Request& request) {
        return Response::json(Json{{"ok", true}, {"received", request.body}});
    });
    api.post("/api/refuse", [](const Request&) -> Response {
        return guarded([]() -> Response { throw HttpError(400, "Robot not connected"); });
    });
    api.post("/api/guarded-failure", [](const Request&) -> Response {
        return guarded([]() -> Response { throw velkor::OSError("bus went away"); });
    });
    api.get("/api/unguarded-failure", [](const Request&) -> Response { throw velkor::OSError("scan failed"); });
    // The deferred route waits on the pool until "/api/release" (served by the loop) lets it
    // go: it can only finish if the loop kept serving while it waited.
    api.post("/api/slow", [&server](const Request&) {
        return Response::on_worker_pool([&server] {
            bool on_loop = server.loop().on_loop_thread();
            std::unique_lock lock(release_mutex);
            bool released = release_signal.wait_for(lock, std::chrono::seconds(10), [] { return release_count > 0; });
            --release_count;
            return Response::json(Json{{"ok", true}, {"ran_on_loop", on_loop}, {"released", released}});
        });
    });
    api.post("/api/release", [](const Request&) {
        {
            std::lock_guard lock(release_mutex);
            ++release_count;
        }
        release_signal.notify_all();
        return Response::json(Json{{"ok", true}});
    });
}

void add_events(HttpServer& server) {
    SocketIoServer& sio = server.sio();
    sio.on_connect([&sio](const std::string& sid, const std::string&) {
        sio.emit_to(sid, "server:hello", Json{{"message", "Velkor Tandrel connected"}});
    });
    sio.on("control:key", [&sio](const std::string& sid, const Json&) {
        sio.emit_to(sid, "control:response", Json{{"action", "error"}, {"message", "Robot not connected"}});
    });
    sio.on("test:echo", [&sio](const std::string& sid, const Json& data) { sio.emit_to(sid, "test:echo", data); });
    sio.on("test:disconnect-me", [&sio](const std::string& sid, const Json&) { sio.disconnect(sid); });
}

}  // namespace

int main() {
    ServerOptions options;
    options.host = env_or("HOST", "127.0.0.1");
    options.port = static_cast<std::uint16_t>(env_int("PORT", 8000));
    options.allowed_origins = split_list(env_or("VELKOR_ALLOWED_ORIGINS", ""));
    options.static_dir = env_or("VELKOR_STATIC_DIR", "");
    options.templates_dir = env_or("VELKOR_TEMPLATES_DIR", "");
    options.fallback_templates_dir = env_or("VELKOR_FALLBACK_TEMPLATES_DIR", "");
    options.log_requests = env_or("VELKOR_LOG_REQUESTS", "0") == "1";
    options.ping_interval_ms = env_int("VELKOR_PING_INTERVAL_MS", 25000);
    options.ping_timeout_ms = env_int("VELKOR_PING_TIMEOUT_MS", 20000);
    // Short HTTP time limits let tests watch slow and idle connections being closed.
    if (const int seconds = env_int("VELKOR_HTTP_TIMEOUT_S", 0); seconds > 0) {
        options.limits.request_read_timeout = std::chrono::seconds(seconds);
        options.limits.keep_alive_idle = std::chrono::seconds(seconds);
        options.limits.write_timeout = std::chrono::seconds(seconds);
    }

    HttpServer server(options);
    add_routes(server);
    add_events(server);
    std::shared_ptr<RepeatingTask> broadcast;
    server.on_startup([&] {
        const Json disconnected{{"status", "Disconnected"}, {"connection", nullptr}};
        broadcast = server.loop().repeat(std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                                         [&server, disconnected] { server.sio().emit("state:update", disconnected); });
        // Printed from the loop once it runs, so the port is accepting when the line appears.
        server.loop().post([&server] { velkor::print_line("LISTENING " + std::to_string(server.bound_port())); });
    });
    server.on_shutdown([&] {
        if (broadcast) broadcast->cancel();
        velkor::print_line("Server shutdown complete");
    });
    try {
        server.run();
    } catch (const velkor::Error& failure) {
        velkor::print_error_line(failure.message());
        return 1;
    }
    return 0;
}
