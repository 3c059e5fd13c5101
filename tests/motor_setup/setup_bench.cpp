// Timing of the servo id operations over the virtual servo bus (a benchmark, not a test):
// configuring a factory-fresh servo, and checking a bus where nobody answers.
// Usage: motor_setup_bench [ROUNDS]
#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-40s rounds %zu  median %.3f s  max %.3f s\n", name, times.size(), times[times.size() / 2],
                times.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    velkor::MotorSetupManager manager;
    std::vector<double> configure_times;
    std::vector<double> check_times;
    for (int round = 0; round < rounds; ++round) {
        velkor::sim::VirtualBus fresh({velkor::sim::ServoSpec::factory()});
        configure_times.push_back(seconds_of([&] {
            if (!manager.configure_single_motor(fresh.port_path(), 6)["success"]) std::puts("configure failed");
        }));
        velkor::sim::VirtualBus empty(std::vector<velkor::sim::ServoSpec>{});
        check_times.push_back(seconds_of([&] { manager.check_motor_id(empty.port_path()); }));
    }
    report("configure a fresh servo as id 6", configure_times);
    report("check an empty bus (8 rates x 10 ids)", check_times);
}
