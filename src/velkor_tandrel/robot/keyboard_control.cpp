/*
 * Turns key events into arm moves, mode changes and speed changes. A keydown is lowercased, looked
 * up in the key map, checked against the running flag and the debounce time, then dispatched to
 * one action whose result goes back as a JSON record. Moves pass through a `ControlledArm`, here a
 * wrapper around the adapter that also keeps the latest refusal text, so that a failed move's
 * record can explain itself. Moves need a successful `start()` first and are blocked while the
 * e-stop flag is set; joint and cartesian moves also need their own mode.
 */
#include "velkor_tandrel/robot/keyboard_control.hpp"

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using Kind = KeyAction::Kind;

// Letters are stored in lowercase, so an event key has to go through `lower` before it is looked
// up here. "+" and "=" share one action, as do "-" and "_", so Shift makes no difference where
// those pairs share a key.
std::map<std::string, KeyAction> default_key_mapping() {
    std::map<std::string, KeyAction> mapping = {
        {"m", {Kind::NextMode}},
        {" ", {Kind::EmergencyStop}},
        {"c", {Kind::GripperToggle}},
        {"+", {Kind::Speed, 0, 1.1}},
        {"=", {Kind::Speed, 0, 1.1}},
        {"-", {Kind::Speed, 0, 0.9}},
        {"_", {Kind::Speed, 0, 0.9}},
    };
    // Per joint (and per cartesian axis): the key for +1, then the key for -1.
    const char* joint_keys[6][2] = {{"i", "k"}, {"j", "l"}, {"u", "o"}, {"7", "9"}, {"8", "0"}, {"y", "h"}};
    const char* axis_keys[6][2] = {{"w", "s"}, {"d", "a"}, {"q", "e"}, {"r", "f"}, {"t", "g"}, {"z", "x"}};
    // One index serves both tables: at i = 3, "7" and "9" turn joint 3 up and down, while "r" and
    // "f" drive axis 3, the first of the rotations.
    for (int i = 0; i < 6; ++i) {
        mapping[joint_keys[i][0]] = {Kind::Joint, i, +1.0};
        mapping[joint_keys[i][1]] = {Kind::Joint, i, -1.0};
        mapping[axis_keys[i][0]] = {Kind::Cartesian, i, +1.0};
        mapping[axis_keys[i][1]] = {Kind::Cartesian, i, -1.0};
    }
    return mapping;
}

std::string lower(std::string text) {
    // `std::tolower` is undefined for negative values other than EOF, hence the unsigned char
    // parameter for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Holds the adapter by reference, so the adapter must outlive this object. Joint, cartesian and
// gripper moves each overwrite `last_refusal_`, so its text belongs to the latest move alone.
class AdapterArm : public ControlledArm {
public:
    explicit AdapterArm(SOArm100AdapterV2& adapter) : adapter_(adapter) {}
    bool connected() const override { return adapter_.connected(); }
    Json get_state() override { return adapter_.get_state(); }
    std::array<double, 2> joint_limit(int joint_index) const override {
        const auto pair = adapter_.joint_limits().at(static_cast<std::size_t>(joint_index));
        return {pair[0], pair[1]};
    }
    bool move_joint_delta(int joint_index, double delta_deg) override {
        const bool moved = adapter_.move_joint_delta(joint_index, delta_deg);
        // The adapter keeps why it refused (a servo too hot, a goal across the seam); a
        // refusal by the limits has no text of its own.
        last_refusal_ = moved ? std::string() : adapter_.refusal();
        return moved;
    }
    bool move_cartesian_delta(const std::array<double, 6>& delta) override {
        return remember(adapter_.move_cartesian(delta));
    }
    bool set_gripper(double threshold) override { return remember(adapter_.toggle_gripper(threshold)); }
    std::string last_refusal() const override { return last_refusal_; }

private:
    // Stores the message whatever the outcome; the controller reads it only after a move returned
    // false.
    bool remember(const SOArm100AdapterV2::MoveOutcome& outcome) {
        last_refusal_ = outcome.message;
        if (!outcome.sent) print_line("[KeyboardController] Move refused: " + outcome.message);
        return outcome.sent;
    }

    SOArm100AdapterV2& adapter_;
    std::string last_refusal_;
};

}  // namespace

