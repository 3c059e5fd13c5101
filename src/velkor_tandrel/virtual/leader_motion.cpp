#include "velkor_tandrel/virtual/leader_motion.hpp"

#include "velkor_tandrel/common/log.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

namespace velkor::virtual_arms {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(33);  // 30 moves a second
constexpr double kGripperOpen = 240.0;
constexpr double kGripperClosed = 185.0;

// One pose of the motion: when it is reached (seconds into the cycle) and the arm joints'
// offsets from the rest pose in degrees, with the gripper's own angle.
struct KeyPose {
    double at_s;
    std::array<double, 5> offsets;
    double gripper;
};

// Reach forward and down, close the gripper, lift, come back, open the gripper.
constexpr KeyPose kKeyPoses[] = {
    {0.0, {0, 0, 0, 0, 0}, kGripperOpen},
    {2.5, {25, 30, -25, 20, 30}, kGripperOpen},
    {3.5, {25, 30, -25, 20, 30}, kGripperClosed},
    {6.0, {-10, -5, 15, -20, 0}, kGripperClosed},
    {8.5, {0, 0, 0, 0, 0}, kGripperClosed},
    {9.5, {0, 0, 0, 0, 0}, kGripperOpen},
    {kMotionCycleSeconds, {0, 0, 0, 0, 0}, kGripperOpen},
};

JointDegrees pose_of(const KeyPose& key) {
    JointDegrees pose{};
    for (int i = 0; i < 5; ++i) pose[i] = kRestPose[i] + key.offsets[i];
    pose[5] = key.gripper;
    return pose;
}

// 0 at 0, 1 at 1, with no speed at either end: a hand that starts and stops softly.
double eased(double fraction) { return (1.0 - std::cos(fraction * std::numbers::pi)) / 2.0; }

}  // namespace

JointDegrees leader_pose_at(double seconds) {
    const double t = std::fmod(std::max(seconds, 0.0), kMotionCycleSeconds);
    const auto* next = std::find_if(std::begin(kKeyPoses), std::end(kKeyPoses), [t](const KeyPose& key) {
        return key.at_s > t;
    });
    if (next == std::begin(kKeyPoses) || next == std::end(kKeyPoses)) return pose_of(kKeyPoses[0]);
    const KeyPose& from = *(next - 1);
    const double fraction = eased((t - from.at_s) / (next->at_s - from.at_s));
    const JointDegrees a = pose_of(from);
    const JointDegrees b = pose_of(*next);
    JointDegrees pose{};
    for (int i = 0; i < kJointCount; ++i)
        pose[i] = std::clamp(a[i] + (b[i] - a[i]) * fraction, kRangeMin[i], kRangeMax[i]);
    return pose;
}

LeaderMotion::LeaderMotion(sim::VirtualBus& bus) : bus_(bus), thread_([this] { run(); }) {}

LeaderMotion::~LeaderMotion() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LeaderMotion::pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
}

void LeaderMotion::resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
}

bool LeaderMotion::moving() const {
    std::lock_guard lock(mutex_);
    return !paused_;
}

void LeaderMotion::run() {
    auto last = Clock::now();
    bool warned = false;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, kPeriod, [this] { return stopping_; });
        if (stopping_) break;
        const auto now = Clock::now();
        const double step_s = std::chrono::duration<double>(now - last).count();
        last = now;
        if (paused_) continue;
        played_s_ = std::fmod(played_s_ + step_s, kMotionCycleSeconds);
        const JointDegrees pose = leader_pose_at(played_s_);
        lock.unlock();
        for (int i = 0; i < kJointCount; ++i) {
            try {
                bus_.move_by_hand(i + 1, steps_of(pose[i]));
            } catch (const std::exception& error) {
                // A servo taken off the virtual bus: the others keep moving; said once.
                if (!warned) logging::warning(std::string("Virtual leader: servo ") + std::to_string(i + 1) +
                                              " cannot be moved: " + error.what());
                warned = true;
            }
        }
        lock.lock();
    }
}

}  // namespace velkor::virtual_arms
