/*
 * Starts, stops and reports on one follower loop at a time, fed either by the leader arm or by a
 * recorded episode. A start checks its inputs, compares the source's first goals with where the
 * follower's shafts stand, switches torque on and hands the source to a new loop. Each cycle's
 * sample goes to the recorder when there is one. A loop may end by itself, so tidy_up() collects
 * what it leaves behind and is called by both starts, by stop() and by status(). mutex_ guards the
 * session's state and recorder_mutex_ the recorder.
 */
#include "velkor_tandrel/robot/teleop/teleoperation.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "velkor_tandrel/robot/teleop/leader_arm.hpp"
#include "velkor_tandrel/robot/teleop/leader_calibration.hpp"
#include "velkor_tandrel/robot/teleop/servo_turns.hpp"
#include "velkor_tandrel/robot/usb_scanner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>

namespace velkor::teleop {
namespace {

namespace fs = std::filesystem;

constexpr double kMinRate = 1.0;
constexpr double kMaxRate = 1000.0;
constexpr double kMinSpeed = 0.25;
constexpr double kMaxSpeed = 1.0;
constexpr int kLeaderReadAttempts = 2;

// Missing values become JSON null, which a reader can tell apart from a pose of zeros.
Json degrees_json(const std::optional<Degrees>& values) {
    if (!values) return nullptr;
    return Json(std::vector<double>(values->begin(), values->end()));
}

const std::string& joint_name(std::size_t index) { return SOArm100AdapterV2::JOINT_NAMES[index]; }

double checked_rate(double rate) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(rate >= kMinRate && rate <= kMaxRate))
        throw ValueError(fmt::format("rate_hz must be between {} and {} Hz", kMinRate, kMaxRate));
    return rate;
}

// Without its recorded ranges the follower keeps the limits -180..180°, which cut off half
// of each servo's 0..360° turn: every joint standing above mid-turn would be pulled down.
void require_recorded_ranges(const ArmCalibration& follower) {
    // Collects the names first, so one error lists each joint that still needs its range.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < JOINTS; ++i)
        if (!follower.ranges[i]) missing.push_back(joint_name(i));
    if (missing.empty()) return;
    throw ValueError(fmt::format(
        "The follower's joint ranges are not recorded ({}): its limits would stay at -180..180° and cut off half "
        "of each servo's turn. Calibrate the follower first (the calibration wizard records its ranges)",
        fmt::join(missing, ", ")));
}

// Goals from the leader arm, read once a cycle and mapped through both calibrations. The
// leader's readings are unwrapped from where it stood at its first reading: a leader joint
// turned across its own seam gives a goal in another turn, which the seam rule holds back.
class LeaderSource final : public GoalSource {
public:
    // Keeps a reference to the leader, so the leader must outlive every call to step(): tidy_up()
    // joins the loop before it closes the leader.
    LeaderSource(LeaderArm& leader, JointMapping mapping) : leader_(leader), mapping_(std::move(mapping)) {}
    SourceStep step(double) override {
        const Steps raw = leader_.read_steps(kLeaderReadAttempts);
        // The first reading is taken as it is and fixes the frame; later ones are unwrapped from
        // the one before. Raw 4090 followed by 10 becomes 4106, about 360.9°, instead of falling
        // back to about 0.9°.
        steps_ = steps_ ? unwrap(raw, *steps_) : raw;
        const Degrees pose = unwrapped_degrees(*steps_);
        return SourceStep{pose, mapping_.follower_goals(pose), false};
    }
    std::string what() const override { return "Leader arm"; }

private:
    LeaderArm& leader_;
    const JointMapping mapping_;
    std::optional<Steps> steps_;  // the loop's thread (the starting thread before the loop)
};

