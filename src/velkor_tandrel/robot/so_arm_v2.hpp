#pragma once
// The arm as the rest of the program sees it: six named joints in degrees, software limits
// per joint, torque for the whole arm, over one servo bus that the adapter owns while
// connected.
//
// Threads: called from the event loop thread (state broadcast, endpoints, event channel,
// keyboard controller) and from worker-pool threads (calibration, homing). Every operation
// blocks its caller until the bus worker has answered. One mutex guards the fields; it is
// held only while a field is read or written, never across a bus call, so a reader may see
// a value from just before or just after a concurrent operation.
#include "velkor_tandrel/robot/protection.hpp"
#include "velkor_tandrel/robot/joint_limits.hpp"
#include "velkor_tandrel/robot/kinematics/goal_planning.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

class FeetechMotorsBus;

class SOArm100AdapterV2 {
public:
    using Json = nlohmann::ordered_json;

    static constexpr int JOINT_COUNT = 6;
    inline static const std::array<std::string, JOINT_COUNT> JOINT_NAMES = {
        "shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"};
    static constexpr std::array<int, JOINT_COUNT> SERVO_IDS = {1, 2, 3, 4, 5, 6};  // in joint order
    inline static const std::string MODEL = "sts3215";
    inline static const JointLimits DEFAULT_LIMITS = JointLimits(JOINT_COUNT, {-180.0, 180.0});
    static constexpr int REPORTED_BAUDRATE = 115200;

    // Logs "[SOArmV2] Adapter initialized". Touches no port.
    SOArm100AdapterV2();
    // Switches torque off and closes the port when still connected.
    ~SOArm100AdapterV2();
    SOArm100AdapterV2(const SOArm100AdapterV2&) = delete;
    SOArm100AdapterV2& operator=(const SOArm100AdapterV2&) = delete;

    // Opens the arm on `port` with torque on. True only when all six servos answered the
    // first position read; otherwise the new bus is closed again and the result is false.
    // A bus left open by an earlier connect is closed (torque off) first.
    bool connect(const std::string& port);
    // Torque off on all six servos and the port closed; safe in every state.
    void disconnect();

    // The joint's angle read from its servo (and stored in the cache), or absent.
    std::optional<double> get_joint_position(int joint_index);
    // Sends one joint to `target_deg` within its limits (no clamping). True when the goal
    // was sent.
    bool move_joint_absolute(int joint_index, double target_deg);
    // Why the latest move_joint_absolute was refused by the bus ("" when it was not): a goal
    // across the servo's seam or outside its turn. Read by the caller that made the move.
    std::string refusal() const;
    // Moves one joint by `delta_deg` from its freshly read (else cached) position.
    bool move_joint_delta(int joint_index, double delta_deg);
    // Refreshes the six positions (with the servos' health: see refresh_status) and gives
    // {"connected", "joint_positions", "joint_names", "joint_limits"}, plus "not_answering"
    // (the names of the joints whose servos did not answer the latest read, whose positions
    // are the last ones read) while there are any.
    Json get_state();
    // The same record from the fields as they are, reading nothing; `positions` stand in for
    // the position cache when given.
    Json state_record(const std::optional<std::vector<double>>& positions = std::nullopt) const;
    // The six positions read from the bus now, also kept as the state's positions; nothing
    // when the read fails.
    std::optional<std::vector<double>> read_joint_positions();
    // Torque on (each goal first set to its present position, so nothing jumps) or off for
    // all six servos; nothing happens while not connected.
    void enable_torque();
    void disable_torque();
    // As enable_torque; when some servos do not answer, the others still hold with torque
    // on. Gives the joints left without torque.
    std::vector<std::string> enable_torque_where_answering();
    // Replaces all six limits (logged); any other number of pairs is ignored.
    void set_joint_limits(const JointLimits& limits);
    // Replaces the limits without a log line, as the calibration manager does when it
    // applies recorded ranges. Any other number of pairs than six is ignored (false).
    bool replace_joint_limits(const JointLimits& limits);

    // Supply voltage of one servo (by bus id) in volts, or absent when it cannot be read.
    std::optional<double> read_motor_voltage(int servo_id);
    // The mean of the servos' readings rounded to the nearest nominal supply (5.0, 7.4 or
    // 12.0 V), or absent when no servo could be read.
    std::optional<double> detect_voltage();

    // Field snapshots.
    bool connected() const;
    std::optional<std::string> port() const;
    int baudrate() const;
    Json connection_info() const;  // {"port", "baudrate", "virtual"} of the last connection, or null
    JointLimits joint_limits() const;
    std::vector<double> joint_positions() const;  // the position cache
    // The bus of the latest connect (open, failed or closed), or null before any connect.
    // Shared, so a caller on another thread keeps it alive while using it.
    std::shared_ptr<FeetechMotorsBus> motors_bus() const;

    // The nominal supply class nearest to `volts`.
    static double nominal_supply(double volts);

