// Benchmark (not a test): the time of one inverse-kinematics solve and of one cartesian
// plan (forward, inverse and the joints' goals), over poses spread across the workspace.
//   build/tests/kinematics/velkor_kinematics_bench
#include "velkor_tandrel/robot/kinematics/goal_planning.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace velkor::kinematics;

namespace {

// Times whole rounds and divides by the calls in them, so the cost of reading the clock is shared
// among all calls of a round. Returns nanoseconds per call, one figure per round, in ascending
// order.
template <typename Body>
std::vector<double> timed_ns(int rounds, int per_round, Body&& body) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // The index restarts at 0 in each round, so all rounds do the same work and can be
        // compared.
        for (int i = 0; i < per_round; ++i) body(i);
        samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                          per_round);
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// Relies on the ascending order from timed_ns for best and worst, and needs at least one sample.
// The "rounds of 1000" is fixed text and must match the per_round that main passes.
void print(const char* what, const std::vector<double>& ns) {
    std::printf("%s: median %.2f us, best %.2f us, worst %.2f us (rounds of 1000)\n", what, ns[ns.size() / 2] / 1000,
                ns.front() / 1000, ns.back() / 1000);
}

}  // namespace

int main() {
    const ArmKinematics arm;
    // Targets come from forward, over 7 * 7 * 7 = 343 poses.
    std::vector<ToolPose> targets;
    for (double pan = -90; pan <= 90; pan += 30)
        for (double lift = -60; lift <= 60; lift += 20)
            for (double elbow = -40; elbow <= 80; elbow += 20) targets.push_back(arm.forward({pan, lift, elbow, 20, 10}));
    // Writing results to a volatile keeps the compiler from dropping the solves.
    volatile double sink = 0;
    print("inverse kinematics, one solve", timed_ns(200, 1000, [&](int i) {
              const auto solved = arm.inverse(targets[i % targets.size()]);
              if (const auto* angles = std::get_if<ModelAngles>(&solved)) sink = sink + (*angles)[0];
          }));
    ArmSetup setup;
    // Without a zero pose the plan would be refused early and the time would mean nothing.
    setup.zero_set = true;
    DashboardLimits limits{};
    limits.fill({0.0, 360.0});
    const DashboardAngles present{190, 170, 200, 185, 180, 180};
    print("cartesian plan, one 5 mm step", timed_ns(200, 1000, [&](int i) {
              const auto planned = plan_cartesian_delta(setup, present, {i % 2 ? 5.0 : -5.0, 0, 0, 0, 0, 0}, limits);
              if (const auto* goals = std::get_if<ArmGoals>(&planned)) sink = sink + (*goals)[0];
          }));
    return 0;
}
