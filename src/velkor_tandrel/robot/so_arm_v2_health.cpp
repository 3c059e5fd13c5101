// SOArm100AdapterV2: the status read that serves positions and health together, the
// protection actions, the lost-arm watch and the diagnostics report.
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace velkor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRateWindow = std::chrono::seconds(2);

std::vector<std::string> models(std::size_t count) { return std::vector<std::string>(count, SOArm100AdapterV2::MODEL); }

std::vector<int> servo_ids() {
    return {SOArm100AdapterV2::SERVO_IDS.begin(), SOArm100AdapterV2::SERVO_IDS.end()};
}

bool port_is_gone(const std::string& port) {
    std::error_code error;
    return !std::filesystem::exists(port, error);
}

}  // namespace

void SOArm100AdapterV2::set_protection_settings(const ProtectionSettings& settings) {
    std::lock_guard lock(mutex_);
    const auto supply = protection_.supply();
    protection_ = ProtectionMonitor(settings);
    protection_.set_supply(supply);
}

// The arm's nominal supply as the power panel shows it: the servos' mean reading rounded to
// the nearest class. Absent when no servo could be read.
std::optional<double> SOArm100AdapterV2::supply_of(FeetechMotorsBus& bus) {
    try {
        const auto readings = bus.read_with_motor_ids(models(JOINT_COUNT), servo_ids(), "Present_Voltage");
        double sum = 0.0;
        for (const auto reading : readings) sum += static_cast<double>(reading) / 10.0;
        return readings.empty() ? std::nullopt : std::optional<double>(nominal_supply(sum / readings.size()));
    } catch (const std::exception& e) {
        logging::warning(std::string("[SOArmV2] Supply voltage unknown: ") + e.what());
        return std::nullopt;
    }
}

// A new connection starts with a clean watch; the servos' own voltage limits are read once
// (EEPROM, they do not change while connected), and the arm's supply class is decided, so
// that a sag is judged against it. Called before the adapter counts as connected.
void SOArm100AdapterV2::start_health_watch(FeetechMotorsBus& bus) {
    std::vector<std::optional<VoltageLimits>> limits(JOINT_COUNT);
    try {
        const auto low = bus.read_with_motor_ids(models(JOINT_COUNT), servo_ids(), "Min_Voltage_Limit");
        const auto high = bus.read_with_motor_ids(models(JOINT_COUNT), servo_ids(), "Max_Voltage_Limit");
        for (std::size_t i = 0; i < limits.size(); ++i)
            limits[i] = VoltageLimits{static_cast<double>(low[i]) / 10.0, static_cast<double>(high[i]) / 10.0};
    } catch (const std::exception& e) {
        logging::warning(std::string("[SOArmV2] Servo voltage limits unknown: ") + e.what());
    }
    const auto supply = supply_of(bus);
    if (supply) logging::info(fmt::format("[SOArmV2] Supply: {:g} V class", *supply));
    std::lock_guard lock(mutex_);
    protection_.reset();
    protection_.set_supply(supply);
    for (auto& seen : voltages_seen_) seen.clear();
    silent_.clear();
    health_.clear();
    torque_.assign(JOINT_COUNT, std::nullopt);
    voltage_limits_ = limits;
    status_times_.clear();
    last_answer_ = Clock::now();
    read_failing_ = false;
    lost_ = nullptr;
}

bool SOArm100AdapterV2::refresh_status() {
    const auto bus = live_bus();
    if (!bus) return false;
    StatusReading reading;
    try {
        reading = bus->read_status();
    } catch (const std::exception& e) {
        note_read_failure(bus, e.what());
        return false;
    }
    if (reading.positions.size() != JOINT_COUNT || reading.servos.size() != JOINT_COUNT) {
        note_read_failure(bus, "Failed to read positions: " + std::to_string(reading.positions.size()) + " read");
        return false;
    }
    std::vector<ServoHealth> servos;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        servos.push_back(decode_health(reading.servos[i], JOINT_NAMES[i]));
        servos.back().answered = reading.servos[i].answered;
    }
    std::vector<ProtectionAction> actions;
    std::vector<LogLine> lines;
    {
        std::lock_guard lock(mutex_);
        if (motors_bus_ != bus || !connected_) return false;
        // A servo that did not answer keeps its last position: the state names it instead.
        // The others read in the turn of their recorded ranges, as every position read does.
        for (std::size_t i = 0; i < reading.positions.size() && i < joint_positions_.size(); ++i) {
            if (!reading.positions[i]) continue;
            joint_positions_[i] = in_turns_of_limits({*reading.positions[i]}, {joint_limits_.at(i)}).front();
        }
        health_ = servos;
        const auto now = Clock::now();
        last_answer_ = now;
        status_times_.push_back(now);
        while (!status_times_.empty() && now - status_times_.front() > kRateWindow) status_times_.pop_front();
        note_voltages(servos, now);
        lines = note_silence(servos, reading.silent);
        for (std::size_t i = 0; i < servos.size() && i < torque_.size(); ++i) servos[i].torque = torque_[i];
        actions = protection_.review(servos, voltage_limits_, now);
        if (read_failing_) lines.push_back({false, "[SOArmV2] Positions readable again"});
        read_failing_ = false;
    }
    for (const auto& [warning, line] : lines) warning ? logging::warning(line) : logging::info(line);
    carry_out(*bus, actions, servos, reading.positions);
    return true;
}

