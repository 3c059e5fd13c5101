// The machine's floor for a key press: the same hops as "control:key" to the goal's sync
// write, with no work done at any of them. A client sends one byte over loopback TCP; a
// relay process answers it with three request/answer round trips over the bus and a final
// write; the servo process at the far end stamps the final byte on the monotonic clock.
// Pauses 35 ms between presses, as the key benchmark does.
//
// Two buses take turns, press by press, so that both see the same moments of the machine:
// a pseudo-terminal in raw mode, as the virtual servo bus is, and a Unix socket pair, which
// has the same processes and wake-ups but not the terminal layer. On Linux each direction
// of a pseudo-terminal is handed on by a kernel worker thread; the difference between the
// two lines is what that costs here.
//
//   velkor-latency-floor [presses]      prints p50 / p90 / p99 / max in milliseconds, per bus
//
// The relay and the servo ask for short time slices, as the dashboard's threads on this path
// do, so that both meet the scheduler on the same terms. What the dashboard adds on top of
// the pseudo-terminal's figures is its own work.
#include "common/loopback.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using velkor::bench::require;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool read_byte(int fd, char& byte) { return ::read(fd, &byte, 1) == 1; }
void write_byte(int fd, char byte) { require(::write(fd, &byte, 1) == 1, "write"); }

void make_raw(int fd) {
    termios mode{};
    require(::tcgetattr(fd, &mode) == 0, "tcgetattr");
    ::cfmakeraw(&mode);
    require(::tcsetattr(fd, TCSANOW, &mode) == 0, "tcsetattr");
}

// A bus whose two ends are `relay` and `servo`.
struct Bus {
    const char* name;
    int relay = -1;
    int servo = -1;
};

Bus pseudo_terminal_bus() {
    Bus bus{"pseudo-terminal"};
    require(::openpty(&bus.relay, &bus.servo, nullptr, nullptr, nullptr) == 0, "openpty");
    make_raw(bus.relay);
    make_raw(bus.servo);
    return bus;
}

Bus socket_pair_bus() {
    Bus bus{"socket pair"};
    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "socketpair");
    bus.relay = ends[0];
    bus.servo = ends[1];
    return bus;
}

// Answers each request byte 'r' with 'a'; stamps each final byte 'w' into `stamps`.
[[noreturn]] void run_servo(int bus, int stamps) {
    velkor::ask_for_short_time_slices();
    char byte = 0;
    while (read_byte(bus, byte)) {
        if (byte == 'r') write_byte(bus, 'a');
        if (byte == 'w') {
            const std::int64_t stamp = now_ns();
            require(::write(stamps, &stamp, sizeof stamp) == sizeof stamp, "write");
        }
    }
    ::_exit(0);
}

// Turns each key byte into three round trips on the bus and a final write.
[[noreturn]] void run_relay(int socket, int bus) {
    velkor::ask_for_short_time_slices();
    char byte = 0;
    while (read_byte(socket, byte)) {
        for (int round_trip = 0; round_trip < 3; ++round_trip) {
            write_byte(bus, 'r');
            require(read_byte(bus, byte), "read");
        }
        write_byte(bus, 'w');
    }
    ::_exit(0);
}

// The servo's stamp of one press; a press lost on the way ends the run after two seconds.
std::int64_t read_stamp(int stamps) {
    pollfd ready{stamps, POLLIN, 0};
    require(::poll(&ready, 1, 2000) == 1, "waiting for the servo");
    std::int64_t stamp = 0;
    require(::read(stamps, &stamp, sizeof stamp) == sizeof stamp, "read");
    return stamp;
}

double percentile_ms(const std::vector<std::int64_t>& sorted, double fraction) {
    const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    return sorted[index] / 1e6;
}

// One bus with its relay and servo processes, and the client's end of the relay's socket.
struct Path {
    const char* name = "";
    int client = -1;
    pid_t servo = -1;
    pid_t relay = -1;
    std::vector<std::int64_t> latencies;
};

Path start_path(const Bus& bus, int stamps) {
    const auto [clients, servers] = velkor::bench::loopback_pairs(1);
    const int client = clients.front();
    const int relay_socket = servers.front();
    Path path;
    path.name = bus.name;
    path.client = client;
    path.servo = ::fork();
    if (path.servo == 0) run_servo(bus.servo, stamps);
    path.relay = ::fork();
    if (path.relay == 0) run_relay(relay_socket, bus.relay);
    return path;
}

void stop_path(const Path& path) {
    for (pid_t helper : {path.servo, path.relay}) {
        if (helper <= 0) continue;
        ::kill(helper, SIGKILL);
        ::waitpid(helper, nullptr, 0);
    }
}

void print_latencies(Path& path) {
    auto& sorted = path.latencies;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-16s n=%zu p50=%.3f p90=%.3f p99=%.3f max=%.3f ms\n", path.name, sorted.size(),
                percentile_ms(sorted, 0.5), percentile_ms(sorted, 0.9), percentile_ms(sorted, 0.99),
                sorted.back() / 1e6);
}

}  // namespace

int main(int argc, char** argv) try {
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    int stamps[2];
    require(::pipe(stamps) == 0, "pipe");
    std::vector<Path> paths;
    // Whatever happens below, no helper outlives the run.
    const auto stop_helpers = [&] {
        for (const Path& path : paths) stop_path(path);
    };
    try {
        paths.push_back(start_path(pseudo_terminal_bus(), stamps[1]));
        paths.push_back(start_path(socket_pair_bus(), stamps[1]));
        for (int press = 0; press < presses; ++press) {
            for (Path& path : paths) {
                const std::int64_t sent = now_ns();
                write_byte(path.client, 'k');
                path.latencies.push_back(read_stamp(stamps[0]) - sent);
                std::this_thread::sleep_for(std::chrono::milliseconds(35));
            }
        }
    } catch (...) {
        stop_helpers();
        throw;
    }
    stop_helpers();
    for (Path& path : paths) print_latencies(path);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "velkor-latency-floor: %s\n", error.what());
    return 1;
}
