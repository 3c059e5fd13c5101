#include "velkor_tandrel/server/listener.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/server/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::server {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void throw_bind_error(const tcp::endpoint& endpoint, const boost::system::error_code& error) {
    throw OSError("[Errno " + std::to_string(error.value()) + "] error while attempting to bind on address ('" +
                  endpoint.address().to_string() + "', " + std::to_string(endpoint.port()) +
                  "): " + error.message());
}

}  // namespace

Listener::Listener(asio::io_context& context, const tcp::endpoint& endpoint, ServerContext& server)
    : acceptor_(context), server_(server) {
    boost::system::error_code error;
    acceptor_.open(endpoint.protocol(), error);
#ifndef _WIN32
    // A restart must not wait for the old connections' TIME_WAIT. Windows needs no such
    // option, and there it would let a second program bind a port that is in use.
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw_bind_error(endpoint, error);
    port_ = acceptor_.local_endpoint().port();
}

void Listener::start() {
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); },
                   asio::detached);
}

void Listener::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> Listener::accept_loop() {
    auto self = shared_from_this();
    while (acceptor_.is_open()) {
        auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) break;
        if (error) {
            // Out of descriptors and the like: wait a little instead of spinning.
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        socket.set_option(tcp::no_delay(true), error);
        HttpSession::start(std::make_shared<HttpSession>(std::move(socket), server_));
    }
}

}  // namespace velkor::server