// Goals from a recorded episode: the first frame during the start ramp, then each frame's
// goals from its recorded time on, the times stretched by 1/speed.
class ReplaySource final : public GoalSource {
public:
    // The frames must not be empty, since step() reads the first and the last, and their times
    // must not run backwards, since the index only moves forward.
    ReplaySource(std::vector<ReplayFrame> frames, double speed) : frames_(std::move(frames)), speed_(speed) {}
    SourceStep step(double since_ramp_s) override {
        // Time before the ramp's end is negative and clamps to 0, which holds playback at the
        // episode's start. At speed 0.5, 4 s after the ramp gives t = 2, so the last frame
        // recorded no later than 2 s after the first is used.
        const double t = std::max(0.0, since_ramp_s) * speed_;
        const double start = frames_.front().t_s;
        while (index_ + 1 < frames_.size() && frames_[index_ + 1].t_s - start <= t) ++index_;
        const double length = frames_.back().t_s - start;
        // An episode whose frames share one time has length 0; it counts as complete, which avoids
        // dividing by zero.
        progress_ = length > 0.0 ? std::min(1.0, t / length) : 1.0;
        // The check on since_ramp_s keeps a one-frame episode from ending before the ramp has
        // brought the arm to its goals.
        const bool done = since_ramp_s >= 0.0 && index_ + 1 == frames_.size();
        return SourceStep{std::nullopt, frames_[index_].goals, done};
    }
    double progress() const override { return progress_.load(); }
    std::string what() const override { return "Episode"; }

private:
    const std::vector<ReplayFrame> frames_;
    const double speed_;
    std::size_t index_ = 0;
    // Atomic because progress() may be called from another thread while the loop is stepping.
    std::atomic<double> progress_{0.0};
};

}  // namespace

// Wraps a fixed directory in a function, so both constructors share one path through the code.
Teleoperation::Teleoperation(fs::path record_dir, fs::path calibration_dir, TeleopSettings defaults)
    : Teleoperation(std::move(record_dir), [dir = std::move(calibration_dir)] { return dir; }, defaults) {}

// The function is called at each use, so a calibration directory that changes while the program
// runs is picked up by the next start or status.
Teleoperation::Teleoperation(fs::path record_dir, std::function<fs::path()> calibration_dir, TeleopSettings defaults)
    : defaults_(defaults), calibration_dir_(std::move(calibration_dir)), store_(std::move(record_dir)) {
    for (const auto& found : store_.adopt_unfinished())
        logging::warning(fmt::format("[Teleop] Unfinished recording '{}' found ({} bytes): salvage or delete it in the "
                                     "episode list",
                                     found["id"].get<std::string>(), found["size_bytes"].dump()));
}

// The loop's callback captures this, so the loop has to be joined before the members it uses are
// destroyed.
Teleoperation::~Teleoperation() { stop("stopped", "The program is ending"); }

// A missing file silently gives an uncalibrated leader; one that cannot be read or parsed gives
// the same, with a warning. Neither keeps teleoperation from starting.
ArmCalibration Teleoperation::leader_calibration(Json* data) const {
    const auto path = calibration_dir_() / LEADER_CALIBRATION_FILE;
    std::error_code error;
    if (!fs::exists(path, error)) return ArmCalibration::uncalibrated();
    try {
        const Json loaded = read_calibration_file(path);
        if (data) *data = loaded;
        return ArmCalibration::from_data(loaded);
    } catch (const std::exception& failure) {
        logging::warning(std::string("[Teleop] Leader calibration not used: ") + failure.what());
        return ArmCalibration::uncalibrated();
    }
}

// Hands out a shared copy, so callers can query, stop or join the loop without holding mutex_, and
// it stays alive even if tidy_up() drops it meanwhile.
std::shared_ptr<FollowerLoop> Teleoperation::loop() const {
    std::lock_guard lock(mutex_);
    return loop_;
}

bool Teleoperation::running() const {
    const auto current = loop();
    return current && current->running();
}

