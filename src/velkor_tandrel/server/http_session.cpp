#include "velkor_tandrel/server/http_session.hpp"

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/server/response_text.hpp"
#include "velkor_tandrel/server/websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <optional>
#include <sys/socket.h>

// GCC 12 pairs a coroutine frame's class-level delete with the aligned_alloc inside Asio's
// frame allocator and warns; both ends are Asio's own recycling allocator and they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velkor::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto nothrow_awaitable = asio::as_tuple(asio::use_awaitable);

std::string header_text(const http::request<http::string_body>& request, http::field field) {
    auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

IncomingRequest incoming_from(const http::request<http::string_body>& request) {
    IncomingRequest incoming;
    incoming.method = std::string(request.method_string());
    incoming.target = std::string(request.target());
    incoming.host = header_text(request, http::field::host);
    incoming.origin = header_text(request, http::field::origin);
    incoming.content_type = header_text(request, http::field::content_type);
    incoming.access_control_request_method = header_text(request, http::field::access_control_request_method);
    incoming.access_control_request_headers = header_text(request, http::field::access_control_request_headers);
    incoming.accept_encoding = header_text(request, http::field::accept_encoding);
    incoming.if_none_match = header_text(request, http::field::if_none_match);
    incoming.body = request.body();
    incoming.websocket_upgrade = beast::websocket::is_upgrade(request);
    return incoming;
}

OutgoingAnswer plain_error(int status, std::string text) {
    return OutgoingAnswer{status, "text/plain; charset=utf-8", std::move(text), {}};
}

}  // namespace

HttpSession::HttpSession(asio::ip::tcp::socket socket, ServerContext& context)
    : socket_(std::move(socket)), watchdog_(socket_.get_executor()), context_(context) {
    boost::system::error_code error;
    auto endpoint = socket_.remote_endpoint(error);
    address_ = error ? "unknown" : endpoint.address().to_string();
}

void HttpSession::start(std::shared_ptr<HttpSession> session) {
    auto executor = session->socket_.get_executor();
    asio::co_spawn(executor, [session] { return session->run(); }, asio::detached);
}

asio::awaitable<void> HttpSession::run() {
    auto self = shared_from_this();
    bool first_request = true;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(context_.options.limits.header_bytes));
        parser.body_limit(context_.options.limits.body_bytes);
        // An idle keep-alive connection and a slow request are both bounded.
        set_deadline(first_request ? context_.options.limits.request_read_timeout : context_.options.limits.keep_alive_idle);
        first_request = false;
        auto [read_error, bytes] = co_await http::async_read(socket_, buffer_, parser, nothrow_awaitable);
        if (read_error == http::error::body_limit) {
            co_await refuse_and_linger(413, "Request body too large");
            break;
        }
        if (read_error == http::error::header_limit) {
            co_await refuse_and_linger(431, "Request header fields too large");
            break;
        }
        if (read_error) break;
        clear_deadline();

        http::request<http::string_body> request = parser.release();
        IncomingRequest incoming = incoming_from(request);
        Dispatch dispatch = context_.dispatcher.dispatch(incoming);
        if (dispatch.kind == Dispatch::Kind::WebSocket) {
            if (auto refusal = context_.engineio.refusal_for(dispatch.query, incoming.method, true)) {
                dispatch.kind = Dispatch::Kind::Answer;
                dispatch.answer = OutgoingAnswer{refusal->status, refusal->content_type, refusal->body, {}};
            } else {
                log_request(incoming, 101);
                finish();
                auto websocket = std::make_shared<WebSocketSession>(std::move(socket_), context_, dispatch.query, address_);
                WebSocketSession::start(websocket, std::move(request));
                co_return;
            }
        }
        if (dispatch.kind == Dispatch::Kind::Stream) {
            log_request(incoming, 200);
            co_await answer_stream(std::move(dispatch.stream), dispatch.cors_headers);
            break;
        }
        OutgoingAnswer answer;
        switch (dispatch.kind) {
            case Dispatch::Kind::Answer: answer = std::move(dispatch.answer); break;
            case Dispatch::Kind::Deferred: answer = co_await answer_deferred(std::move(dispatch.deferred)); break;
            case Dispatch::Kind::EngineIo: answer = co_await answer_engineio(incoming, dispatch.query); break;
            case Dispatch::Kind::WebSocket:
            case Dispatch::Kind::Stream: break;
        }
        log_request(incoming, answer.status);
        const bool keep_alive = request.keep_alive();
        const bool sent = co_await send(response_text(answer, dispatch.cors_headers,
                                                      {request.version(), keep_alive, request.method() == http::verb::head}));
        if (!sent || !keep_alive) break;
    }
    finish();
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> HttpSession::send(std::string response) {
    set_deadline(context_.options.limits.write_timeout);
    auto [error, written] = co_await asio::async_write(socket_, asio::buffer(response), nothrow_awaitable);
    clear_deadline();
    co_return !error;
}

