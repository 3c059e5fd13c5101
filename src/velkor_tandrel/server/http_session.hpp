#pragma once
// One HTTP/1.1 connection: reads requests one after another (keep-alive), answers each
// through the dispatcher, waits for deferred and long-poll answers without blocking the
// loop, and hands WebSocket upgrades of "/socket.io" to a `WebSocketSession`.
// Thread: the event loop only.
#include "velkor_tandrel/server/server_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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
    void log_request(const IncomingRequest& request, int status) const;

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    ServerContext& context_;
    std::string address_;
};

}  // namespace velkor::server