    // ---- Torque that stays off, stopping, and the user's wish to stay disconnected
    // (so_arm_v2_torque.cpp).
    //
    // A servo that protection switched off for heat stays off until it has cooled below the
    // warning level: every move of its joint is refused with this text (also kept as the
    // refusal()), and switching torque on for the whole arm leaves it off. Nothing when the
    // joint may move.
    std::optional<std::string> heat_refusal(int joint_index);
    // What switching torque on for the whole arm did: the joints that did not answer, and
    // the ones left off on purpose, each with the reason the user reads.
    struct TorqueOutcome {
        std::vector<std::string> silent;
        std::vector<std::string> kept_off;  // reasons, one per joint
    };
    TorqueOutcome switch_torque_on();
    // Torque off on all six so that the user can move the joints by hand. They stay released,
    // also across a reconnect, until torque is switched on for the arm or the joint is moved.
    void release_for_hand_guiding();
    std::vector<std::string> hand_released_joints() const;
    // Every joint's goal becomes the step where it stands now (the emergency stop): motion
    // under way ends there. Servos that do not answer are skipped; false when nothing is
    // connected or no servo could be held.
    bool hold_where_standing();
    // A user's disconnect pauses the automatic connection until the user connects again.
    void pause_automatic_connection(bool paused);
    bool automatic_connection_paused() const;

    // ---- Health, protection and the lost-arm watch (so_arm_v2_health.cpp).
    //
    // One sync read of registers 56..70 of all six servos: the positions (kept as the state's,
    // through the same unwrapping and calibration as any position read), their health, the
    // protection review with its actions carried out (hold where it stands, or torque off for
    // one servo), and the lost-arm watch: when the port is gone, or no servo has answered for
    // LOST_AFTER, the bus is closed and the adapter reports not connected (logged once). A
    // servo that does not answer is named and shown as unknown; the others are read,
    // protected and shown as usual. False when the read failed or nothing is connected.
    static constexpr std::chrono::milliseconds LOST_AFTER{1000};
    bool refresh_status();
    // Reads Torque_Enable of the six servos for the health report; a failure leaves it unknown.
    void refresh_torque();
    // {"servos": [...], "bus": {...}, "supply": {...} or null, "protection": {...settings},
    // "connection": {...}}. A servo that did not answer the latest read has "answering"
    // false and null figures.
    Json diagnostics() const;
    // {"connected", "port", "lost": {"port", "reason", "kind"} or null} for the page's lost-arm
    // state. "kind": "port_gone", "no_answer" (no servo answers), "servo_silent" (some servos
    // do not answer), "connect_failed"; a failed reconnection replaces the reason.
    Json connection_health() const;
    // How long the lowest voltage reading of a servo is kept for the health report.
    static constexpr std::chrono::seconds VOLTAGE_WINDOW{5};
    void set_protection_settings(const ProtectionSettings& settings);
    // Something to tell every page and the console: "robot:protection" or "robot:lost".
    struct Notice {
        std::string event;
        Json payload;
        std::string console_line;
    };
    // The notices since the last call, oldest first.
    std::vector<Notice> take_notices();
    // ---- Cartesian control and the gripper
    // What a move did: sent, or refused with the reason the user reads (nothing written).
    struct MoveOutcome {
        bool sent = false;
        std::string message;
    };
    // Moves the tool point by (dx, dy, dz) mm in the base frame keeping the gripper's pitch,
    // turns the gripper about the tool point by dpitch, wrist_roll by droll, and the arm
    // about the base's vertical axis by dyaw (degrees). All five goals go out in one write.
    MoveOutcome move_cartesian(const kinematics::CartesianDelta& delta);
    bool move_cartesian_delta(const kinematics::CartesianDelta& delta);  // logs a refusal
    // Opens the gripper to `fraction` of its recorded range: 0 closed, 1 open.
    MoveOutcome move_gripper(double fraction);
    bool set_gripper(double fraction);  // logs a refusal
    // Closes a gripper opened at least `threshold` of its range, otherwise opens it fully.
    MoveOutcome toggle_gripper(double threshold);
    // The gripper's opening as a fraction of its recorded range, from the position cache.
    std::optional<double> gripper_opening() const;
    // Sends goals (dashboard degrees) to the named joints in one write, each checked
    // against its limits first; a joint found without torque gets it after its goal. Every
    // goal the adapter writes for more than one joint goes through here.
    MoveOutcome write_goals(const std::vector<int>& joint_indexes, const std::vector<double>& targets_deg);