bool Teleoperation::teleop_running() const {
    std::lock_guard lock(mutex_);
    return loop_ && loop_->running() && mode_ == "teleop";
}

bool Teleoperation::replaying() const {
    std::lock_guard lock(mutex_);
    return loop_ && loop_->running() && mode_ == "replay";
}

bool Teleoperation::recording() const {
    std::lock_guard lock(recorder_mutex_);
    return recorder_ != nullptr;
}

std::optional<std::string> Teleoperation::recording_name() const {
    std::lock_guard lock(recorder_mutex_);
    return recorder_ ? std::optional<std::string>(recorder_->name()) : std::nullopt;
}

// An ended loop yields nothing, so its last positions are not taken for current ones.
std::optional<CycleSample> Teleoperation::latest_cycle() const {
    const auto current = loop();
    if (!current || !current->running()) return std::nullopt;
    return current->snapshot().latest;
}

std::optional<Degrees> Teleoperation::follower_positions() const {
    const auto latest = latest_cycle();
    if (!latest) return std::nullopt;
    return latest->present;
}

void Teleoperation::start_teleop(const FollowerArm& follower, const std::string& leader_port,
                                 std::optional<double> rate_hz) {
    // Clears away a loop that ended by itself, which also closes its leader's port before the same
    // port may be opened again.
    tidy_up();
    if (running()) throw ValueError("Teleoperation or a replay is already running");
    const double rate = checked_rate(rate_hz.value_or(defaults_.rate_hz));
    // The checks that need no hardware come before the leader is connected, so a refusal here
    // leaves its port untouched.
    require_recorded_ranges(follower.calibration);
    if (leader_port.empty()) throw ValueError("No leader arm: give the leader's port");
    if (same_serial_port(leader_port, follower.port))
        throw ValueError("The leader cannot use the follower's port " + follower.port);
    Json leader_data = nullptr;
    const ArmCalibration leader_cal = leader_calibration(&leader_data);
    auto leader = std::make_unique<LeaderArm>(leader_port);
    leader->connect();  // the leader only: its torque goes off; a refusal below closes it again
    auto source = std::make_unique<LeaderSource>(*leader, JointMapping(leader_cal, follower.calibration));
    // Makes the source's first read on this thread, before the loop exists; that read also fixes
    // the frame in which the leader's later readings are unwrapped.
    const Steps start = start_positions(follower, *source);
    // Torque comes on only after the start check has passed, so a refused start does not energise
    // the follower.
    if (follower.torque_on) follower.torque_on();
    {
        std::lock_guard lock(mutex_);
        // Moving the unique_ptr does not move the LeaderArm itself, so the reference held by the
        // source stays valid.
        leader_ = std::move(leader);
        mode_ = "teleop";
        // Taken at the start of the session, so a recording begun later is stored with the
        // calibrations this session loaded, even if the files have changed since.
        recording_sidecar_ = Json{
            {"arms",
             {{"leader", {{"servo_model", SOArm100AdapterV2::MODEL}, {"port", leader_port}}},
              {"follower", {{"servo_model", SOArm100AdapterV2::MODEL}, {"port", follower.port}}}}},
            {"calibrations", {{"leader", leader_data}, {"follower", follower.calibration_data}}},
            {"rate_hz", rate},
            {"virtual", virtual_mark::is_virtual_port(follower.port) || virtual_mark::is_virtual_port(leader_port)}};
    }
    start_loop(follower, std::move(source), rate, start);
    logging::info(fmt::format("[Teleop] Teleoperation started: leader {}, follower {}, {} Hz", leader_port,
                              follower.port, rate));
}