std::vector<SOArm100AdapterV2::LogLine> SOArm100AdapterV2::note_silence(const std::vector<ServoHealth>& servos,
                                                                         const std::vector<std::string>& texts) {
    std::vector<LogLine> lines;
    for (const auto& text : texts)
        if (std::find(silent_.begin(), silent_.end(), text) == silent_.end())
            lines.push_back({true, fmt::format("[SOArmV2] {}: its figures are unknown until it answers again; "
                                               "the other servos are read and protected as usual",
                                               text)});
    for (const auto& servo : servos) {
        const auto label = fmt::format("servo {} ({})", servo.id, servo.name);
        const bool was_silent = std::any_of(silent_.begin(), silent_.end(),
                                            [&](const std::string& text) { return text.starts_with(label + " "); });
        if (servo.answered && was_silent) lines.push_back({false, fmt::format("[SOArmV2] {} answers again", label)});
    }
    silent_ = texts;
    return lines;
}

// The error is logged once per change of state, not per read. The arm counts as lost when
// its port has gone or no servo has answered for LOST_AFTER.
void SOArm100AdapterV2::note_read_failure(const std::shared_ptr<FeetechMotorsBus>& bus, const std::string& error) {
    Clock::duration silent_for{};
    {
        std::lock_guard lock(mutex_);
        if (motors_bus_ != bus || !connected_) return;
        if (!read_failing_) logging::error("[SOArmV2] Error reading positions: " + error);
        read_failing_ = true;
        silent_for = Clock::now() - last_answer_;
    }
    if (port_is_gone(bus->port())) {
        mark_lost(bus, fmt::format("the port {} is gone (USB cable pulled or adapter unplugged)", bus->port()),
                  "port_gone");
    } else if (silent_for >= LOST_AFTER) {
        // A line busy with late answers fails the reads, yet the arm is still there: only an
        // arm in which no servo answers at all is lost.
        if (any_servo_answers(*bus)) {
            std::lock_guard lock(mutex_);
            last_answer_ = Clock::now();
            return;
        }
        mark_lost(bus,
                  fmt::format("no servo answered for {} ms (servo power off or bus cable loose): {}",
                              std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count(), error),
                  "no_answer");
    }
}