    // The joint frame of the kinematic model (model, tool point, zeros, signs).
    kinematics::ArmSetup arm_setup() const;
    void set_arm_setup(const kinematics::ArmSetup& setup);
    // The last goal sent to each joint since connecting, or null.
    Json joint_goals() const;

private:
    struct Snapshot {
        bool connected = false;
        std::shared_ptr<FeetechMotorsBus> bus;
    };
    Snapshot snapshot() const;
    std::shared_ptr<FeetechMotorsBus> live_bus() const;  // the bus when connected, else null
    static void close_quietly(const std::shared_ptr<FeetechMotorsBus>& bus);
    static void close_port_quietly(const std::shared_ptr<FeetechMotorsBus>& bus);
    static void hold_present_positions(FeetechMotorsBus& bus, const std::vector<int>& ids);
    static std::vector<int> all_servo_ids() { return {SERVO_IDS.begin(), SERVO_IDS.end()}; }
    void store_position(int joint_index, double degrees);
    // Health watch helpers (so_arm_v2_health.cpp).
    void start_health_watch(FeetechMotorsBus& bus);
    void note_status(const StatusReading& reading);
    void note_read_failure(const std::shared_ptr<FeetechMotorsBus>& bus, const std::string& error);
    static bool any_servo_answers(FeetechMotorsBus& bus);
    // Why a first read failed, naming the servos that do not answer ("servo 2 (shoulder_lift)
    // does not answer"); `kind` becomes "servo_silent" or "no_answer" when that is why.
    static std::string unanswered_servos(FeetechMotorsBus& bus, const std::string& error, std::string& kind);
    static std::optional<double> supply_of(FeetechMotorsBus& bus);
    void mark_lost(const std::shared_ptr<FeetechMotorsBus>& bus, const std::string& reason, const std::string& kind);
    // A reconnection to a lost arm's port failed: its reason replaces the one given when it went.
    void note_failed_reconnect(const std::string& port, const std::string& reason, const std::string& kind);
    // Servos that stopped or started answering; mutex_ held by the caller, which logs the
    // lines (a warning when `first` is true) after letting go.
    using LogLine = std::pair<bool, std::string>;
    std::vector<LogLine> note_silence(const std::vector<ServoHealth>& servos, const std::vector<std::string>& texts);
    void note_voltages(const std::vector<ServoHealth>& servos, std::chrono::steady_clock::time_point now);
    void carry_out(FeetechMotorsBus& bus, const std::vector<ProtectionAction>& actions,
                   const std::vector<ServoHealth>& servos, const std::vector<std::optional<double>>& positions);
    Json servo_json(std::size_t index) const;  // mutex_ held by the caller
    void note_torque_off(int servo_id);
    double state_rate() const;  // successful status reads per second, over the latest 2 s
    Json connection_json() const;  // mutex_ held by the caller
    void store_goal(int joint_index, double degrees);
    // Torque at connect: each goal at its present step, torque on except for the joints kept
    // off (released by hand, or too hot); their reasons.
    std::vector<std::string> switch_torque_on_at_connect(FeetechMotorsBus& bus);
    std::vector<std::string> kept_off_reasons();  // joints that must not get torque now
    void tell_kept_off(const std::vector<std::string>& reasons);
    void note_moved(int joint_index);  // a joint the user moved is no longer released by hand
    kinematics::DashboardLimits limits_array() const;

    mutable std::mutex mutex_;
    bool connected_ = false;
    std::shared_ptr<FeetechMotorsBus> motors_bus_;
    std::optional<std::string> port_;
    int baudrate_ = REPORTED_BAUDRATE;
    Json connection_info_ = nullptr;
    JointLimits joint_limits_ = DEFAULT_LIMITS;
    std::vector<double> joint_positions_ = std::vector<double>(JOINT_COUNT, 0.0);

    // Health watch, guarded by mutex_ like the rest.
    ProtectionMonitor protection_;
    std::vector<ServoHealth> health_;
    std::vector<std::optional<bool>> torque_ = std::vector<std::optional<bool>>(JOINT_COUNT);
    std::vector<std::optional<VoltageLimits>> voltage_limits_ = std::vector<std::optional<VoltageLimits>>(JOINT_COUNT);
    std::deque<std::chrono::steady_clock::time_point> status_times_;
    // Voltage readings of each servo over the last VOLTAGE_WINDOW, oldest first.
    std::array<std::deque<std::pair<std::chrono::steady_clock::time_point, double>>, JOINT_COUNT> voltages_seen_;
    std::vector<std::string> silent_;  // "servo 3 (elbow_flex) does not answer", per silent servo
    std::chrono::steady_clock::time_point last_answer_{};
    bool read_failing_ = false;
    Json lost_ = nullptr;
    std::string refusal_;
    std::vector<Notice> notices_;
    std::array<std::optional<double>, JOINT_COUNT> joint_goals_{};
    kinematics::ArmSetup arm_setup_;
    std::array<bool, JOINT_COUNT> hand_released_{};
    // Heat lockouts found when the arm connected again, kept until the servo reads below the
    // warning level (the protection watch starts clean at each connect).
    std::array<bool, JOINT_COUNT> heat_carried_{};
    bool automatic_connection_paused_ = false;
};

}  // namespace velkor
