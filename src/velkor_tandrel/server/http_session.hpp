#pragma once
// One HTTP/1.1 connection: reads requests one after another (keep-alive), answers each
// through the dispatcher, waits for deferred and long-poll answers without blocking the
// loop, streams live multipart answers, and hands WebSocket upgrades of "/socket.io" to a `WebSocketSession`.
// Thread: the event loop only.
#include "velkor_tandrel/server/server_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velkor::server {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, ServerContext& context);
    static void start(std::shared_ptr<HttpSession> session);

private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<bool> send(std::string response);  // false: the connection is gone
    boost::asio::awaitable<void> refuse_and_linger(int status, std::string text);
    boost::asio::awaitable<OutgoingAnswer> answer_engineio(const IncomingRequest& request, const EioQuery& query);
    boost::asio::awaitable<OutgoingAnswer> answer_deferred(std::function<Response()> work);
    boost::asio::awaitable<void> answer_stream(std::shared_ptr<PartStream> stream, const HeaderList& extra);
    bool peer_closed();
    void log_request(const IncomingRequest& request, int status);

    // Reads and writes are bounded by a deadline: setting one costs a clock read, and one
    // timer per connection closes the socket once the deadline has passed.
    using Clock = std::chrono::steady_clock;
    void set_deadline(Clock::duration limit);
    void clear_deadline() { deadline_ = Clock::time_point::max(); }
    void arm_watchdog();
    void on_watchdog(const boost::system::error_code& error);
    void finish();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer watchdog_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool watchdog_armed_ = false;
    bool finished_ = false;
    boost::beast::flat_buffer buffer_;
    ServerContext& context_;
    std::string address_;
};

}  // namespace velkor::server
