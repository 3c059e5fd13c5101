#pragma once
// One WebSocket connection of the Engine.IO transport: reads text frames and hands them
// to the Engine.IO server, writes the frames of its session in order. Each frame goes
// straight to the socket when `wake` comes; only the rest of a frame the socket could not
// take at once waits for an asynchronous write, and later frames wait behind it. Declines
// permessage-deflate. Thread: the event loop only.
#include "velkor_tandrel/server/server_context.hpp"
#include "velkor_tandrel/server/shared_line_socket.hpp"
#include "velkor_tandrel/server/websocket_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

namespace velkor::server {

class WebSocketSession : public WebSocketLink, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(boost::asio::ip::tcp::socket socket, ServerContext& context, EioQuery query,
                     std::string address);

    // Accepts the upgrade `request` and serves the connection until it ends.
    static void start(std::shared_ptr<WebSocketSession> session,
                      boost::beast::http::request<boost::beast::http::string_body> request);

    void send_direct(Frame frame) override;
    void wake() override;
    void close() override;

private:
    boost::asio::awaitable<void> run(boost::beast::http::request<boost::beast::http::string_body> request);
    void write_next();
    void send_frame(Frame frame);
    void on_written(boost::system::error_code error);
    bool sending_rest() { return socket_.next_layer().held(); }  // a frame's rest is on its way
    void start_close();
    void end_hard();
    Frame next_frame();

    boost::beast::websocket::stream<SharedLineSocket> socket_;
    ServerContext& context_;
    EioQuery query_;
    std::string address_;
    std::shared_ptr<EioSession> session_;
    std::deque<Frame> direct_;
    Frame in_flight_;  // a frame whose rest is being written
    std::array<unsigned char, 10> header_{};  // the in-flight frame's WebSocket header
    std::size_t header_size_ = 0;
    bool accepted_ = false;
    bool closing_ = false;
    bool close_started_ = false;
    bool ended_ = false;
};

}  // namespace velkor::server