void Teleoperation::start_replay(const FollowerArm& follower, const std::string& id, double speed) {
    tidy_up();
    if (teleop_running()) throw ValueError("Cannot replay while teleoperating: stop teleoperation first");
    if (running()) throw ValueError("A replay is already running");
    // NaN fails this form of the test too.
    if (!(speed >= kMinSpeed && speed <= kMaxSpeed))
        throw ValueError(fmt::format("speed must be between {} and {}", kMinSpeed, kMaxSpeed));
    require_recorded_ranges(follower.calibration);
    auto source = std::make_unique<ReplaySource>(store_.replay_frames(id), speed);
    double rate = defaults_.rate_hz;
    try {
        // Replays at the rate the episode was recorded with. A recorded rate outside the range is
        // clamped, not refused: 2000 becomes 1000. A sidecar without the entry, or one that cannot
        // be read, leaves the default rate.
        rate = std::clamp(store_.sidecar(id).value("rate_hz", rate), kMinRate, kMaxRate);
    } catch (const std::exception&) {
    }
    const Steps start = start_positions(follower, *source);
    if (follower.torque_on) follower.torque_on();
    {
        std::lock_guard lock(mutex_);
        mode_ = "replay";
        replay_episode_ = id;
    }
    start_loop(follower, std::move(source), rate, start);
    logging::info(fmt::format("[Teleop] Replay of '{}' started at speed {}", id, speed));
}

Steps Teleoperation::start_positions(const FollowerArm& follower, GoalSource& source) const {
    // The callback is optional; an unset one is handled like a failed read.
    const auto present = follower.read_positions ? follower.read_positions() : std::nullopt;
    if (!present) throw ConnectionError("The follower's positions could not be read: check its cable and power");
    const Steps shafts = unwrapped_steps(*present);
    // The source's goals are already in follower degrees, so the leader's side of this mapping is
    // left uncalibrated and only the follower's limits are used.
    const JointMapping limits(ArmCalibration::uncalibrated(), follower.calibration);
    // Asks the source for its goals at the very start of the ramp, hence the negative time, and
    // limits them before they are compared with the shafts.
    const Steps goals = unwrapped_steps(limits.within_follower_limits(source.step(-defaults_.ramp_s).target));
    std::vector<std::string> across;
    // Goes through all joints before refusing, so one message covers each joint to be turned. A
    // shaft at 4000 with a goal at 4153 is refused: the goal lies in turn 1, the shaft in turn 0.
    for (std::size_t i = 0; i < JOINTS; ++i)
        if (!step_in_shaft_turn(goals[i], shafts[i])) across.push_back(across_seam_message(joint_name(i), goals[i], shafts[i]));
    if (across.empty()) return shafts;
    throw ValueError(fmt::format(
        "{}, so nothing was started. Bring the goal to the shaft's side (the leader's joint, or another episode), "
        "turn the joint back by hand past its seam, or zero the servo where the joint's range is centred.",
        fmt::join(across, "; ")));
}

void Teleoperation::start_loop(const FollowerArm& follower, std::unique_ptr<GoalSource> source, double rate_hz,
                               const Steps& start) {
    // The positions just checked are passed on as the loop's start. The mapping again has an
    // uncalibrated leader because the source has already done the leader's conversion.
    auto created = std::make_shared<FollowerLoop>(follower.bus, std::move(source),
                                                  JointMapping(ArmCalibration::uncalibrated(), follower.calibration),
                                                  start, rate_hz, defaults_.ramp_s);
    {
        std::lock_guard lock(mutex_);
        loop_ = created;
        rate_hz_ = rate_hz;
        // The last session's stop reason and logged holds are cleared, so status shows no old stop
        // and a hold that returns in this session is logged again.
        last_stop_.reset();
        logged_holds_.clear();
    }
    // Started outside mutex_. The callback takes only recorder_mutex_, so a recording can begin or
    // end while the loop runs, and samples without a recorder are dropped.
    created->start([this](const CycleSample& sample) {
        std::lock_guard lock(recorder_mutex_);
        if (recorder_) recorder_->add(sample);
    });
}