void HttpSession::set_deadline(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (!watchdog_armed_) arm_watchdog();
}

void HttpSession::arm_watchdog() {
    // A deadline moved later leaves the timer where it was; when it fires it re-arms for
    // the deadline then in force, so a request costs no timer operation.
    watchdog_armed_ = true;
    watchdog_.expires_at(deadline_);
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& error) { self->on_watchdog(error); });
}

void HttpSession::on_watchdog(const boost::system::error_code& error) {
    watchdog_armed_ = false;
    if (error == asio::error::operation_aborted || finished_ || deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < deadline_) {
        arm_watchdog();
        return;
    }
    // Closing cancels the pending read or write, which ends the session.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void HttpSession::finish() {
    finished_ = true;
    watchdog_.cancel();
}

asio::awaitable<void> HttpSession::refuse_and_linger(int status, std::string text) {
    if (!co_await send(response_text(plain_error(status, std::move(text)), {}, {11, false, false}))) co_return;
    // The client is most likely still sending the body it is refused for. Closing now would
    // reset the connection before it reads the answer, so drop what still comes, bounded in
    // time and size, after saying that nothing more will be sent.
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;
    set_deadline(std::chrono::seconds(2));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < kLingerBytes;) {
        auto [read_error, count] = co_await socket_.async_read_some(asio::buffer(sink), nothrow_awaitable);
        if (read_error) break;
        drained += count;
    }
}

