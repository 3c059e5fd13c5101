// Servo bus benchmarks over the virtual servo bus, through the real serial layer.
//
//   motors_bench               all measurements
//   motors_bench cpu N         only N full-arm reads against a simulator in a child process
//   motors_bench inproc N      N full-arm reads against an in-process simulator, printing the
//                              sync-read frames it saw (retries show as extra frames); for
//                              valgrind --tool=callgrind --toggle-collect on the driver's
//                              functions, comparing N against 0
//
// The CPU figure runs the simulator in a child process, so getrusage of this process
// counts the driver alone: the caller thread, the bus worker and their system calls.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

namespace {

using namespace velkor;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kJoints{"shoulder_pan", "shoulder_lift", "elbow_flex",
                                       "wrist_flex",   "wrist_roll",    "gripper"};

MotorMap arm_motors() {
    MotorMap motors;
    for (int i = 0; i < 6; ++i) motors.push_back({kJoints[i], {i + 1, "sts3215"}});
    return motors;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A six-servo arm in a child process; returns its pid and fills the port path.
pid_t start_arm_in_child(std::string& port_path) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        auto sim = sim::VirtualBus::start_arm();
        const std::string path = sim->port_path() + "\n";
        if (write(channel[1], path.data(), path.size()) < 0) _exit(1);
        close(channel[1]);
        pause();  // until the parent ends us
        _exit(0);
    }
    close(channel[1]);
    char buffer[256] = {};
    const auto count = read(channel[0], buffer, sizeof buffer - 1);
    close(channel[0]);
    port_path.assign(buffer, count > 0 ? count - 1 : 0);
    return pid;
}

void stop_child(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void full_arm_reads(int rounds, bool report) {
    std::string port;
    const pid_t child = start_arm_in_child(port);
    {
        FeetechMotorsBus bus(port, arm_motors());
        bus.set_calibration(default_bus_calibration(kJoints));
        bus.connect();
        for (int i = 0; i < 100 && report; ++i) bus.read("Present_Position");  // warm-up
        const double cpu_start = cpu_seconds();
        const auto wall_start = Clock::now();
        for (int i = 0; i < rounds; ++i) bus.read("Present_Position");
        const double wall = since(wall_start);
        const double cpu = cpu_seconds() - cpu_start;
        if (report && rounds > 0)
            std::printf("full-arm read(\"Present_Position\"): %.0f round trips/s, %.1f us CPU per round trip "
                        "(caller + worker + system calls), %d rounds\n",
                        rounds / wall, cpu / rounds * 1e6, rounds);
        bus.disconnect();
    }
    stop_child(child);
}

void in_process_reads(int rounds) {
    auto sim = sim::VirtualBus::start_arm();
    FeetechMotorsBus bus(sim->port_path(), arm_motors());
    bus.set_calibration(default_bus_calibration(kJoints));
    bus.connect();
    bus.read("Present_Position");  // makes the group
    sim->clear_record();
    for (int i = 0; i < rounds; ++i) bus.read("Present_Position");
    int frames = 0;
    for (const auto& frame : sim->frames())
        if (frame.direction == sim::FrameRecord::Direction::Received && frame.valid && frame.code == 0x82) ++frames;
    std::printf("%d reads, %d sync-read frames\n", rounds, frames);
    bus.disconnect();
}

void silent_servo_read() {
    auto sim = sim::VirtualBus::start_arm();
    sim->set_fault(3, sim::Fault::NoReply);
    FeetechMotorsBus bus(sim->port_path(), arm_motors());
    bus.connect();
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        try {
            bus.read("Present_Position");
        } catch (const ConnectionError&) {
        }
        worst = std::max(worst, since(start));
    }
    std::printf("read with one silent servo fails after 20 attempts in %.3f s (worst of 5)\n", worst);
}

void empty_bus_scan() {
    sim::VirtualBus sim(std::vector<sim::ServoSpec>{});
    FeetechMotorsBus bus(sim.port_path(), MotorMap{{"motor", {1, "sts3215"}}});
    bus.connect();
    const auto start = Clock::now();
    for (int rate : SCS_SERIES_BAUDRATE_TABLE) {
        bus.set_bus_baudrate(rate);
        bus.find_motor_indices(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9});
    }
    std::printf("find_motor_indices(1..9) at all 8 rates on an empty bus: %.3f s\n", since(start));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "inproc") {
        in_process_reads(std::stoi(argv[2]));
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "cpu") {
        full_arm_reads(std::stoi(argv[2]), false);
        return 0;
    }
    full_arm_reads(5000, true);
    silent_servo_read();
    empty_bus_scan();
    return 0;
}
