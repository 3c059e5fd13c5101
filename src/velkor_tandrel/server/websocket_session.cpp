/*
 * Runs one upgraded WebSocket connection with two flows over a single socket. A coroutine accepts
 * the upgrade, attaches to the Engine.IO server and then passes it each text message until a read
 * fails or the session ends. Outgoing frames are pulled on demand: a wake drains the queues
 * through non-blocking writes, and when the socket takes part of a frame, the line is held until
 * an asynchronous write has sent the rest. Frame headers are built by hand and written beneath the
 * Beast stream, so its own traffic and these writes have to take turns on the line. The accepted,
 * closing and ended flags decide what either flow may still do.
 */
#include "velkor_tandrel/server/websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace velkor::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// Completion gives a tuple holding the error code instead of throwing, so a peer that disconnects
// is an ordinary branch in `run`.
constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);
// A close handshake with a peer that stopped reading must not hold the connection longer.
constexpr std::chrono::seconds close_grace{5};

// The header of an unmasked, unfragmented text frame of `size` bytes; gives its length.
std::size_t encode_text_frame_header(std::array<unsigned char, 10>& header, std::size_t size) {
    header[0] = 0x81;  // FIN, text
    // Lengths below 126 fit in the second byte itself; 126 announces a 16-bit length and 127 a
    // 64-bit one, both big-endian. A size of 300 (0x012C) gives 0x81, 126, 0x01, 0x2C and a header
    // length of 4.
    if (size < 126) {
        header[1] = static_cast<unsigned char>(size);
        return 2;
    }
    const int length_bytes = size <= 0xFFFF ? 2 : 8;
    header[1] = length_bytes == 2 ? 126 : 127;
    for (int index = 0; index < length_bytes; ++index)
        header[2 + index] = static_cast<unsigned char>(size >> (8 * (length_bytes - 1 - index)));
    return 2 + static_cast<std::size_t>(length_bytes);
}
}  // namespace

WebSocketSession::WebSocketSession(asio::ip::tcp::socket socket, ServerContext& context, EioQuery query,
                                   std::string address)
    : socket_(std::move(socket)),
      context_(context),
      query_(std::move(query)),
      address_(std::move(address)) {}

void WebSocketSession::start(std::shared_ptr<WebSocketSession> session,
                             beast::http::request<beast::http::string_body> request) {
    auto executor = session->socket_.get_executor();
    // `run` takes the request by value, so it lives in the coroutine's frame for as long as the
    // accept needs it.
    asio::co_spawn(executor, [session, request = std::move(request)]() mutable {
        return session->run(std::move(request));
    }, asio::detached);
}

asio::awaitable<void> WebSocketSession::run(beast::http::request<beast::http::string_body> request) {
    // Keeps the session alive until the coroutine ends, even if the server drops its own
    // references first.
    auto self = shared_from_this();
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = false;  // Engine.IO has its own heartbeat
    timeouts.idle_timeout = websocket::stream_base::none();
    socket_.set_option(timeouts);
    socket_.set_option(websocket::permessage_deflate{});  // server_enable = false: declined
    // A message over this limit makes the read fail, which ends the loop below.
    socket_.read_message_max(context_.engineio.options().max_payload);
    socket_.auto_fragment(false);

    auto [accept_error] = co_await socket_.async_accept(request, nothrow_awaitable);
    if (accept_error) co_return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(socket_).non_blocking(true, ignored);  // a full socket must not stall the loop
    // The socket is a member of the session, so a strong pointer in its callback would be a cycle
    // that keeps both alive for good.
    socket_.next_layer().on_free([weak = weak_from_this()] {
        if (auto session = weak.lock()) session->wake();
    });
    // Until this is set `wake` does nothing, since no frame may go out before the upgrade answer.
    // During the attach `session_` is still null, so a wake can send direct frames but none from
    // the session queue.
    accepted_ = true;
    session_ = context_.engineio.attach_websocket(self, query_, address_);
    if (!session_) {
        // Setting both flags keeps `write_next` and `close` from touching the socket while the
        // refusal's close handshake runs.
        closing_ = true;
        ended_ = true;
        co_await socket_.async_close(websocket::close_code::policy_error, nothrow_awaitable);
        co_return;
    }

    beast::flat_buffer buffer;
    while (!ended_) {
        auto [read_error, bytes] = co_await socket_.async_read(buffer, nothrow_awaitable);
        if (read_error) break;
        if (!socket_.got_text()) {
            // Binary frames carry nothing this server understands: a protocol error.
            context_.engineio.close_session(session_, "binary frame");
            break;
        }
        // The text is copied out before `consume` gives the buffer's bytes up for the next
        // message.
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(bytes);
        context_.engineio.on_websocket_text(session_, self, text);
    }
    // Reached after a read error, a binary frame or `end_hard`; the server is told here in each of
    // these cases, so the code that ends a connection need not do it.
    ended_ = true;
    context_.engineio.on_websocket_closed(session_, self);
}

