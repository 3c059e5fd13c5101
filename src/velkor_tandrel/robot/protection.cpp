/*
 * Turns raw servo status into readings and judges them over time for heat, stalls, gripper force
 * and supply voltage. decode_health produces a reading, and review compares a round of readings
 * with the settings and returns the actions to take; it carries none of them out. The monitor
 * keeps a watch per servo id, which lets it report most conditions when they start, change or end
 * instead of on each reading. Calls to review need a time that moves forward, because stalls are
 * measured between calls.
 */
#include "velkor_tandrel/robot/protection.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace velkor {
namespace {

constexpr int kPresentPosition = 56;
constexpr int kPresentSpeed = 58;
constexpr int kPresentLoad = 60;
constexpr int kPresentVoltage = 62;
constexpr int kPresentTemperature = 63;
constexpr int kStatus = 65;
constexpr int kMoving = 66;
constexpr int kPresentCurrent = 69;
// Milliamperes per count: a raw value of 100 reads as 650 mA.
constexpr double kCurrentUnitMa = 6.5;

// Nominal voltage, then the lowest and highest accepted reading. The bands do not overlap, so a
// reading fits one class at most; 5.8 V and 9 V fit none.
constexpr SupplyBand kSupplyClasses[] = {{5.0, 4.5, 5.5}, {7.4, 6.0, 8.4}, {12.0, 10.5, 12.9}};

// Sign-magnitude: `sign_bit` set means toward lower steps.
double signed_magnitude(std::uint32_t raw, int sign_bit) {
    // With sign bit 10, raw 1324 is 1024 + 300 and gives -300, a load of -30 %. Bits above the
    // sign are ignored.
    const std::uint32_t sign = 1u << sign_bit;
    const double magnitude = static_cast<double>(raw & (sign - 1));
    return (raw & sign) ? -magnitude : magnitude;
}

ProtectionAction action_for(const ServoHealth& servo, std::string kind, double value, std::string action,
                            std::string message) {
    return {servo.id, servo.name, std::move(kind), value, std::move(action), std::move(message)};
}

// Reports `action` when the condition starts or its action changes; keeps it as in force.
void raise_condition(bool& active, ProtectionAction& last, ProtectionAction action,
                     std::vector<ProtectionAction>& out) {
    // Has to be worked out before the two assignments below overwrite the state it compares.
    const bool news = !active || last.action != action.action;
    active = true;
    // Updated even when nothing is reported, so active() shows the latest value and message.
    last = action;
    if (news) out.push_back(std::move(action));
}

void clear_condition(bool& active, ProtectionAction& last, const ServoHealth& servo, double value,
                     std::vector<ProtectionAction>& out) {
    // Lets the checks call this on every normal reading without repeating the message.
    if (!active) return;
    active = false;
    out.push_back(action_for(servo, last.kind, value, "clear",
                             fmt::format("{} (servo {}): {} back to normal", servo.name, servo.id, last.kind)));
    // Emptied last, since the action above still takes its kind from here.
    last = {};
}

std::string servo_label(const ServoHealth& servo) { return fmt::format("{} (servo {})", servo.name, servo.id); }

}  // namespace

nlohmann::ordered_json ProtectionSettings::to_json() const {
    return {{"enabled", enabled},
            {"temperature_warning_c", temperature_warning_c},
            {"temperature_off_c", temperature_off_c},
            {"stall_load_percent", stall_load_percent},
            {"stall_time_ms", stall_time_ms},
            {"gripper_load_percent", gripper_load_percent}};
}

nlohmann::ordered_json ProtectionAction::to_json() const {
    return {{"joint", joint}, {"kind", kind}, {"value", value}, {"action", action}, {"message", message}};
}

ServoHealth decode_health(const ServoStatusBlock& block, const std::string& name) {
    ServoHealth health;
    health.id = block.id;
    health.name = name;
    // The mask drops the top bit, so a position is from 0 to 32767.
    health.position_steps = static_cast<int>(block.value(kPresentPosition, 2) & 0x7FFF);
    health.speed = static_cast<int>(signed_magnitude(block.value(kPresentSpeed, 2), 15));
    health.load_percent = signed_magnitude(block.value(kPresentLoad, 2), 10) / 10.0;
    health.voltage = block.value(kPresentVoltage, 1) / 10.0;
    health.temperature = static_cast<int>(block.value(kPresentTemperature, 1));
    health.status = static_cast<std::uint8_t>(block.value(kStatus, 1));
    health.moving = block.value(kMoving, 1) != 0;
    health.current_ma = signed_magnitude(block.value(kPresentCurrent, 2), 15) * kCurrentUnitMa;
    // The fields answered and torque are not set here and keep their defaults; review depends on
    // both.
    return health;
}

std::vector<std::string> status_bit_names(std::uint8_t status) {
    static const char* const kNames[] = {"voltage", "sensor", "temperature", "current", "angle", "overload"};
    std::vector<std::string> names;
    // The bit number is the index into the names: 0x24 gives temperature and overload. Bits 6 and
    // 7 are ignored.
    for (int bit = 0; bit < 6; ++bit)
        if (status & (1u << bit)) names.emplace_back(kNames[bit]);
    return names;
}

