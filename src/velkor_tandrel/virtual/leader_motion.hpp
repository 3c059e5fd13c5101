#pragma once
// The virtual leader's hand: a gentle motion repeated every ten seconds (reach forward,
// close the gripper, lift, come back and open it), played by turning the leader's shafts by
// hand with its torque off, always inside the leader's recorded ranges.
//
// Threads: LeaderMotion runs one thread of its own that moves the shafts 30 times a second;
// `pause`, `resume` and `moving` may be called from any thread. The destructor stops the
// thread (it ends within one period) and joins it.
#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/virtual/virtual_arm_setup.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkor::virtual_arms {

inline constexpr double kMotionCycleSeconds = 10.0;

// The leader's pose `seconds` into the motion (repeats every cycle), in degrees of the
// servo's turn: smooth (eased between poses, no jump at the cycle's seam) and within the
// recorded ranges.
JointDegrees leader_pose_at(double seconds);

class LeaderMotion {
public:
    // `bus` must outlive this object. Starts moving at once.
    explicit LeaderMotion(sim::VirtualBus& bus);
    ~LeaderMotion();
    LeaderMotion(const LeaderMotion&) = delete;
    LeaderMotion& operator=(const LeaderMotion&) = delete;

    // The leader holds where it is until `resume`, which goes on from there.
    void pause();
    void resume();
    bool moving() const;

private:
    void run();

    using Clock = std::chrono::steady_clock;
    sim::VirtualBus& bus_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool paused_ = false;
    double played_s_ = 0.0;  // motion time played so far, paused time left out
    std::thread thread_;
};

}  // namespace velkor::virtual_arms