std::string to_string(ControlMode mode) {
    switch (mode) {
    case ControlMode::JOINT: return "joint";
    case ControlMode::CARTESIAN: return "cartesian";
    case ControlMode::GRIPPER: return "gripper";
    }
    return "joint";
}

std::unique_ptr<ControlledArm> controlled_arm(SOArm100AdapterV2& adapter) {
    return std::make_unique<AdapterArm>(adapter);
}

double KeyboardController::wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

KeyboardController::KeyboardController(SOArm100AdapterV2& adapter) : KeyboardController(controlled_arm(adapter)) {}

KeyboardController::KeyboardController(std::unique_ptr<ControlledArm> arm, Clock clock)
    : key_mapping(default_key_mapping()), arm_(std::move(arm)), clock_(std::move(clock)) {}

// The order of the checks matters: releases and unknown keys leave first, then the running check,
// then the debounce, so only a mapped key that gets through has its time recorded.
std::optional<Json> KeyboardController::handle_key_event(const std::string& raw_key, const std::string& event_type) {
    const std::string key = lower(raw_key);
    if (event_type == "keyup") {
        active_keys.erase(key);
        return std::nullopt;
    }
    if (event_type != "keydown") return std::nullopt;
    const auto found = key_mapping.find(key);
    if (found == key_mapping.end()) return std::nullopt;
    // Mode and e-stop keys work before control is started. This reply is given ahead of the
    // debounce, so every blocked press gets the message.
    if (!running && key != "m" && key != " ")
        return Json{{"action", "ignored"}, {"message", "Control not started. Press Start Control first."}};
    const double now = clock_();
    const auto last = last_key_time.find(key);
    // Dropped presses do not renew the stored time, so a held key still repeats: after a press at
    // 10.00 s, one at 10.02 is dropped and one at 10.04 runs, being 0.04 s after the last accepted
    // press.
    if (now - (last == last_key_time.end() ? 0.0 : last->second) < DEBOUNCE_S) return std::nullopt;
    last_key_time[key] = now;
    return run_action(found->second);
}

// Answers from the key map alone, so a key counts as moving the arm even when the mode, the e-stop
// or a stopped controller would block it.
bool KeyboardController::key_moves_arm(const std::string& key) const {
    const auto found = key_mapping.find(lower(key));
    if (found == key_mapping.end()) return false;
    const Kind kind = found->second.kind;
    return kind == Kind::Joint || kind == Kind::Cartesian || kind == Kind::GripperToggle;
}

std::optional<Json> KeyboardController::run_action(const KeyAction& action) {
    switch (action.kind) {
    case Kind::NextMode:
        // The 3 must match the number of `ControlMode` values; from GRIPPER (2) the sum wraps to
        // 0, JOINT.
        mode = static_cast<ControlMode>((static_cast<int>(mode) + 1) % 3);
        return Json{{"action", "mode_change"}, {"mode", to_string(mode)}};
    case Kind::EmergencyStop:
        // A toggle: the second press lifts the block. The flag takes effect through the checks at
        // the top of each move method.
        estop_active = !estop_active;
        return Json{{"action", "estop"}, {"active", estop_active}};
    case Kind::Joint: return move_joint(action.index, action.factor);
    case Kind::Cartesian: return move_cartesian(action.index, action.factor);
    case Kind::GripperToggle: return toggle_gripper();
    case Kind::Speed: return change_speed(action.factor);
    }
    return std::nullopt;
}