// Waits for the loop to end, then cleans up. The result tells whether the loop was still running
// on entry, so stopping one that had already ended returns false but still closes its leader and
// recording.
bool Teleoperation::stop(const std::string& reason, const std::string& message) {
    const auto current = loop();
    if (!current) return false;
    const bool was_running = current->running();
    current->request_stop(reason, message);
    // Joined without holding mutex_, so status queries are not blocked while the last cycle
    // finishes.
    current->join();
    tidy_up();
    return was_running;
}

// Only asks and does not wait; the cleanup is left to the next call that runs tidy_up().
void Teleoperation::request_stop(const std::string& reason, const std::string& message) {
    if (const auto current = loop()) current->request_stop(reason, message);
}

void Teleoperation::with_goal_writes_paused(const std::function<void()>& body) {
    const auto current = loop();
    if (!current) {
        body();
        return;
    }
    // The guard lives until this function returns, so writes stay paused for the whole of body,
    // even if it throws.
    const auto paused = current->pause_writes();
    body();
}

// Does nothing while a loop is running or when there is none, so it can be called freely.
void Teleoperation::tidy_up() {
    std::shared_ptr<FollowerLoop> ended;
    std::unique_ptr<LeaderArm> leader;
    {
        std::lock_guard lock(mutex_);
        if (!loop_ || loop_->running()) return;
        // Loop and leader are moved out under the lock, so when two threads arrive together only
        // one does the cleanup and the other finds no loop.
        ended = std::move(loop_);
        leader = std::move(leader_);
        mode_.clear();
    }
    // The join comes first: after it the stop reason is final, no more samples reach the recorder
    // and nobody reads the leader.
    ended->join();
    const auto stop_info = ended->snapshot().stop;
    {
        std::lock_guard lock(mutex_);
        last_stop_ = stop_info;
    }
    // A failure to finish the episode is only logged, so the leader below is still disconnected.
    if (recording()) {
        try {
            stop_recording();
        } catch (const std::exception& error) {
            logging::warning(std::string("[Teleop] Recording could not be finished: ") + error.what());
        }
    }
    if (leader) leader->disconnect();
}

Json Teleoperation::start_recording(const std::string& typed_name) {
    if (!teleop_running()) throw ValueError("Recording needs teleoperation: start it first");
    if (recording()) throw ValueError("Already recording");
    const std::string name = episode_name(typed_name);
    Json sidecar;
    {
        // The session's sidecar is copied under the lock because a start may replace it.
        std::lock_guard lock(mutex_);
        sidecar = Json{{"name", name}};
        for (const auto& [key, value] : recording_sidecar_.items()) sidecar[key] = value;
    }
    sidecar["present_positions"] = "read every frame, in the same cycle as the goals written";
    sidecar["time"] = "seconds on the machine's monotonic clock since the episode's first frame";
    sidecar["version"] = VELKOR_VERSION;
    // The writer is built before recorder_mutex_ is taken, so its setup does not hold up the
    // loop's callback.
    auto writer = std::make_shared<EpisodeWriter>(store_.dir(), name, std::move(sidecar));
    std::lock_guard lock(recorder_mutex_);
    recorder_ = writer;
    logging::info("[Teleop] Recording episode '" + name + "'");
    return Json{{"name", name}};
}

Json Teleoperation::stop_recording() {
    std::shared_ptr<EpisodeWriter> writer;
    {
        std::lock_guard lock(recorder_mutex_);
        // Once moved out, the writer gets no further samples, and finish() can run without
        // blocking the loop's callback. A second caller finds nothing and gets the error.
        writer = std::move(recorder_);
    }
    if (!writer) throw ValueError("Not recording");
    Json sidecar = writer->finish();
    logging::info(fmt::format("[Teleop] Episode '{}' saved: {} frames", writer->name(), writer->frames()));
    return sidecar;
}