Frame WebSocketSession::next_frame() {
    if (!direct_.empty()) {
        Frame frame = std::move(direct_.front());
        direct_.pop_front();
        return frame;
    }
    if (!session_) return nullptr;
    return context_.engineio.next_frame(session_, this);
}

void WebSocketSession::write_next() {
    // While a frame's rest is on its way nothing else may be written, or its bytes would land
    // inside that frame. `on_written` calls this method again, so the skipped wake is not lost.
    if (ended_ || sending_rest()) return;
    if (closing_) {
        start_close();
        return;
    }
    // No frame may follow a close frame, whichever side sent it first.
    while (!ended_ && socket_.is_open() && !socket_.next_layer().busy()) {
        // A frame is taken from the queue only once the line is free, so the frames not yet sent
        // stay with their queue.
        Frame frame = next_frame();
        if (!frame) return;
        send_frame(std::move(frame));
    }
}

void WebSocketSession::send_frame(Frame frame) {
    header_size_ = encode_text_frame_header(header_, frame->size());
    const std::array<asio::const_buffer, 2> whole{asio::buffer(header_.data(), header_size_), asio::buffer(*frame)};
    auto& tcp = beast::get_lowest_layer(socket_);
    boost::system::error_code error;
    const std::size_t sent = tcp.write_some(whole, error);
    // A full socket is not a failure: `sent` is then 0 and the whole frame goes to the
    // asynchronous write below.
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        end_hard();
        return;
    }
    if (sent == asio::buffer_size(whole)) return;
    in_flight_ = std::move(frame);  // the rest's bytes must outlive the write
    socket_.next_layer().hold();
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
    rest.consume(sent);
    // The handler's shared pointer keeps `header_` and `in_flight_`, which the buffers point into,
    // alive until the write completes.
    asio::async_write(tcp, rest, [self = shared_from_this()](boost::system::error_code failure, std::size_t) {
        self->on_written(failure);
    });
}

void WebSocketSession::on_written(boost::system::error_code error) {
    in_flight_.reset();
    // The line has to be released before `write_next`, which returns at once while it is held.
    socket_.next_layer().release();
    if (error) {
        end_hard();
        return;
    }
    write_next();
}

void WebSocketSession::start_close() {
    // `close` and a later wake can both lead here; the flag lets one close handshake start.
    if (close_started_ || ended_) return;
    close_started_ = true;
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.keep_alive_pings = false;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.handshake_timeout = close_grace;
    // Setting the option replaces all the timeouts, so the earlier choices are repeated. Beast
    // applies the handshake timeout to closing as well.
    socket_.set_option(timeouts);
    socket_.async_close(websocket::close_code::normal, [self = shared_from_this()](boost::system::error_code) {});
}

void WebSocketSession::end_hard() {
    ended_ = true;
    boost::system::error_code ignored;
    // Closing the TCP socket makes the pending read in `run` fail, which leads to the server being
    // told.
    beast::get_lowest_layer(socket_).close(ignored);
}

void WebSocketSession::send_direct(Frame frame) {
    direct_.push_back(std::move(frame));
    wake();
}

void WebSocketSession::wake() {
    if (accepted_) write_next();
}

void WebSocketSession::close() {
    if (closing_ || ended_) return;
    closing_ = true;
    if (sending_rest()) {
        // A write that has not finished means the peer is not reading: no close handshake.
        end_hard();
        return;
    }
    start_close();
}

}  // namespace velkor::server