asio::awaitable<OutgoingAnswer> HttpSession::answer_engineio(const IncomingRequest& request, const EioQuery& query) {
    // The Engine.IO server answers at once or later (a long poll); a timer set to "never"
    // is the signal that the answer has arrived.
    struct Waiter {
        explicit Waiter(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        std::optional<EioHttpAnswer> answer;
    };
    auto waiter = std::make_shared<Waiter>(socket_.get_executor());
    waiter->timer.expires_at(std::chrono::steady_clock::time_point::max());
    context_.engineio.handle_polling(request.method, query, request.body, address_, [waiter](EioHttpAnswer answer) {
        waiter->answer = std::move(answer);
        waiter->timer.cancel();
    });
    while (!waiter->answer) {
        auto [error] = co_await waiter->timer.async_wait(nothrow_awaitable);
        if (!waiter->answer && error != asio::error::operation_aborted) break;
    }
    if (!waiter->answer) co_return plain_error(500, "Internal Server Error");
    co_return OutgoingAnswer{waiter->answer->status, waiter->answer->content_type, std::move(waiter->answer->body), {}};
}

namespace {
// The work travels as a coroutine parameter, which lives in the coroutine's own frame: a
// lambda's captures would belong to a closure object that GCC 12 may destroy twice.
asio::awaitable<OutgoingAnswer> run_on_pool(std::function<Response()> work) {
    co_return HttpDispatcher::run_handler(work);
}
}  // namespace

asio::awaitable<OutgoingAnswer> HttpSession::answer_deferred(std::function<Response()> work) {
    // Runs on a pool thread; the coroutine resumes on the loop when the answer is ready.
    auto [failure, answer] = co_await asio::co_spawn(context_.pool, run_on_pool(std::move(work)), nothrow_awaitable);
    if (failure) co_return plain_error(500, "Internal Server Error");
    co_return answer;
}

namespace {

constexpr std::string_view kBoundary = "velkorframe";
constexpr auto kStreamRecheck = std::chrono::seconds(1);
// A small send buffer keeps what a slow viewer has not taken yet to a frame or two, so
// what it sees next is the newest picture rather than seconds-old ones in the pipe.
constexpr int kStreamSendBuffer = 16 * 1024;

// The head of a live answer: no length, the connection closes when the stream ends.
std::string stream_head(const HeaderList& extra) {
    OutgoingAnswer head{200, "multipart/x-mixed-replace; boundary=" + std::string(kBoundary), "", {}};
    head.headers = {{"Cache-Control", "no-store"}, {"Connection", "close"}};
    head.headers.insert(head.headers.end(), extra.begin(), extra.end());
    std::string text = response_text(head, {}, {11, false, false});
    // The head alone: drop the empty body's "Content-Length: 0".
    const auto length = text.find("Content-Length: 0\r\n");
    if (length != std::string::npos) text.erase(length, std::string_view("Content-Length: 0\r\n").size());
    return text;
}

std::string part_head(const StreamPart& part) {
    std::string text = "--" + std::string(kBoundary) + "\r\nContent-Type: " + part.content_type +
                       "\r\nContent-Length: " + std::to_string(part.body->size()) + "\r\n";
    for (const auto& [name, value] : part.headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// Wakes a waiting stream from any thread: the flag and the timer belong to the loop.
struct StreamWaker {
    explicit StreamWaker(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    bool woken = false;
};

}  // namespace

asio::awaitable<void> HttpSession::answer_stream(std::shared_ptr<PartStream> stream, const HeaderList& extra) {
    auto executor = socket_.get_executor();
    auto waker = std::make_shared<StreamWaker>(executor);
    stream->on_ready([executor, weak = std::weak_ptr<StreamWaker>(waker)] {
        asio::post(executor, [weak] {
            if (auto waker = weak.lock()) {
                waker->woken = true;
                waker->timer.cancel();
            }
        });
    });
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    if (!co_await send(stream_head(extra))) co_return;
    for (;;) {
        // Plain statements around each co_await: GCC 12 mishandles variables declared in
        // the condition of a statement whose body suspends.
        std::optional<StreamPart> part = stream->next();
        if (part) {
            const std::string head = part_head(*part);
            const std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(*part->body),
                                                            asio::buffer("\r\n", 2)};
            set_deadline(context_.options.limits.write_timeout);
            auto [error, written] = co_await asio::async_write(socket_, buffers, nothrow_awaitable);
            clear_deadline();
            if (error) co_return;
            continue;
        }
        if (stream->ended() || peer_closed()) co_return;
        if (waker->woken) {
            waker->woken = false;
            continue;
        }
        waker->timer.expires_after(kStreamRecheck);
        co_await waker->timer.async_wait(nothrow_awaitable);
        waker->woken = false;
    }
}

// A client that went away while nothing was sent is only seen by looking: the end of
// its side of the connection is waiting to be read.
bool HttpSession::peer_closed() {
    char byte;
    const auto received = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void HttpSession::log_request(const IncomingRequest& request, int status) {
    if (!context_.options.log_requests) return;
    const auto line = address_ + " - \"" + request.method + " " + request.target + " HTTP/1.1\" " + std::to_string(status);
    // Under load one pass of the loop answers many requests; their lines go out in one write
    // once the pass's ready work is done, before the loop next waits.
    if (logging::queue_info(line)) asio::post(socket_.get_executor(), [] { logging::flush(); });
}

}  // namespace velkor::server
