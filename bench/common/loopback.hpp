// Small pieces the floor benchmarks share: a failure check that names the call, and
// connected loopback TCP pairs with Nagle off, as the page's WebSocket has. Linux only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkor::bench {

inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

// `count` connected pairs: the clients' ends first, the server's ends second.
inline std::pair<std::vector<int>, std::vector<int>> loopback_pairs(int count) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
    require(::listen(listener, count) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "listen");
    std::vector<int> clients, servers;
    for (int index = 0; index < count; ++index) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        require(::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), length) == 0, "connect");
        servers.push_back(::accept(listener, nullptr, nullptr));
        require(servers.back() >= 0, "accept");
        int on = 1;
        ::setsockopt(clients.back(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ::close(listener);
    return {clients, servers};
}

}  // namespace velkor::bench
