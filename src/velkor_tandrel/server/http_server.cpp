/*
 * Ties one HTTP and Socket.IO server to a single asio loop. Routes and steps are registered first;
 * `run` then resolves the address, builds dispatcher, context and listener in that order, runs the
 * start-up steps and blocks in the loop. A signal or `stop` leads to `stop_on_loop`, which closes
 * the listener, runs the shutdown steps and ends the loop after a short grace period. The state
 * lives in `Impl`, where `port` is atomic so that other threads can read it.
 */
#include "velkor_tandrel/server/http_server.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"
#include "velkor_tandrel/server/engineio_server.hpp"
#include "velkor_tandrel/server/event_loop_impl.hpp"
#include "velkor_tandrel/server/http_dispatch.hpp"
#include "velkor_tandrel/server/listener.hpp"
#include "velkor_tandrel/server/server_context.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

namespace velkor::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After the shutdown steps, open WebSockets get this long to finish their close handshake.
constexpr std::chrono::milliseconds close_grace{200};

EngineIoOptions engineio_options(const ServerOptions& options) {
    EngineIoOptions result;
    result.ping_interval_ms = options.ping_interval_ms;
    result.ping_timeout_ms = options.ping_timeout_ms;
    return result;
}

tcp::endpoint resolve_endpoint(const std::string& host, std::uint16_t port) {
    boost::system::error_code error;
    // Brackets are dropped only for parsing, so "[::1]" is read as "::1". A host that is no
    // literal goes to the blocking resolver, whose first result is used.
    std::string literal = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    auto address = asio::ip::make_address(literal, error);
    if (!error) return tcp::endpoint(address, port);
    asio::io_context resolver_context;
    tcp::resolver resolver(resolver_context);
    auto results = resolver.resolve(host, std::to_string(port), error);
    if (error || results.empty()) {
        throw OSError("Cannot resolve the address '" + host + "': " +
                      (error ? error.message() : std::string("no address")));
    }
    return results.begin()->endpoint();
}

}  // namespace

// Member order matters: `loop` is built from `context` and `engineio` from `loop`, so each is
// declared after what it uses.
struct HttpServer::Impl {
    explicit Impl(ServerOptions given)
        : options(std::move(given)),
          pool(options.worker_threads == 0 ? 1 : options.worker_threads),
          loop(context),
          engineio(loop, engineio_options(options)) {}

    // With `rethrow` the first failure ends the sequence and reaches the caller; without it the
    // failure is printed and the remaining steps still run.
    void run_steps(std::vector<std::function<void()>>& steps, std::string_view what, bool rethrow) {
        for (auto& step : steps) {
            try {
                step();
            } catch (const std::exception& failure) {
                if (rethrow) throw;
                print_error_line(std::string(what) + " step failed: " + failure.what());
            }
        }
    }

    // Runs on the loop thread, so a plain flag is enough to make a second stop request do nothing.
    void stop_on_loop() {
        if (stopping) return;
        stopping = true;
        if (listener) listener->close();
        // A wait still pending completes with an error, which its handler in `run` ignores.
        if (signals) signals->cancel();
        run_steps(shutdown_steps, "Shutdown", false);
        engineio.close_all();
        grace_timer.emplace(context, close_grace);
        grace_timer->async_wait([this](boost::system::error_code) { context.stop(); });
    }

    ServerOptions options;
    asio::io_context context{1};
    asio::thread_pool pool;
    AsioEventLoop loop;
    Router router;
    EngineIoServer engineio;
    std::optional<HttpDispatcher> dispatcher;
    std::optional<ServerContext> server_context;
    std::shared_ptr<Listener> listener;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> grace_timer;
    std::vector<std::function<void()>> startup_steps;
    std::vector<std::function<void()>> shutdown_steps;
    std::atomic<std::uint16_t> port{0};
    bool stopping = false;
};

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
    // Members declared after `pool` are destroyed before it, so its threads must finish first:
    // `stop` drops work not yet begun, `join` waits for work in progress.
    impl_->pool.stop();
    impl_->pool.join();
}

Router& HttpServer::api() { return impl_->router; }
SocketIoServer& HttpServer::sio() { return impl_->engineio; }
EventLoop& HttpServer::loop() { return impl_->loop; }
void HttpServer::on_startup(std::function<void()> step) { impl_->startup_steps.push_back(std::move(step)); }
void HttpServer::on_shutdown(std::function<void()> step) { impl_->shutdown_steps.push_back(std::move(step)); }
std::uint16_t HttpServer::bound_port() const { return impl_->port.load(); }

void HttpServer::run() {
    Impl& impl = *impl_;
    tcp::endpoint endpoint = resolve_endpoint(impl.options.host, impl.options.port);
    impl.dispatcher.emplace(impl.options, impl.router, endpoint.address().is_loopback());
    impl.server_context.emplace(ServerContext{impl.options, *impl.dispatcher, impl.engineio, impl.pool});
    impl.listener = std::make_shared<Listener>(impl.context, endpoint, *impl.server_context);
    // Stored before the start-up steps, so they can already read `bound_port`.
    impl.port = impl.listener->port();
    impl.loop.set_loop_thread(std::this_thread::get_id());

    impl.signals.emplace(impl.context, SIGINT, SIGTERM);
#ifdef SIGHUP
    impl.signals->add(SIGHUP);  // the terminal window was closed: stop as for Ctrl+C
#endif
    // The handler runs inside `context.run()`, so a signal during the start-up steps takes effect
    // after them.
    impl.signals->async_wait([&impl](boost::system::error_code error, int) {
        if (!error) impl.stop_on_loop();
    });
    impl.run_steps(impl.startup_steps, "Start-up", true);
    impl.listener->start();
    ask_for_short_time_slices();
    impl.context.run();
}

void HttpServer::stop() {
    // Posting moves the work to the loop thread; a call made before `run` stays queued until the
    // loop starts. The raw pointer requires the server to outlive the posted call.
    asio::post(impl_->context, [impl = impl_.get()] { impl->stop_on_loop(); });
}

}  // namespace velkor::server