std::optional<double> supply_class_of(double volts) {
    // The limits belong to the band: 6.0 V and 8.4 V both give 7.4.
    for (const auto& supply : kSupplyClasses)
        if (volts >= supply.low && volts <= supply.high) return supply.nominal;
    return std::nullopt;
}

std::optional<SupplyBand> supply_band(double nominal) {
    for (const auto& supply : kSupplyClasses)
        if (supply.nominal == nominal) return supply;
    return std::nullopt;
}

ProtectionMonitor::ProtectionMonitor(ProtectionSettings settings) : settings_(settings) {}

// Conditions in force vanish without a "clear" action. With the supply forgotten as well, voltages
// are judged against the classes again until it is known.
void ProtectionMonitor::reset() {
    watches_.clear();
    supply_.reset();
}

// A servo seen for the first time gets a watch with nothing in force. Treat the reference as good
// only until the next call, which may add another watch.
ProtectionMonitor::Watch& ProtectionMonitor::watch_of(int servo_id) {
    for (auto& [id, watch] : watches_)
        if (id == servo_id) return watch;
    return watches_.emplace_back(servo_id, Watch{}).second;
}

std::vector<ProtectionAction> ProtectionMonitor::review(const std::vector<ServoHealth>& servos,
                                                        const std::vector<std::optional<VoltageLimits>>& limits,
                                                        Clock::time_point now) {
    std::vector<ProtectionAction> out;
    // Leaves the watches untouched, so conditions in force before the switch-off stay in active().
    if (!settings_.enabled) return out;
    for (std::size_t i = 0; i < servos.size(); ++i) {
        const auto& servo = servos[i];
        // A silent servo neither raises nor clears anything. A stall timer already running keeps
        // its start, so the gap counts as pushing time if the next reading is loaded too.
        if (!servo.answered) continue;
        auto& watch = watch_of(servo.id);
        review_temperature(servo, watch, out);
        if (servo.name == "gripper") review_gripper(servo, watch, out);
        review_stall(servo, watch, now, out);
        // Limits are matched to servos by position. A missing entry skips the check against the
        // servo's own limits.
        review_voltage(servo, i < limits.size() ? limits[i] : std::nullopt, watch, out);
    }
    return out;
}

// Warning from the warning threshold; torque off from the cut-off, once per crossing (the
// servo is left off until someone switches it on again).
void ProtectionMonitor::review_temperature(const ServoHealth& servo, Watch& watch,
                                           std::vector<ProtectionAction>& out) const {
    auto& c = watch.temperature;
    const double t = servo.temperature;
    // With a warning at 55 and a cut-off at 65, readings of 56, 66, 60 and 54 give a warning, a
    // torque off, nothing and a clear.
    if (servo.temperature >= settings_.temperature_off_c) {
        // Torque switched on again while the servo is still this hot is taken again.
        if (c.active && c.last.action == "torque_off" && servo.torque == true) c.active = false;
        raise_condition(c.active, c.last,
                        action_for(servo, "temperature", t, "torque_off",
                                   fmt::format("{} reached {} °C (cut-off {} °C): its torque was switched off to "
                                               "protect it. Let it cool before switching torque on again.",
                                               servo_label(servo), servo.temperature, settings_.temperature_off_c)),
                        out);
    } else if (servo.temperature >= settings_.temperature_warning_c) {
        if (c.active && c.last.action == "torque_off") return;  // stays off until it is below the warning
        raise_condition(c.active, c.last,
                        action_for(servo, "temperature", t, "warn",
                                   fmt::format("{} is at {} °C (warning at {} °C, torque off at {} °C): give it a "
                                               "rest or lighten its load.",
                                               servo_label(servo), servo.temperature, settings_.temperature_warning_c,
                                               settings_.temperature_off_c)),
                        out);
    } else {
        clear_condition(c.active, c.last, servo, t, out);
    }
}

// Pushing at or above the stall load while still driving toward the goal, for the stall
// time: the servo stops pushing where it stands. Over once it moves freely again.
void ProtectionMonitor::review_stall(const ServoHealth& servo, Watch& watch, Clock::time_point now,
                                     std::vector<ProtectionAction>& out) const {
    auto& c = watch.stall;
    const double load = std::abs(servo.load_percent);
    // A servo that stands still under load is not pushing, so holding a heavy pose does not count
    // as a stall.
    const bool pushing = servo.moving && load >= settings_.stall_load_percent;
    if (!pushing) {
        // One reading below the load or without movement restarts the count, so the push has to be
        // unbroken across readings.
        watch.loaded_since.reset();
        // A servo at rest keeps its stall in force, because standing still is what the hold brings
        // about.
        if (servo.moving) clear_condition(c.active, c.last, servo, load, out);
        return;
    }
    // With a stall time of 500 ms and loaded readings at 0, 200, 400 and 600 ms, the stall is
    // raised at 600.
    if (!watch.loaded_since) watch.loaded_since = now;
    const auto pushed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *watch.loaded_since).count();
    if (pushed_ms < settings_.stall_time_ms) return;
    // A servo that goes on pushing must do so for another full stall time before the next hold.
    watch.loaded_since.reset();
    c.active = false;  // each stall is told, also a repeated one
    raise_condition(c.active, c.last,
                    action_for(servo, "stall", load, "hold",
                               fmt::format("{} pushed at {:.0f} % load for {:.1f} s without reaching its goal: it "
                                           "stopped pushing and holds where it stands. Clear what blocks it, then "
                                           "move it again.",
                                           servo_label(servo), load, pushed_ms / 1000.0)),
                    out);
}