bool SOArm100AdapterV2::any_servo_answers(FeetechMotorsBus& bus) {
    for (int id : SERVO_IDS) {
        try {
            bus.read_with_motor_ids({MODEL}, id, "ID", 1);
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

// Closes the lost bus without a torque write (nothing answers there) and tells the pages.
// Reconnection (the periodic scan) holds every servo where it stands before torque.
void SOArm100AdapterV2::mark_lost(const std::shared_ptr<FeetechMotorsBus>& bus, const std::string& reason,
                                  const std::string& kind) {
    const std::string port = bus->port();
    const std::string message = fmt::format("Arm lost on {}: {}", port, reason);
    {
        std::lock_guard lock(mutex_);
        if (motors_bus_ != bus || !connected_) return;
        connected_ = false;
        lost_ = Json{{"port", port}, {"reason", reason}, {"kind", kind}};
        notices_.push_back({"robot:lost",
                            Json{{"port", port}, {"reason", reason}, {"kind", kind}, {"message", message}},
                            "[SOArmV2] " + message});
    }
    logging::error("[SOArmV2] " + message);
    close_port_quietly(bus);
}

// While the port is gone the reason given when it went still holds; once it is back, what
// keeps the arm from connecting is the reason the page shows (told once per change).
void SOArm100AdapterV2::note_failed_reconnect(const std::string& port, const std::string& reason,
                                              const std::string& kind) {
    if (port_is_gone(port)) return;
    std::lock_guard lock(mutex_);
    if (connected_ || !lost_.is_object() || lost_.value("port", "") != port) return;
    if (lost_.value("reason", "") == reason) return;
    lost_ = Json{{"port", port}, {"reason", reason}, {"kind", kind}};
    const std::string message = fmt::format("Arm on {} still not connected: {}", port, reason);
    notices_.push_back({"robot:lost", Json{{"port", port}, {"reason", reason}, {"kind", kind}, {"message", message}},
                        "[SOArmV2] " + message});
}

std::string SOArm100AdapterV2::unanswered_servos(FeetechMotorsBus& bus, const std::string& error, std::string& kind) {
    std::vector<std::string> silent;
    for (int i = 0; i < JOINT_COUNT; ++i) {
        try {
            bus.read_with_motor_ids({MODEL}, SERVO_IDS[i], "ID", 2);
        } catch (const std::exception&) {
            silent.push_back(fmt::format("{} ({})", SERVO_IDS[i], JOINT_NAMES[i]));
        }
    }
    if (silent.empty()) return error;
    if (silent.size() == JOINT_COUNT) {
        kind = "no_answer";
        return fmt::format("no servo answers on {} (servo power off or bus cable loose): {}", bus.port(), error);
    }
    kind = "servo_silent";
    std::string names = silent.front();
    for (std::size_t i = 1; i < silent.size(); ++i) names += (i + 1 == silent.size() ? " and " : ", ") + silent[i];
    return fmt::format("{} {} {} not answer on {}: only an arm whose six servos answer is connected, so check that "
                       "servo's cable and power",
                       silent.size() == 1 ? "servo" : "servos", names, silent.size() == 1 ? "does" : "do", bus.port());
}

void SOArm100AdapterV2::carry_out(FeetechMotorsBus& bus, const std::vector<ProtectionAction>& actions,
                                  const std::vector<ServoHealth>& servos,
                                  const std::vector<std::optional<double>>& positions) {
    for (const auto& action : actions) {
        try {
            if (action.action == "torque_off") {
                bus.write_with_motor_ids({MODEL}, action.servo_id, "Torque_Enable", 0);
                note_torque_off(action.servo_id);
            } else if (action.action == "hold") {
                // goal = the step the shaft stands at, raw: no unwrapping or offset can move it
                for (std::size_t i = 0; i < servos.size(); ++i) {
                    if (servos[i].id != action.servo_id) continue;
                    bus.write_with_motor_ids({MODEL}, servos[i].id, "Goal_Position", servos[i].position_steps);
                    // The joint's goal is now where it was held (the 3D view's ghost shows it).
                    if (i < positions.size() && positions[i])
                        store_goal(static_cast<int>(i),
                                   in_turns_of_limits({*positions[i]}, {joint_limits().at(i)}).front());
                }
            }
        } catch (const std::exception& e) {
            logging::error(fmt::format("[Protection] Could not {} servo {}: {}", action.action, action.servo_id,
                                       e.what()));
        }
        if (!action.report) continue;
        std::lock_guard lock(mutex_);
        notices_.push_back({"robot:protection", action.to_json(), "[Protection] " + action.message});
    }
}

void SOArm100AdapterV2::note_torque_off(int servo_id) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < SERVO_IDS.size() && i < torque_.size(); ++i)
        if (SERVO_IDS[i] == servo_id) torque_[i] = false;
}

// The servos that answered the latest status read are asked; a silent one's torque is unknown.
void SOArm100AdapterV2::refresh_torque() {
    const auto bus = live_bus();
    if (!bus) return;
    std::vector<int> ids;
    std::vector<std::size_t> places;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < SERVO_IDS.size(); ++i) {
            if (i < health_.size() && !health_[i].answered) continue;
            ids.push_back(SERVO_IDS[i]);
            places.push_back(i);
        }
    }
    std::vector<std::optional<bool>> torque(JOINT_COUNT);
    try {
        if (!ids.empty()) {
            const auto values = bus->read_with_motor_ids(models(ids.size()), ids, "Torque_Enable", 1);
            for (std::size_t k = 0; k < values.size() && k < places.size(); ++k) torque[places[k]] = values[k] != 0;
        }
    } catch (const std::exception&) {
        // unknown until the next read; the status read reports the failing bus
    }
    std::lock_guard lock(mutex_);
    torque_ = torque;
}

std::vector<SOArm100AdapterV2::Notice> SOArm100AdapterV2::take_notices() {
    std::lock_guard lock(mutex_);
    std::vector<Notice> taken;
    taken.swap(notices_);
    return taken;
}

}  // namespace velkor
