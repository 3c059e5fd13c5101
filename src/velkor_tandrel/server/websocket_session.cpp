#include "velkor_tandrel/server/websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace velkor::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
// A close handshake with a peer that stopped reading must not hold the connection longer.
constexpr std::chrono::seconds close_grace{5};
}  // namespace

WebSocketSession::WebSocketSession(beast::tcp_stream stream, ServerContext& context, EioQuery query,
                                   std::string address)
    : socket_(std::move(stream)),
      context_(context),
      query_(std::move(query)),
      address_(std::move(address)),
      wake_timer_(socket_.get_executor()) {}

void WebSocketSession::start(std::shared_ptr<WebSocketSession> session,
                             beast::http::request<beast::http::string_body> request) {
    auto executor = session->socket_.get_executor();
    asio::co_spawn(executor, [session, request = std::move(request)]() mutable {
        return session->run(std::move(request));
    }, asio::detached);
}

asio::awaitable<void> WebSocketSession::run(beast::http::request<beast::http::string_body> request) {
    auto self = shared_from_this();
    beast::get_lowest_layer(socket_).expires_never();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = false;  // Engine.IO has its own heartbeat
    timeouts.idle_timeout = websocket::stream_base::none();
    socket_.set_option(timeouts);
    socket_.set_option(websocket::permessage_deflate{});  // server_enable = false: declined
    socket_.read_message_max(context_.engineio.options().max_payload);
    socket_.auto_fragment(false);

    auto [accept_error] = co_await socket_.async_accept(request, nothrow_awaitable);
    if (accept_error) co_return;
    session_ = context_.engineio.attach_websocket(self, query_, address_);
    if (!session_) {
        closing_ = true;
        co_await socket_.async_close(websocket::close_code::policy_error, nothrow_awaitable);
        co_return;
    }
    asio::co_spawn(socket_.get_executor(), write_loop(), asio::detached);

    beast::flat_buffer buffer;
    while (!ended_) {
        auto [read_error, bytes] = co_await socket_.async_read(buffer, nothrow_awaitable);
        if (read_error) break;
        if (!socket_.got_text()) {
            // Binary frames carry nothing this server understands: a protocol error.
            context_.engineio.close_session(session_, "binary frame");
            break;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(bytes);
        context_.engineio.on_websocket_text(session_, self, text);
    }
    ended_ = true;
    wake_timer_.cancel();
    context_.engineio.on_websocket_closed(session_, self);
}

Frame WebSocketSession::next_frame() {
    if (!direct_.empty()) {
        Frame frame = std::move(direct_.front());
        direct_.pop_front();
        return frame;
    }
    return context_.engineio.next_frame(session_, this);
}

asio::awaitable<void> WebSocketSession::write_loop() {
    auto self = shared_from_this();
    while (!ended_) {
        Frame frame = closing_ ? nullptr : next_frame();
        if (!frame) {
            if (closing_) break;
            wake_timer_.expires_at(std::chrono::steady_clock::time_point::max());
            co_await wake_timer_.async_wait(nothrow_awaitable);
            continue;
        }
        writing_ = true;
        socket_.text(true);
        auto [write_error, bytes] = co_await socket_.async_write(asio::buffer(*frame), nothrow_awaitable);
        writing_ = false;
        if (write_error) {
            ended_ = true;
            beast::get_lowest_layer(socket_).close();
            co_return;
        }
    }
    if (closing_ && !ended_) {
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.keep_alive_pings = false;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.handshake_timeout = close_grace;
        socket_.set_option(timeouts);
        co_await socket_.async_close(websocket::close_code::normal, nothrow_awaitable);
    }
}

void WebSocketSession::send_direct(Frame frame) {
    direct_.push_back(std::move(frame));
    wake();
}

void WebSocketSession::wake() { wake_timer_.cancel(); }

void WebSocketSession::close() {
    if (closing_ || ended_) return;
    closing_ = true;
    if (writing_) {
        // A write that has not finished means the peer is not reading: no close handshake.
        ended_ = true;
        beast::get_lowest_layer(socket_).close();
        return;
    }
    wake();
}

}  // namespace velkor::server
