#pragma once
// Accepts TCP connections on the bound address and starts an `HttpSession` for each.
// Thread: the event loop only.
#include "velkor_tandrel/server/server_context.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace velkor::server {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds and listens at once; throws `OSError` with the reason when that fails.
    Listener(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& endpoint,
             ServerContext& server);
    void start();
    void close();
    std::uint16_t port() const { return port_; }

private:
    boost::asio::awaitable<void> accept_loop();

    boost::asio::ip::tcp::acceptor acceptor_;
    ServerContext& server_;
    std::uint16_t port_ = 0;
};

}  // namespace velkor::server
