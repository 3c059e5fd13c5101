#pragma once
// The TCP socket under a WebSocket stream, written by two parties: Beast (the handshake
// answer, pongs, close frames) and the session, which puts its frames on the socket itself
// because a broadcast then costs one system call per client and nothing more. The bytes of
// one party's message must never land inside the other's, so a party whose message is only
// partly written holds the line and the other waits: a Beast write is parked until the
// session's frame is out, and the session keeps its frames queued until Beast's write is
// out. Thread: the event loop only.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <functional>
#include <memory>
#include <utility>

namespace velkor::server {

class SharedLineSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    explicit SharedLineSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }

    bool busy() const { return beast_writing_ || session_writing_; }
    bool held() const { return session_writing_; }

    // The session holds the line while the rest of a frame it could not send at once goes
    // out, and releases it then; a Beast write parked meanwhile starts on release.
    void hold() { session_writing_ = true; }
    void release() {
        session_writing_ = false;
        if (auto parked = std::move(parked_)) parked->start();
    }

    // Called each time Beast gives the line back, so the session can send what it queued.
    void on_free(std::function<void()> callback) { on_free_ = std::move(callback); }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
        return socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
        return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
            [this](auto completion, const ConstBuffers& data) {
                if (!session_writing_) {
                    start_beast_write(data, std::move(completion));
                    return;
                }
                parked_ = std::make_unique<ParkedWrite<ConstBuffers, decltype(completion)>>(
                    *this, data, std::move(completion));
            },
            handler, buffers);
    }

private:
    // Beast writes one message at a time, so at most one write is ever parked.
    struct Parked {
        virtual ~Parked() = default;
        virtual void start() = 0;
    };
    template <class ConstBuffers, class Handler>
    struct ParkedWrite : Parked {
        ParkedWrite(SharedLineSocket& line, const ConstBuffers& data, Handler completion)
            : line(line), data(data), completion(std::move(completion)) {}
        void start() override { line.start_beast_write(data, std::move(completion)); }
        SharedLineSocket& line;
        ConstBuffers data;
        Handler completion;
    };

    template <class ConstBuffers, class Handler>
    void start_beast_write(const ConstBuffers& data, Handler completion) {
        beast_writing_ = true;
        const std::size_t handed = boost::asio::buffer_size(data);
        socket_.async_write_some(
            data, [this, handed, completion = std::move(completion)](boost::system::error_code error,
                                                                     std::size_t written) mutable {
                // Beast comes back for the rest of a message written in part, so the line
                // stays its own until all it handed over is out. Its messages (control
                // frames, the handshake answer) are far below one write's 64 KiB.
                const bool line_given_back = error || written == handed;
                if (line_given_back) beast_writing_ = false;
                // The completion may end the session that owns this line (a read that
                // failed ends it), so nothing of `this` is touched after it: the callback
                // holds only a weak reference to the session.
                std::function<void()> notify = line_given_back && !session_writing_ ? on_free_ : nullptr;
                std::move(completion)(error, written);
                if (notify) notify();
            });
    }

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<Parked> parked_;
    std::function<void()> on_free_;
    bool beast_writing_ = false;
    bool session_writing_ = false;
};

// Closing the WebSocket ends with the TCP socket's own teardown.
inline void teardown(boost::beast::role_type role, SharedLineSocket& socket, boost::system::error_code& error) {
    boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, SharedLineSocket& socket, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velkor::server
