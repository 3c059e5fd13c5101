// The machine's floor for the teleoperation loop: each cycle the same bus transactions as
// the follower loop's, with no work done around them. Two pseudo-terminals in raw mode, as
// the virtual servo buses are; at the far end of each a process stands in for six servos:
// it takes a sync read request by its byte count and answers it with six status packets'
// worth of bytes, and takes the follower's sync write without answering. The cycle is the
// follower loop's: read the follower's six positions, read the leader's, write six goals to
// the follower, then sleep until the next cycle's deadline on the same clock and call, with
// the same punctual wake-ups and short time slices.
//
// Answers wait as long as the simulator's `--wire-time` makes them: each status packet its
// own bytes at 1,000,000 baud (8 bytes, 80 µs) from the moment the request is whole, the
// six of one sync read being due together and going out in one write; the request's own
// bytes take no time there, nor here. A real bus takes 0.62 ms for the same read.
//
//   velkor-teleop-floor [seconds] [rate_hz ...]   default 3 s at 100 200 300 500 1000 Hz
//
// Prints per rate what the teleoperation benchmark prints for the real loop: the rate
// reached, period and jitter (|period - asked period|) p50 / p99 and work per cycle p50 /
// p99 in milliseconds, and whether the rate held (98 % of it reached).
#include "common/loopback.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using velkor::bench::require;
using Clock = std::chrono::steady_clock;

// A sync read of Present_Position (2 bytes) from six servos: header, id, length,
// instruction, address, count, six ids, checksum. Each answer: header, id, length, error,
// two bytes, checksum. The sync write of six goals: header, id, length, instruction,
// address, count, six times id and two bytes, checksum.
constexpr std::size_t kReadRequestBytes = 14;
constexpr std::size_t kAnswerBytes = 6 * 8;
constexpr std::size_t kWriteBytes = 26;
constexpr auto kAnswerWireTime = std::chrono::microseconds(8 * 10);

void make_raw(int fd) {
    termios mode{};
    require(::tcgetattr(fd, &mode) == 0, "tcgetattr");
    ::cfmakeraw(&mode);
    require(::tcsetattr(fd, TCSANOW, &mode) == 0, "tcsetattr");
}

