#pragma once
// Leader-follower teleoperation, episode recording and replay, as one object the endpoints
// and the page's live channel work on. At most one follower loop runs at a time: either
// teleoperation (goals from the leader arm) or the replay of an episode.
//
// Before a loop starts, every check runs and nothing on the follower changes until all have
// passed: the rate, the follower's recorded joint ranges, the leader answering, and the seam
// rule on the first goals. Only then does the follower's torque come on.
//
// Threads: every operation is called from the event loop thread, except `running`,
// `teleop_running`, `replaying`, `latest_cycle` and `follower_positions`, which any thread may call (the
// register editor and the state broadcast ask them). The follower loop runs on its own
// thread and feeds the recording through a mutex held only while one CSV line is
// written. `mutex_` guards the loop, the leader and the names; no bus call, wait or file
// write happens under it, except joining a loop that has already ended.
#include "velkor_tandrel/robot/teleop/episode_files.hpp"
#include "velkor_tandrel/robot/teleop/follower_loop.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkor {
class FeetechMotorsBus;
}

namespace velkor::teleop {

class LeaderArm;

// The settings of the loop: its rate and the length of its start ramp.
struct TeleopSettings {
    double rate_hz = 100.0;
    double ramp_s = 2.0;
};

// The follower as teleoperation drives it: its open bus and port, and its calibration.
struct FollowerArm {
    std::shared_ptr<FeetechMotorsBus> bus;
    std::string port;
    ArmCalibration calibration;
    Json calibration_data;  // as the calibration file holds it, for the episode's sidecar
    // The six positions now, in degrees of the bus's unwrapped frame (the frame of the
    // limits and of every move the program makes), or nothing when they cannot be read.
    std::function<std::optional<Degrees>()> read_positions;
    // Torque on for the whole follower, each goal first set to where its joint stands.
    // Called once every check has passed, just before the loop starts.
    std::function<void()> torque_on;
};

class Teleoperation {
public:
    // Episodes live in `record_dir`; the leader's calibration is "leader.json" in
    // `calibration_dir`. Logs the recordings an earlier run did not finish.
    Teleoperation(std::filesystem::path record_dir, std::filesystem::path calibration_dir, TeleopSettings defaults);
    // The same, the folder asked each time it is needed: the calibration files in force may
    // change while the program runs (the virtual arms have their own). `calibration_dir`
    // must be callable from the event loop thread.
    Teleoperation(std::filesystem::path record_dir, std::function<std::filesystem::path()> calibration_dir,
                  TeleopSettings defaults);
    ~Teleoperation();  // stops a running loop, the follower holding
    Teleoperation(const Teleoperation&) = delete;
    Teleoperation& operator=(const Teleoperation&) = delete;

    // Opens the leader on `leader_port` (torque off) and starts the loop at `rate_hz`.
    // @throw ValueError (the follower's port, a loop already running, a rate outside
    //        1..1000 Hz, the follower's joint ranges not recorded, a first goal across a
    //        servo's seam), ConnectionError (the leader or the follower does not answer)
    void start_teleop(const FollowerArm& follower, const std::string& leader_port, std::optional<double> rate_hz);
    // Replays episode `id` on the follower at `speed` (0.25..1). @throw ValueError, LookupError,
    // ConnectionError, as start_teleop
    void start_replay(const FollowerArm& follower, const std::string& id, double speed);
    // Ends teleoperation or replay with `reason`/`message`, the follower holding where it
    // is. False when nothing ran.
    bool stop(const std::string& reason, const std::string& message);
    // Asks a running loop to end without waiting for it (`stop` or `status` finish the rest).
    void request_stop(const std::string& reason, const std::string& message);
    // Runs `body` while the loop writes no goal (just runs it when no loop exists): a stop
    // asked for inside it ends the loop before it writes again. `body` must be short (a bus
    // transaction or two) and must not wait for the loop.
    void with_goal_writes_paused(const std::function<void()>& body);

    // `name` as typed: blanks around it are trimmed.
    // @throw ValueError (not teleoperating, already recording, the name), OSError
    Json start_recording(const std::string& name);
    // The finished episode's sidecar. @throw ValueError (not recording), OSError
    Json stop_recording();

    bool running() const;
    bool teleop_running() const;
    bool replaying() const;
    bool recording() const;
    // The episode being recorded now, whose working files are not an unfinished recording.
    std::optional<std::string> recording_name() const;
    // The loop's latest cycle (goals written, positions read), while it runs.
    std::optional<CycleSample> latest_cycle() const;
    // The follower's positions the loop read last, while it runs.
    std::optional<Degrees> follower_positions() const;
    // {"running", "mode", "leader_port", "rate_hz", "measured_rate_hz", "jitter_p50_ms",
    //  "jitter_p99_ms", "period_p50_ms", "period_p99_ms", "work_p50_ms", "work_p99_ms",
    //  "ramping", "recording", "recording_name", "recording_elapsed_s", "recording_frames",
    //  "replaying", "replay_episode", "replay_progress", "leader_calibrated", "leader_positions",
    //  "follower_goals", "follower_positions", "held" ([{"joint", "message"}]: joints held
    //  because their goal lies across the servo's seam), "last_stop"}. Also tidies up after
    //  a loop that ended by itself, and logs each seam hold as it begins.
    Json status();

    EpisodeStore& episodes() { return store_; }
    const TeleopSettings& defaults() const { return defaults_; }
    // The leader's calibration: "leader.json" when present and readable, else none.
    ArmCalibration leader_calibration(Json* data = nullptr) const;

private:
    // The follower's positions now (unwrapped steps), once the seam rule has passed the
    // source's first goals. @throw ValueError naming each joint whose first goal lies across
    // its servo's seam, ConnectionError when the follower's positions cannot be read
    Steps start_positions(const FollowerArm& follower, GoalSource& source) const;
    void start_loop(const FollowerArm& follower, std::unique_ptr<GoalSource> source, double rate_hz,
                    const Steps& start);
    void log_new_holds(const std::vector<HeldJoint>& held);
    // After a loop ended by itself: joins it, finishes a recording, closes the leader.
    void tidy_up();
    std::shared_ptr<FollowerLoop> loop() const;

    const TeleopSettings defaults_;
    const std::function<std::filesystem::path()> calibration_dir_;
    EpisodeStore store_;

    mutable std::mutex mutex_;
    std::shared_ptr<FollowerLoop> loop_;
    std::unique_ptr<LeaderArm> leader_;
    std::string mode_;  // "teleop" or "replay" while a loop exists
    std::string replay_episode_;
    double rate_hz_ = 0.0;
    std::optional<StopInfo> last_stop_;
    std::vector<HeldJoint> logged_holds_;
    Json recording_sidecar_;  // the start of the next recording's sidecar

    mutable std::mutex recorder_mutex_;
    std::shared_ptr<EpisodeWriter> recorder_;
};

}  // namespace velkor::teleop
