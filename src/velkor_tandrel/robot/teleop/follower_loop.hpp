#pragma once
// The follower loop: on its own thread, at a fixed rate, each cycle reads the follower's
// six positions (one sync read), asks its goal source where the follower goes (the leader
// arm, or a recorded episode), holds that inside the follower's limits and writes the six
// goals (one sync write). For its first `ramp_s` seconds the goals blend from where the
// follower stood at the start to the source's goals, so nothing jumps.
//
// It stops within one cycle when asked (stop button, emergency stop), when either arm
// has not answered for three cycles and 200 ms, or when its source is done. On every stop
// but the last, the follower holds where it stands: its goals become its present positions.
//
// Threads: constructed, started, stopped and joined by one owner thread (the event loop);
// `snapshot` and `request_stop` from any thread; the sample sink is called on the loop's
// own thread. One mutex guards the snapshot; it is never held across bus traffic.
#include "velkor_tandrel/robot/teleop/cycle_stats.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velkor {
class FeetechMotorsBus;
}

namespace velkor::teleop {

// Where the follower goes in one cycle.
struct SourceStep {
    std::optional<Degrees> leader;  // the leader's pose, when the source has one
    Degrees target{};               // the follower's goals before its limits
    bool done = false;              // the source has nothing more (the loop stops, the last goals stay)
};

class GoalSource {
public:
    virtual ~GoalSource() = default;
    // The step for `since_ramp_s` seconds after the start ramp ended (negative during the
    // ramp). Throws when the source's arm does not answer; the loop then stops.
    virtual SourceStep step(double since_ramp_s) = 0;
    // How far the source has come, 0..1 (a replay's progress); 0 for a live source.
    virtual double progress() const { return 0.0; }
    // The name of what the source reads, for the stop message ("Leader arm").
    virtual std::string what() const = 0;
};

// One cycle as recorded: seconds since the loop started, the leader's pose, the goals
// written and the present positions read, in degrees.
struct CycleSample {
    double t_s = 0.0;
    std::optional<Degrees> leader;
    Degrees goals{};
    Degrees present{};
};

// Why the loop ended: "stopped", "emergency_stop", "leader_lost", "follower_lost",
// "finished", "error"; and the sentence the page shows.
struct StopInfo {
    std::string reason;
    std::string message;
};

struct LoopSnapshot {
    bool running = false;
    bool ramping = false;
    double progress = 0.0;
    std::optional<CycleSample> latest;
    CycleFigures figures;
    std::optional<StopInfo> stop;
};

class FollowerLoop {
public:
    using SampleSink = std::function<void(const CycleSample&)>;

    FollowerLoop(std::shared_ptr<FeetechMotorsBus> follower, std::unique_ptr<GoalSource> source,
                 JointMapping limits, double rate_hz, double ramp_s);
    // Stops the thread (follower holding) when still running.
    ~FollowerLoop();
    FollowerLoop(const FollowerLoop&) = delete;
    FollowerLoop& operator=(const FollowerLoop&) = delete;

    // Starts the thread. Called once.
    void start(SampleSink sink);
    // Asks the loop to end after its current cycle; the first reason given is kept.
    void request_stop(std::string reason, std::string message);
    // Waits for the thread's end (bounded by the bus's time-outs).
    void join();
    bool running() const { return running_.load(); }
    LoopSnapshot snapshot() const;

private:
    void run();
    // One cycle; false when the loop must end.
    bool cycle(double elapsed_s);
    // Counts a cycle whose read or write failed; false (the loop stopping for `reason`)
    // once too many failed in a row.
    bool failed_cycle(const char* reason, const std::string& message, double elapsed_s);
    void hold_follower();
    void finish(const StopInfo& info);

    const std::shared_ptr<FeetechMotorsBus> follower_;
    const std::unique_ptr<GoalSource> source_;
    const JointMapping limits_;
    const double period_s_;
    const double ramp_s_;
    SampleSink sink_;
    CycleStats stats_;
    std::optional<Degrees> start_pose_;  // loop thread only
    int failed_cycles_ = 0;              // loop thread only
    double last_good_s_ = 0.0;           // loop thread only: when a cycle last succeeded

    std::atomic<bool> running_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::optional<StopInfo> stop_;
    std::optional<CycleSample> latest_;
    bool ramping_ = true;
};

}  // namespace velkor::teleop