// False when the other end is gone.
bool read_exactly(int fd, char* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t k = ::read(fd, buffer + got, count - got);
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

void write_all(int fd, const char* bytes, std::size_t count) {
    require(::write(fd, bytes, count) == static_cast<ssize_t>(count), "write");
}

// Sleeps as the simulator's bus thread does while an answer is not yet due: ppoll with the
// time left, at the default timer slack.
void sleep_until(Clock::time_point due) {
    for (auto now = Clock::now(); now < due; now = Clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
        const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        ::ppoll(nullptr, 0, &timeout, nullptr);
    }
}

// Six servos on one bus: answers each sync read after the answers' wire time; on the
// follower's bus each read is followed by a sync write, which gets no answer.
[[noreturn]] void run_servos(int bus, bool takes_writes) {
    velkor::ask_for_short_time_slices();
    std::array<char, kWriteBytes> request{};
    const std::array<char, kAnswerBytes> answers{};
    for (;;) {
        if (!read_exactly(bus, request.data(), kReadRequestBytes)) break;
        sleep_until(Clock::now() + kAnswerWireTime);
        write_all(bus, answers.data(), answers.size());
        if (takes_writes && !read_exactly(bus, request.data(), kWriteBytes)) break;
    }
    ::_exit(0);
}

// One bus: the program's end (the terminal's slave side, as a serial port is opened) and
// the process holding the other.
struct Bus {
    int port = -1;
    pid_t servos = -1;
};

Bus start_bus(bool takes_writes) {
    int master = -1;
    Bus bus;
    require(::openpty(&master, &bus.port, nullptr, nullptr, nullptr) == 0, "openpty");
    make_raw(master);
    make_raw(bus.port);
    bus.servos = ::fork();
    require(bus.servos >= 0, "fork");
    if (bus.servos == 0) {
        ::close(bus.port);
        run_servos(master, takes_writes);
    }
    ::close(master);
    return bus;
}

void stop_bus(const Bus& bus) {
    if (bus.servos <= 0) return;
    ::kill(bus.servos, SIGKILL);
    ::waitpid(bus.servos, nullptr, 0);
}

void read_round_trip(const Bus& bus) {
    static const std::array<char, kReadRequestBytes> request{};
    std::array<char, kAnswerBytes> answers{};
    write_all(bus.port, request.data(), request.size());
    require(read_exactly(bus.port, answers.data(), answers.size()), "read");
}

void cycle(const Bus& leader, const Bus& follower) {
    static const std::array<char, kWriteBytes> goals{};
    read_round_trip(follower);
    read_round_trip(leader);
    write_all(follower.port, goals.data(), goals.size());
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The q-quantile (0..1) by the nearest rank, in milliseconds.
double quantile_ms(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
    const std::size_t index = std::clamp<std::size_t>(rank, 1, values.size()) - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index] * 1000.0;
}

// Runs the loop at `rate_hz` for `duration_s` and prints its figures.
void run_at(double rate_hz, double duration_s, const Bus& leader, const Bus& follower) {
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz));
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<double> periods, works;
    const auto started = Clock::now();
    auto next = started;
    std::optional<Clock::time_point> previous;
    for (;;) {
        const auto cycle_start = Clock::now();
        cycle(leader, follower);
        const auto work_end = Clock::now();
        works.push_back(seconds(work_end - cycle_start));
        if (previous) periods.push_back(seconds(cycle_start - *previous));
        previous = cycle_start;
        if (seconds(work_end - started) >= duration_s) break;
        // As the follower loop: a late cycle starts the next one at once, without a burst.
        next = std::max(next + period, work_end);
        std::unique_lock lock(mutex);
        wake.wait_until(lock, next, [] { return false; });
    }
    std::vector<double> jitters;
    double total = 0.0;
    for (double p : periods) {
        jitters.push_back(std::abs(p - 1.0 / rate_hz));
        total += p;
    }
    const double measured = total > 0.0 ? static_cast<double>(periods.size()) / total : 0.0;
    std::printf("%g Hz asked: measured %.1f Hz, period p50 %.3f p99 %.3f ms, jitter p50 %.3f p99 %.3f ms, "
                "work p50 %.3f p99 %.3f ms, %s\n",
                rate_hz, measured, quantile_ms(periods, 0.5), quantile_ms(periods, 0.99), quantile_ms(jitters, 0.5),
                quantile_ms(jitters, 0.99), quantile_ms(works, 0.5), quantile_ms(works, 0.99),
                measured >= 0.98 * rate_hz ? "held" : "not held");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
    const double duration_s = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 3.0;
    std::vector<double> rates;
    for (int i = 2; i < argc; ++i)
        if (const double rate = std::atof(argv[i]); rate > 0.0) rates.push_back(rate);
    if (rates.empty()) rates = {100, 200, 300, 500, 1000};

    std::vector<Bus> buses;
    // Whatever happens below, no servo process outlives the run.
    const auto stop_buses = [&] {
        for (const Bus& bus : buses) stop_bus(bus);
    };
    try {
        buses.push_back(start_bus(false));  // the leader's
        buses.push_back(start_bus(true));   // the follower's
        // The follower loop's thread settings: wake-ups on time to the tens of microseconds
        // instead of the default 50 µs slack, and short time slices.
        ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        velkor::ask_for_short_time_slices();
        for (double rate : rates) run_at(rate, duration_s, buses[0], buses[1]);
    } catch (...) {
        stop_buses();
        throw;
    }
    stop_buses();
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "velkor-teleop-floor: %s\n", error.what());
    return 1;
}
