// SOArm100AdapterV2: the status read that serves positions and health together, the
// protection actions, the lost-arm watch and the diagnostics report.
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>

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

nlohmann::ordered_json bus_json(const BusCounters& counters, double state_rate) {
    return {{"reads", counters.reads},
            {"failed_reads", counters.failed_reads},
            {"retries", counters.retries},
            {"timeouts", counters.timeouts},
            {"bad_checksums", counters.bad_checksums},
            {"last_error", counters.last_error},
            {"state_rate_hz", state_rate},
            {"read_p50_ms", counters.read_p50_ms},
            {"read_p99_ms", counters.read_p99_ms}};
}

}  // namespace

void SOArm100AdapterV2::set_protection_settings(const ProtectionSettings& settings) {
    std::lock_guard lock(mutex_);
    protection_ = ProtectionMonitor(settings);
}

// A new connection starts with a clean watch; the servos' own voltage limits are read once
// (EEPROM, they do not change while connected). Called before the adapter counts as connected.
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
    std::lock_guard lock(mutex_);
    protection_.reset();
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
        note_read_failure(bus, "Failed to read positions: " + py_list(reading.positions));
        return false;
    }
    std::vector<ServoHealth> servos;
    for (int i = 0; i < JOINT_COUNT; ++i) servos.push_back(decode_health(reading.servos[i], JOINT_NAMES[i]));
    std::vector<ProtectionAction> actions;
    {
        std::lock_guard lock(mutex_);
        if (motors_bus_ != bus || !connected_) return false;
        joint_positions_ = in_turns_of_limits(reading.positions, joint_limits_);
        health_ = servos;
        const auto now = Clock::now();
        last_answer_ = now;
        status_times_.push_back(now);
        while (!status_times_.empty() && now - status_times_.front() > kRateWindow) status_times_.pop_front();
        for (std::size_t i = 0; i < servos.size() && i < torque_.size(); ++i) servos[i].torque = torque_[i];
        actions = protection_.review(servos, voltage_limits_, now);
        if (read_failing_) logging::info("[SOArmV2] Positions readable again");
        read_failing_ = false;
    }
    carry_out(*bus, actions, servos);
    return true;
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
        mark_lost(bus, fmt::format("the port {} is gone (USB cable pulled or adapter unplugged)", bus->port()));
    } else if (silent_for >= LOST_AFTER) {
        // One silent or garbled servo fails the whole sync read, yet the arm is still there:
        // only an arm in which no servo answers at all is lost.
        if (any_servo_answers(*bus)) {
            std::lock_guard lock(mutex_);
            last_answer_ = Clock::now();
            return;
        }
        mark_lost(bus, fmt::format("no servo answered for {} ms (servo power off or bus cable loose): {}",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(silent_for).count(), error));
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
void SOArm100AdapterV2::mark_lost(const std::shared_ptr<FeetechMotorsBus>& bus, const std::string& reason) {
    const std::string port = bus->port();
    const std::string message = fmt::format("Arm lost on {}: {}", port, reason);
    {
        std::lock_guard lock(mutex_);
        if (motors_bus_ != bus || !connected_) return;
        connected_ = false;
        lost_ = Json{{"port", port}, {"reason", reason}};
        notices_.push_back({"robot:lost", Json{{"port", port}, {"reason", reason}, {"message", message}},
                            "[SOArmV2] " + message});
    }
    logging::error("[SOArmV2] " + message);
    close_port_quietly(bus);
}

void SOArm100AdapterV2::carry_out(FeetechMotorsBus& bus, const std::vector<ProtectionAction>& actions,
                                  const std::vector<ServoHealth>& servos) {
    for (const auto& action : actions) {
        try {
            if (action.action == "torque_off") {
                bus.write_with_motor_ids({MODEL}, action.servo_id, "Torque_Enable", 0);
                note_torque_off(action.servo_id);
            } else if (action.action == "hold") {
                // goal = the step the shaft stands at, raw: no unwrapping or offset can move it
                for (const auto& servo : servos)
                    if (servo.id == action.servo_id)
                        bus.write_with_motor_ids({MODEL}, servo.id, "Goal_Position", servo.position_steps);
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

void SOArm100AdapterV2::refresh_torque() {
    const auto bus = live_bus();
    if (!bus) return;
    std::vector<std::optional<bool>> torque(JOINT_COUNT);
    try {
        const auto values = bus->read_with_motor_ids(models(JOINT_COUNT), servo_ids(), "Torque_Enable", 1);
        for (std::size_t i = 0; i < values.size() && i < torque.size(); ++i) torque[i] = values[i] != 0;
    } catch (const std::exception&) {
        // unknown until the next read; the status read reports the failing bus
    }
    std::lock_guard lock(mutex_);
    torque_ = torque;
}

double SOArm100AdapterV2::state_rate() const {
    if (status_times_.size() < 2) return 0.0;
    const double span = std::chrono::duration<double>(status_times_.back() - status_times_.front()).count();
    return span > 0 ? static_cast<double>(status_times_.size() - 1) / span : 0.0;
}

SOArm100AdapterV2::Json SOArm100AdapterV2::diagnostics() const {
    const auto bus = motors_bus();
    const BusCounters counters = bus ? bus->counters() : BusCounters{};
    std::lock_guard lock(mutex_);
    auto servos = Json::array();
    if (connected_) {
        for (std::size_t i = 0; i < health_.size(); ++i) {
            const auto& h = health_[i];
            servos.push_back({{"id", h.id},
                              {"name", h.name},
                              {"voltage", h.voltage},
                              {"temperature", h.temperature},
                              {"load", h.load_percent},
                              {"current_ma", h.current_ma},
                              {"speed", h.speed},
                              {"moving", h.moving},
                              {"torque", i < torque_.size() && torque_[i] ? Json(*torque_[i]) : Json(nullptr)},
                              {"status", status_bit_names(h.status)}});
        }
    }
    auto in_force = Json::array();
    if (connected_)
        for (const auto& action : protection_.active()) in_force.push_back(action.to_json());
    auto protection = protection_.settings().to_json();
    protection["active"] = in_force;
    return Json{{"servos", servos},
                {"bus", bus_json(counters, connected_ ? state_rate() : 0.0)},
                {"protection", protection},
                {"connection", connection_json()}};
}

SOArm100AdapterV2::Json SOArm100AdapterV2::connection_health() const {
    std::lock_guard lock(mutex_);
    return connection_json();
}

SOArm100AdapterV2::Json SOArm100AdapterV2::connection_json() const {
    return Json{{"connected", connected_}, {"port", port_ ? Json(*port_) : Json(nullptr)}, {"lost", lost_}};
}

std::vector<SOArm100AdapterV2::Notice> SOArm100AdapterV2::take_notices() {
    std::lock_guard lock(mutex_);
    std::vector<Notice> taken;
    taken.swap(notices_);
    return taken;
}

}  // namespace velkor