// More than a query: a caller polling the status also finishes a session that ended by itself,
// saving its recording and closing its leader.
Json Teleoperation::status() {
    tidy_up();
    std::shared_ptr<FollowerLoop> current;
    Json out;
    {
        std::lock_guard lock(mutex_);
        current = loop_;
        out["running"] = current && current->running();
        out["mode"] = mode_.empty() ? Json(nullptr) : Json(mode_);
        out["leader_port"] = leader_ ? Json(leader_->port()) : Json(nullptr);
        out["rate_hz"] = current ? Json(rate_hz_) : Json(defaults_.rate_hz);
    }
    // One snapshot serves all the loop figures below, so they belong to the same moment; without a
    // loop they are the defaults.
    const LoopSnapshot snap = current ? current->snapshot() : LoopSnapshot{};
    log_new_holds(snap.held);
    out["measured_rate_hz"] = snap.figures.rate_hz;
    out["jitter_p50_ms"] = snap.figures.jitter_p50_ms;
    out["jitter_p99_ms"] = snap.figures.jitter_p99_ms;
    out["period_p50_ms"] = snap.figures.period_p50_ms;
    out["period_p99_ms"] = snap.figures.period_p99_ms;
    out["work_p50_ms"] = snap.figures.work_p50_ms;
    out["work_p99_ms"] = snap.figures.work_p99_ms;
    out["cycles"] = snap.figures.cycles;
    out["ramping"] = snap.running && snap.ramping;
    {
        std::lock_guard lock(recorder_mutex_);
        out["recording"] = recorder_ != nullptr;
        out["recording_name"] = recorder_ ? Json(recorder_->name()) : Json(nullptr);
        out["recording_elapsed_s"] = recorder_ ? recorder_->elapsed_s() : 0.0;
        out["recording_frames"] = recorder_ ? recorder_->frames() : 0;
    }
    {
        std::lock_guard lock(mutex_);
        // Uses the snapshot's running flag, so the replay fields agree with the figures above even
        // if the loop has ended since.
        const bool replay = snap.running && mode_ == "replay";
        out["replaying"] = replay;
        out["replay_episode"] = replay ? Json(replay_episode_) : Json(nullptr);
        out["replay_progress"] = replay ? snap.progress : 0.0;
        out["last_stop"] = last_stop_ ? Json{{"reason", last_stop_->reason}, {"message", last_stop_->message}}
                                      : Json(nullptr);
    }
    std::error_code error;
    out["leader_calibrated"] = fs::exists(calibration_dir_() / LEADER_CALIBRATION_FILE, error);
    out["leader_positions"] = degrees_json(snap.latest ? snap.latest->leader : std::nullopt);
    out["follower_goals"] = degrees_json(snap.latest ? std::optional<Degrees>(snap.latest->goals) : std::nullopt);
    out["follower_positions"] =
        degrees_json(snap.latest ? std::optional<Degrees>(snap.latest->present) : std::nullopt);
    out["held"] = Json::array();
    // Holds are listed only while the loop runs; otherwise the array stays empty, never null.
    if (snap.running)
        for (const auto& hold : snap.held) out["held"].push_back(Json{{"joint", hold.joint}, {"message", hold.message}});
    return out;
}

// The loop's thread logs nothing (a log line may wait on the disk): its holds are logged
// here, each once as it begins.
void Teleoperation::log_new_holds(const std::vector<HeldJoint>& held) {
    std::vector<HeldJoint> begun;
    {
        std::lock_guard lock(mutex_);
        for (const auto& hold : held)
            if (std::find(logged_holds_.begin(), logged_holds_.end(), hold) == logged_holds_.end()) begun.push_back(hold);
        // Replaces the list instead of adding to it: a hold that ends drops out and is logged
        // again if it returns, while one that lasts is logged once.
        logged_holds_ = held;
    }
    // Logged after the lock is released, since a log line may wait on the disk.
    for (const auto& hold : begun) logging::warning("[Teleop] " + hold.message);
}

}  // namespace velkor::teleop
