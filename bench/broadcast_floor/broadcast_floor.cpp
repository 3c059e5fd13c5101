// The CPU that the state broadcast's sends cost a server on this machine, with nothing else
// done: one 64-byte WebSocket text frame to each of N loopback TCP clients every 50 ms, read
// by a separate process through epoll, as the load generator reads them. Over loopback the
// kernel runs the receiving side's TCP path inside each send, so this is most of what any
// server pays for the broadcast, whatever it is written in.
//
//   velkor-broadcast-floor [clients=100] [seconds=20]   prints the sender's CPU s/s, user and system
//
// Compare it with the server CPU figures of the shared bench's ws scenarios.
#include "common/loopback.hpp"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct CpuSeconds {
    double user = 0;
    double system = 0;
};

CpuSeconds cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Reads every client until one of them closes, which happens when the sender exits.
[[noreturn]] void run_reader(const std::vector<int>& clients, const std::vector<int>& servers) {
    for (int server : servers) ::close(server);
    const int poller = ::epoll_create1(0);
    for (int client : clients) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = client;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &interest);
    }
    std::array<epoll_event, 256> ready{};
    std::array<char, 4096> buffer{};
    for (;;) {
        const int count = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 1000);
        for (int index = 0; index < count; ++index) {
            if (::read(ready[index].data.fd, buffer.data(), buffer.size()) <= 0) ::_exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const int clients_wanted = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 1000) : 100;
    const double seconds = argc > 2 ? std::clamp(std::atof(argv[2]), 1.0, 600.0) : 20.0;
    const auto [clients, servers] = velkor::bench::loopback_pairs(clients_wanted);
    const pid_t reader = ::fork();
    if (reader == 0) run_reader(clients, servers);
    for (int client : clients) ::close(client);

    // The size of an encoded "state:update" for a disconnected arm, in one text frame.
    std::array<char, 64> frame{};
    frame.fill('x');
    frame[0] = static_cast<char>(0x81);
    frame[1] = static_cast<char>(frame.size() - 2);

    const CpuSeconds cpu_before = cpu_seconds();
    const auto start = Clock::now();
    auto next_tick = start;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        for (int server : servers) ::send(server, frame.data(), frame.size(), MSG_NOSIGNAL);
        next_tick += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next_tick);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuSeconds cpu_after = cpu_seconds();
    const double user = cpu_after.user - cpu_before.user;
    const double system = cpu_after.system - cpu_before.system;
    ::kill(reader, SIGKILL);
    ::waitpid(reader, nullptr, 0);
    std::printf("%d clients at 20 Hz, sends only: %.4f CPU s/s (user %.4f, system %.4f) over %.1f s\n",
                clients_wanted, (user + system) / wall, user / wall, system / wall, wall);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "velkor-broadcast-floor: %s\n", error.what());
    return 1;
}
