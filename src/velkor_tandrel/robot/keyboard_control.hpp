#pragma once
// Keyboard teleoperation: key presses from the page become arm commands.
//
// Threads: every call comes from the event loop thread, one at a time; the controller has
// no thread, timer or lock of its own. A joint move blocks the caller for its bus traffic.
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velkor {

class SOArm100AdapterV2;

enum class ControlMode { JOINT, CARTESIAN, GRIPPER };
std::string to_string(ControlMode mode);  // "joint", "cartesian", "gripper"

// What the controller asks of the arm.
class ControlledArm {
public:
    virtual ~ControlledArm() = default;
    virtual bool connected() const = 0;
    virtual nlohmann::ordered_json get_state() = 0;  // the robot state record
    virtual std::array<double, 2> joint_limit(int joint_index) const = 0;  // as stored
    virtual bool move_joint_delta(int joint_index, double delta_deg) = 0;
    virtual bool move_cartesian_delta(const std::array<double, 6>& delta) = 0;  // x y z roll pitch yaw
    // Toggles the gripper: closes it when open at least `threshold` of its range, else opens it.
    virtual bool set_gripper(double threshold) = 0;
    // Why the last joint, cartesian or gripper move was refused, in the user's words; empty if
    // it was not or no reason is known.
    virtual std::string last_refusal() const { return {}; }
};

// The arm adapter seen as a `ControlledArm`.
std::unique_ptr<ControlledArm> controlled_arm(SOArm100AdapterV2& adapter);

struct KeyAction {
    enum class Kind { NextMode, EmergencyStop, Joint, Cartesian, GripperToggle, Speed };
    Kind kind;
    int index = 0;        // joint or cartesian axis
    double factor = 0.0;  // direction (+1, -1) of a move, or the speed factor
};

class KeyboardController {
public:
    using Json = nlohmann::ordered_json;
    using Clock = std::function<double()>;  // wall-clock seconds

    explicit KeyboardController(SOArm100AdapterV2& adapter);
    explicit KeyboardController(std::unique_ptr<ControlledArm> arm, Clock clock = wall_clock_seconds);

    // A result record, or nothing (unknown key, debounced, blocked move, key release).
    // A refused joint, cartesian or gripper move's record carries the reason as "message"
    // when the arm gave one.
    std::optional<Json> handle_key_event(const std::string& key, const std::string& event_type = "keydown");
    Json start();
    Json stop();
    Json get_status() const;  // {"mode", "estop_active", "speed_multiplier", "step_size", "running"}
    bool knows_key(const std::string& key) const { return key_mapping.contains(key); }
    // True for the keys that drive the arm: joint, cartesian and gripper keys.
    bool key_moves_arm(const std::string& key) const;

    static double wall_clock_seconds();

    static constexpr double DEBOUNCE_S = 0.03;
    static constexpr double MIN_SPEED = 0.1;
    static constexpr double MAX_SPEED = 2.0;

    ControlMode mode = ControlMode::JOINT;
    bool running = false;
    bool estop_active = false;
    double speed_multiplier = 1.0;
    double step_size = 5.0;  // degrees per joint key press at speed 1.0
    std::map<std::string, KeyAction> key_mapping;
    std::set<std::string> active_keys;  // keys held down; nothing adds to it
    std::map<std::string, double> last_key_time;

private:
    std::optional<Json> run_action(const KeyAction& action);
    std::optional<Json> move_joint(int joint_index, double direction);
    std::optional<Json> move_cartesian(int axis, double direction);
    std::optional<Json> toggle_gripper();
    Json change_speed(double factor);
    Json with_refusal(Json record) const;

    std::unique_ptr<ControlledArm> arm_;
    Clock clock_;
};

}  // namespace velkor
