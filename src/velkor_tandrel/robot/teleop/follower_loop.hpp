#pragma once
// The follower loop: on its own thread, at a fixed rate, each cycle reads the follower's
// six positions (one sync read), asks its goal source where the follower goes (the leader
// arm, or a recorded episode), holds that inside the follower's limits and writes the six
// goals (one sync write). For its first `ramp_s` seconds the goals blend from where the
// follower stood at the start to the source's goals, so nothing jumps.
//
// It works in the follower's unwrapped frame (servo_turns.hpp), starting from the turn each
// shaft stood in when the loop was made, as the bus counted it; a servo under torque does
// not cross its seam, so each later reading is unwrapped against the one before. Every
// goal, ramp or not, passes the seam rule before it is written: a joint whose goal lies
// across its servo's seam holds where its shaft stood when that began, says so in the
// snapshot, and follows again once its goal is back on the shaft's side; the other joints
// keep following.
//
// It stops within one cycle when asked (stop button, emergency stop), when either arm
// has not answered for three cycles and 200 ms, or when its source is done. On every stop
// but the last, the follower holds where it stands: its goals become its present positions.
//
// Threads: constructed, started, stopped and joined by one owner thread (the event loop);
// `snapshot`, `request_stop` and `pause_writes` from any thread; the sample sink is called
// on the loop's own thread. One mutex guards the snapshot; it is never held across bus
// traffic. A second one, the write gate, is held by the loop across its goal write and by
// whoever pauses the writes.
#include "velkor_tandrel/robot/teleop/cycle_stats.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"
#include "velkor_tandrel/robot/teleop/servo_turns.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// A follower joint held where it stands because its goal lies across its servo's seam.
struct HeldJoint {
    std::string joint;
    std::string message;
    bool operator==(const HeldJoint&) const = default;
};

struct LoopSnapshot {
    bool running = false;
    bool ramping = false;
    double progress = 0.0;
    std::optional<CycleSample> latest;
    CycleFigures figures;
    std::optional<StopInfo> stop;
    std::vector<HeldJoint> held;
};

class FollowerLoop {
public:
    using SampleSink = std::function<void(const CycleSample&)>;

    // `follower_start`: the follower's positions in its unwrapped frame, read before the
    // loop is made; they give the turn each shaft stands in.
    FollowerLoop(std::shared_ptr<FeetechMotorsBus> follower, std::unique_ptr<GoalSource> source,
                 JointMapping limits, const Steps& follower_start, double rate_hz, double ramp_s);
    // Stops the thread (follower holding) when still running.
    ~FollowerLoop();
    FollowerLoop(const FollowerLoop&) = delete;
    FollowerLoop& operator=(const FollowerLoop&) = delete;

    // Starts the thread. Called once.
    void start(SampleSink sink);
    // Asks the loop to end after its current cycle; the first reason given is kept. A
    // cycle that has not written yet when asked writes nothing.
    void request_stop(std::string reason, std::string message);
    // While the returned lock is held, the loop writes no goal: a stop asked for meanwhile
    // ends it before it writes again. Hold it only as long as a bus transaction or two.
    std::unique_lock<std::mutex> pause_writes();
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
    // This cycle's goals (unwrapped) after the seam rule: a joint whose goal lies across its
    // servo's seam keeps the step its shaft stood at when that began.
    Steps goals_on_shaft_side(const Steps& wanted);
    // Writes the goals, each as its step in its servo's turn, unless a stop was asked for;
    // false when it was.
    bool write_goals(const Steps& goals, const Steps& raw);
    bool stop_requested() const;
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
    Steps shafts_{};                     // loop thread only: the latest positions, unwrapped
    struct SeamHold {
        std::int64_t step = 0;  // unwrapped: where the shaft stood when its goal crossed
        std::string message;
    };
    std::array<std::optional<SeamHold>, JOINTS> holds_{};  // loop thread only
    int failed_cycles_ = 0;              // loop thread only
    double last_good_s_ = 0.0;           // loop thread only: when a cycle last succeeded

    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex write_gate_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
    std::optional<StopInfo> stop_;
    std::optional<CycleSample> latest_;
    bool ramping_ = true;
    std::vector<HeldJoint> held_;
};

}  // namespace velkor::teleop
