// The WebSocket write path through the real server and a client that reads slowly: frames
// the socket takes in parts, and a pong that Beast sends while one of them is on its way.
#include "velkor_tandrel/server/http_server.hpp"
#include "velkor_tandrel/server/shared_line_socket.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace velkor::server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// The server with one event, "test:echo", answered to its sender, on a free port.
class EchoServer {
public:
    EchoServer() {
        ServerOptions options;
        options.host = "127.0.0.1";
        options.port = 0;
        server_ = std::make_unique<HttpServer>(options);
        SocketIoServer& sio = server_->sio();
        sio.on("test:echo", [&sio](const std::string& sid, const Json& data) { sio.emit_to(sid, "test:echo", data); });
        std::promise<std::uint16_t> port;
        auto listening = port.get_future();
        server_->on_startup([this, &port] {
            server_->loop().post([this, &port] { port.set_value(server_->bound_port()); });
        });
        thread_ = std::thread([this] { server_->run(); });
        if (listening.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("the server did not start listening within 10 s");
        port_ = listening.get();
    }
    ~EchoServer() {
        server_->stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::unique_ptr<HttpServer> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

std::string read_text(websocket::stream<asio::ip::tcp::socket>& client) {
    boost::beast::flat_buffer buffer;
    client.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
}

// A socket whose send buffer and peer's receive window are tiny, so every write of a
// large message goes out in many parts.
struct TinyBufferPair {
    asio::io_context context;
    asio::ip::tcp::socket client{context};
    std::unique_ptr<SharedLineSocket> line;

    TinyBufferPair() {
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        client.open(asio::ip::tcp::v4());
        client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted = acceptor.accept();
        accepted.set_option(asio::socket_base::send_buffer_size(4096));
        line = std::make_unique<SharedLineSocket>(std::move(accepted));
    }
};

TEST(SharedLineSocket, AWriteMadeWhileTheSessionHoldsTheLineGoesOutAfterItsFrame) {
    TinyBufferPair pair;
    SharedLineSocket& line = *pair.line;
    const std::string frame(1 << 20, 'f');
    const std::string control = "PONG";
    std::string order;
    int frees = 0;
    line.on_free([&] { ++frees; });

    line.hold();
    asio::async_write(line.next_layer(), asio::buffer(frame), [&](boost::system::error_code error, std::size_t) {
        order += error ? "frame failed; " : "frame; ";
        line.release();
    });
    asio::async_write(line, asio::buffer(control), [&](boost::system::error_code error, std::size_t) {
        order += error ? "control failed; " : "control; ";
    });
    EXPECT_TRUE(line.busy());

    std::string received(frame.size() + control.size(), '\0');
    asio::async_read(pair.client, asio::buffer(received), [](boost::system::error_code, std::size_t) {});
    pair.context.run_for(std::chrono::seconds(20));

    EXPECT_EQ(order, "frame; control; ");
    EXPECT_TRUE(received == frame + control) << "the control message landed inside the frame";
    EXPECT_FALSE(line.busy());
    EXPECT_EQ(frees, 1) << "the session hears once that the line is free again";
}

TEST(WebSocketLine, LargeFramesToASlowReaderAndAPongAmongThemArriveWhole) {
    EchoServer server;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.open(asio::ip::tcp::v4());
    // A small receive window makes the server's frames leave in parts.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    websocket::stream<asio::ip::tcp::socket> client(std::move(socket));
    client.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
    ASSERT_EQ(read_text(client).substr(0, 1), "0");
    client.write(asio::buffer(std::string("40")));
    ASSERT_EQ(read_text(client).substr(0, 2), "40");

    // About what the kernel buffers hold, so the server is likely mid-frame when the ping
    // comes; the last echo is asked for after the ping, so its pong comes before it.
    std::vector<std::string> expected;
    for (int index = 0; index < 5; ++index) {
        const std::size_t size = index < 4 ? 990000 : 10;
        if (index == 4) client.ping("mark");
        expected.push_back("42[\"test:echo\",\"" + std::to_string(index) + std::string(size, 'x') + "\"]");
        client.write(asio::buffer(expected.back()));
        if (index == 3) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool pong_seen = false;
    client.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == "mark") pong_seen = true;
    });
    for (std::size_t index = 0; index < expected.size(); ++index) {
        ASSERT_EQ(read_text(client), expected[index]) << "echo " << index;
    }
    EXPECT_TRUE(pong_seen);
}

}  // namespace
}  // namespace velkor::server
