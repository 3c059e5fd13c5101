#include "velkor_tandrel/robot/teleop/follower_loop.hpp"

#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/short_time_slices.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_arm.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <exception>

namespace velkor::teleop {
namespace {

using Clock = std::chrono::steady_clock;

// Two attempts per read, and an arm counts as lost only once three cycles in a row and
// 200 ms have passed without an answer: late answers on a busy machine must not end a
// session, while a pulled cable ends it within a fifth of a second. A failed cycle writes
// nothing, so the follower keeps its last goal meanwhile.
constexpr int kReadAttempts = 2;
constexpr int kLostAfterFailedCycles = 3;
constexpr double kLostAfter_s = 0.2;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The loop wakes on time to the tens of microseconds instead of the kernel's default
// 50 µs slack; and, woken, it takes the processor at once where the kernel can.
void ask_for_punctual_wake_ups() {
#if defined(__linux__)
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    ask_for_short_time_slices();
}

}  // namespace

FollowerLoop::FollowerLoop(std::shared_ptr<FeetechMotorsBus> follower, std::unique_ptr<GoalSource> source,
                           JointMapping limits, const Steps& follower_start, double rate_hz, double ramp_s)
    : follower_(std::move(follower)),
      source_(std::move(source)),
      limits_(std::move(limits)),
      period_s_(1.0 / rate_hz),
      ramp_s_(ramp_s),
      stats_(1.0 / rate_hz),
      shafts_(follower_start) {}

FollowerLoop::~FollowerLoop() {
    request_stop("stopped", "Stopped");
    join();
}

void FollowerLoop::start(SampleSink sink) {
    sink_ = std::move(sink);
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void FollowerLoop::request_stop(std::string reason, std::string message) {
    {
        std::lock_guard lock(mutex_);
        if (!stop_) stop_ = StopInfo{std::move(reason), std::move(message)};
        stop_requested_ = true;
    }
    wake_.notify_all();
}

std::unique_lock<std::mutex> FollowerLoop::pause_writes() { return std::unique_lock(write_gate_); }

bool FollowerLoop::stop_requested() const {
    std::lock_guard lock(mutex_);
    return stop_requested_;
}

void FollowerLoop::join() {
    if (thread_.joinable()) thread_.join();
}

LoopSnapshot FollowerLoop::snapshot() const {
    LoopSnapshot out;
    out.running = running_.load();
    out.figures = stats_.figures();
    out.progress = source_->progress();
    std::lock_guard lock(mutex_);
    out.ramping = ramping_;
    out.latest = latest_;
    out.stop = stop_;
    out.held = held_;
    return out;
}

void FollowerLoop::run() {
    ask_for_punctual_wake_ups();
    const auto started = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s_));
    auto next = started;
    std::optional<Clock::time_point> previous;
    for (;;) {
        const auto cycle_start = Clock::now();
        const bool go_on = cycle(seconds(cycle_start - started));
        const auto work_end = Clock::now();
        if (previous)
            stats_.add(seconds(cycle_start - *previous), seconds(work_end - cycle_start));
        else
            stats_.add_first(seconds(work_end - cycle_start));
        previous = cycle_start;
        if (!go_on) break;
        // A late cycle starts the next one at once; it is not made up by a burst.
        next = std::max(next + period, work_end);
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stop_requested_; })) break;
    }
    StopInfo info;
    {
        std::lock_guard lock(mutex_);
        info = stop_.value_or(StopInfo{"stopped", "Stopped"});
    }
    finish(info);
}

bool FollowerLoop::failed_cycle(const char* reason, const std::string& message, double elapsed_s) {
    if (++failed_cycles_ < kLostAfterFailedCycles || elapsed_s - last_good_s_ < kLostAfter_s) return true;
    request_stop(reason, message);
    return false;
}

bool FollowerLoop::cycle(double elapsed_s) {
    Steps raw{};
    try {
        raw = read_arm_steps(*follower_, kReadAttempts);
    } catch (const std::exception& error) {
        return failed_cycle("follower_lost", std::string("Follower arm lost: ") + error.what(), elapsed_s);
    }
    shafts_ = unwrap(raw, shafts_);
    const Degrees present = unwrapped_degrees(shafts_);
    if (!start_pose_) start_pose_ = present;
    SourceStep step;
    try {
        step = source_->step(elapsed_s - ramp_s_);
    } catch (const std::exception& error) {
        return failed_cycle("leader_lost", source_->what() + " lost: " + error.what(), elapsed_s);
    }
    const bool ramping = elapsed_s < ramp_s_;
    Degrees targets = limits_.within_follower_limits(step.target);
    if (ramping) targets = blend(*start_pose_, targets, elapsed_s / ramp_s_);
    const Steps goals = goals_on_shaft_side(unwrapped_steps(targets));
    try {
        if (!write_goals(goals, raw)) return false;
    } catch (const std::exception& error) {
        return failed_cycle("follower_lost", std::string("Follower arm lost: ") + error.what(), elapsed_s);
    }
    failed_cycles_ = 0;
    last_good_s_ = elapsed_s;
    const CycleSample sample{elapsed_s, step.leader, unwrapped_degrees(goals), present};
    {
        std::lock_guard lock(mutex_);
        latest_ = sample;
        ramping_ = ramping;
    }
    if (sink_) sink_(sample);
    if (step.done) {
        request_stop("finished", "Replay finished");
        return false;
    }
    return true;
}

Steps FollowerLoop::goals_on_shaft_side(const Steps& wanted) {
    Steps goals = wanted;
    bool changed = false;
    for (std::size_t i = 0; i < JOINTS; ++i) {
        auto& hold = holds_[i];
        if (step_in_shaft_turn(wanted[i], shafts_[i])) {
            changed = changed || hold.has_value();
            hold.reset();
            continue;
        }
        if (!hold) {
            const std::string& joint = SOArm100AdapterV2::JOINT_NAMES[i];
            hold = SeamHold{shafts_[i], across_seam_message(joint, wanted[i], shafts_[i]) +
                                            ": it holds where it stands and follows again once its goal is back "
                                            "on this side"};
            changed = true;
        }
        goals[i] = hold->step;
    }
    if (changed) {
        std::lock_guard lock(mutex_);
        held_.clear();
        for (std::size_t i = 0; i < JOINTS; ++i)
            if (holds_[i]) held_.push_back({SOArm100AdapterV2::JOINT_NAMES[i], holds_[i]->message});
    }
    return goals;
}

bool FollowerLoop::write_goals(const Steps& goals, const Steps& raw) {
    Steps servo_steps{};
    // A goal off the shaft's side here could only be a hold whose shaft has since crossed
    // its seam (no torque, turned by hand): that joint's goal becomes where it stands.
    for (std::size_t i = 0; i < JOINTS; ++i) servo_steps[i] = step_in_shaft_turn(goals[i], shafts_[i]).value_or(raw[i]);
    const auto gate = pause_writes();
    if (stop_requested()) return false;
    write_arm_goals(*follower_, servo_steps);
    return true;
}

void FollowerLoop::hold_follower() {
    try {
        write_arm_goals(*follower_, read_arm_steps(*follower_, kReadAttempts));
    } catch (const std::exception& error) {
        logging::warning(std::string("[Teleop] Follower could not be held: ") + error.what());
    }
}

void FollowerLoop::finish(const StopInfo& info) {
    // A finished replay leaves its last goals; any other end holds the follower where it is.
    if (info.reason != "finished") hold_follower();
    logging::info("[Teleop] Loop ended: " + info.message);
    running_ = false;
}

}  // namespace velkor::teleop