std::optional<Json> KeyboardController::move_joint(int joint_index, double direction) {
    const std::string prefix = fmt::format("[KeyboardController] Move joint {} ignored: ", joint_index);
    if (!running) {
        print_line(prefix + "control not running");
        return std::nullopt;
    }
    if (mode != ControlMode::JOINT) {
        print_line(prefix + fmt::format("wrong mode ({})", to_string(mode)));
        return std::nullopt;
    }
    if (estop_active) {
        print_line(prefix + "E-Stop active");
        return std::nullopt;
    }
    // With a step of 5.0, speed 1.1 and direction -1, delta is -5.5 degrees.
    const double delta = direction * step_size * speed_multiplier;
    print_line(fmt::format("[KeyboardController] Moving joint {} by {}°", joint_index, fixed2(delta)));

    const Json state = arm_->get_state();
    const auto positions = state.value("joint_positions", Json::array());
    // A state without this joint's position reads as 0.0. Position and limits are used only for
    // the log line; the arm decides whether the move is allowed.
    const double current = joint_index < static_cast<int>(positions.size()) ? positions[joint_index].get<double>() : 0.0;
    const auto limits = arm_->joint_limit(joint_index);
    print_line(fmt::format("[KeyboardController] Joint {} current: {}°, limits: [{}, {}]", joint_index,
                           fixed2(current), fixed2(limits[0]), fixed2(limits[1])));

    const bool success = arm_->move_joint_delta(joint_index, delta);
    print_line(fmt::format("[KeyboardController] Joint {} move result: {}", joint_index, py_bool(success)));
    return with_refusal(Json{{"action", "joint_move"}, {"joint", joint_index}, {"delta", delta}, {"success", success}});
}

std::optional<Json> KeyboardController::move_cartesian(int axis, double direction) {
    // Blocked cartesian moves return nothing and, unlike joint moves, log no reason.
    if (!running || mode != ControlMode::CARTESIAN || estop_active) return std::nullopt;
    // At step 5.0 and speed 2.0 a translation key moves by 10, a rotation key by 1.
    const double step = step_size * speed_multiplier;
    std::array<double, 6> delta{};
    // Rotations move a tenth of the translation step.
    delta[static_cast<std::size_t>(axis)] = axis < 3 ? direction * step : direction * step * 0.1;
    const bool success = arm_->move_cartesian_delta(delta);
    return with_refusal(Json{{"action", "cartesian_move"}, {"axis", axis}, {"delta", delta}, {"success", success}});
}

// Works in every mode, since only the running and e-stop flags are checked.
std::optional<Json> KeyboardController::toggle_gripper() {
    if (!running || estop_active) return std::nullopt;
    const bool success = arm_->set_gripper(0.5);
    return with_refusal(Json{{"action", "gripper_toggle"}, {"success", success}});
}

// A refused move's record also says why, for the page to show.
Json KeyboardController::with_refusal(Json record) const {
    // Must run straight after the move, before another one replaces the arm's refusal text. A
    // record without "success" counts as successful.
    if (!record.value("success", true)) {
        const std::string reason = arm_->last_refusal();
        if (!reason.empty()) record["message"] = reason;
    }
    return record;
}

Json KeyboardController::change_speed(double factor) {
    // Steps multiply, so up and down do not cancel: 1.0 × 1.1 × 0.9 gives 0.99. Near the top, 1.9
    // × 1.1 = 2.09 is held at 2.0.
    speed_multiplier = std::clamp(speed_multiplier * factor, MIN_SPEED, MAX_SPEED);
    return Json{{"action", "speed_change"}, {"multiplier", speed_multiplier}};
}

Json KeyboardController::start() {
    // Returns before any field changes, so a failed start leaves the controller as it was.
    if (!arm_->connected()) return Json{{"action", "error"}, {"message", "Robot not connected"}};
    print_line("[KeyboardController] Starting control. Robot connected: True");
    running = true;
    // Starting lifts an e-stop set earlier, but mode and speed carry over. The cleared key times
    // let the first press through at once.
    estop_active = false;
    active_keys.clear();
    last_key_time.clear();
    print_line(fmt::format("[KeyboardController] Control started. Running: {}", py_bool(running)));
    return Json{{"action", "control_started"}, {"message", "Keyboard control started"}, {"status", get_status()}};
}

// Leaves the e-stop flag, mode and speed untouched.
Json KeyboardController::stop() {
    running = false;
    active_keys.clear();
    last_key_time.clear();
    return Json{{"action", "control_stopped"}, {"message", "Keyboard control stopped"}, {"status", get_status()}};
}

Json KeyboardController::get_status() const {
    return Json{{"mode", to_string(mode)},
                {"estop_active", estop_active},
                {"speed_multiplier", speed_multiplier},
                {"step_size", step_size},
                {"running", running}};
}

}  // namespace velkor