// A gripper driving toward its goal above the force cap has closed on something: it stops
// where it is, whatever commanded it. Over once it moves below the cap again.
void ProtectionMonitor::review_gripper(const ServoHealth& servo, Watch& watch,
                                       std::vector<ProtectionAction>& out) const {
    auto& c = watch.gripper;
    const double load = std::abs(servo.load_percent);
    // A gripper at rest, for example one holding an object, keeps its condition until it moves
    // below the cap.
    if (!servo.moving) return;
    if (load < settings_.gripper_load_percent) {
        clear_condition(c.active, c.last, servo, load, out);
        return;
    }
    auto hold = action_for(servo, "gripper_force", load, "hold",
                           fmt::format("{} closed at {:.0f} % load, past its cap of {} %: it stopped closing and "
                                       "holds what it grips.",
                                       servo_label(servo), load, settings_.gripper_load_percent));
    // Every closing past the cap is stopped; while the condition lasts it is told once.
    hold.report = !c.active;
    // Makes raise_condition hand out the hold again although it is already in force. It must
    // follow the line that sets report, which needs the old state.
    c.active = false;
    raise_condition(c.active, c.last, std::move(hold), out);
}

// A supply outside the servo's own limits, or outside the band of the arm's own supply
// (sagging under load, or too high); with the arm's supply unknown, one that matches no
// supply class. Warn once per fault, clear when the reading is back.
void ProtectionMonitor::review_voltage(const ServoHealth& servo, const std::optional<VoltageLimits>& limits,
                                       Watch& watch, std::vector<ProtectionAction>& out) const {
    auto& c = watch.voltage;
    const double v = servo.voltage;
    // Empty when the arm's supply is unknown or is not one of the nominal values.
    const auto band = supply_ ? supply_band(*supply_) : std::nullopt;
    std::string fault;
    std::string message;
    // The servo's own limits come first, so a reading that breaks both these and the band is told
    // as a limits fault. Within them, 5.9 V is a sag on a 7.4 V arm and a class fault when the
    // supply is unknown.
    if (limits && (v < limits->min_volts || v > limits->max_volts)) {
        fault = "limits";
        message = fmt::format("{} reads {:.1f} V, outside its own limits of {:.1f} to {:.1f} V: check that the "
                              "supply suits these servos (7.4 V parts need a 7.4 V supply, 12 V parts 12 V).",
                              servo_label(servo), v, limits->min_volts, limits->max_volts);
    } else if (band && v < band->low) {
        fault = "sag";
        message = fmt::format("{} reads {:.1f} V, below the {:g} V supply this arm was connected on ({:.1f} to "
                              "{:.1f} V): the supply sags. Check that it can deliver the current, and its cable.",
                              servo_label(servo), v, band->nominal, band->low, band->high);
    } else if (band && v > band->high) {
        fault = "over";
        message = fmt::format("{} reads {:.1f} V, above the {:g} V supply this arm was connected on ({:.1f} to "
                              "{:.1f} V): check the supply.",
                              servo_label(servo), v, band->nominal, band->low, band->high);
    } else if (!band && !supply_class_of(v)) {
        fault = "class";
        message = fmt::format("{} reads {:.1f} V, which matches no supply (5 V, 7.4 V or 12 V): check the supply "
                              "and its cable.",
                              servo_label(servo), v);
    }
    if (fault.empty()) {
        // Forgotten along with the condition, so the same fault is told afresh if it returns.
        watch.voltage_fault.clear();
        clear_condition(c.active, c.last, servo, v, out);
        return;
    }
    // A reading that wanders within the same fault is not told again.
    if (c.active && watch.voltage_fault == fault) return;
    watch.voltage_fault = fault;
    // The faults share the action "warn", so raise_condition alone would see no change from a sag
    // to an over-voltage and report nothing.
    c.active = false;
    raise_condition(c.active, c.last, action_for(servo, "voltage", v, "warn", message), out);
}

std::vector<ProtectionAction> ProtectionMonitor::active() const {
    std::vector<ProtectionAction> in_force;
    // Servos come in the order they were first watched, with their conditions in the fixed order
    // below.
    for (const auto& [id, watch] : watches_)
        for (const Condition* c : {&watch.temperature, &watch.stall, &watch.gripper, &watch.voltage})
            if (c->active) in_force.push_back(c->last);
    return in_force;
}

}  // namespace velkor
