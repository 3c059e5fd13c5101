#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/common/text.hpp"
#include "velkor_tandrel/common/virtual_mark.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

namespace velkor {
namespace {

constexpr double kNominalSupplies[] = {5.0, 7.4, 12.0};

std::string error_text(const std::exception& e) { return e.what(); }

// ---- The few bus operations the adapter uses, in degrees and whole register values.

MotorMap arm_motor_map() {
    MotorMap motors;
    for (int i = 0; i < SOArm100AdapterV2::JOINT_COUNT; ++i)
        motors.emplace_back(SOArm100AdapterV2::JOINT_NAMES[i],
                            Motor{SOArm100AdapterV2::SERVO_IDS[i], SOArm100AdapterV2::MODEL});
    return motors;
}

// Every motor in degrees, drive mode 0, homing offset 0: raw 0 is 0 degrees, 2048 is 180.
BusCalibration degree_calibration() {
    return default_bus_calibration(
        std::vector<std::string>(SOArm100AdapterV2::JOINT_NAMES.begin(), SOArm100AdapterV2::JOINT_NAMES.end()));
}

std::vector<double> read_all(FeetechMotorsBus& bus, const std::string& data_name) { return bus.read(data_name); }

std::vector<double> read_one(FeetechMotorsBus& bus, const std::string& data_name, const std::string& motor) {
    return bus.read(data_name, motor);
}

void write_all(FeetechMotorsBus& bus, const std::string& data_name, const std::vector<double>& values) {
    bus.write(data_name, values);
}

void write_one(FeetechMotorsBus& bus, const std::string& data_name, double value, const std::string& motor) {
    bus.write(data_name, MotorValues{value}, motor);
}

// Goals in the joints' angles as the bus takes them. The bus may read a shaft a whole turn
// apart from the joint's angle (it shifts its readings a turn past ±270°, and the angle is
// taken in the turn of the joint's limits): each goal is moved by the same whole turns as
// the present reading, so it keeps its distance from the shaft and the bus still refuses a
// goal across the servo's seam.
MotorValues goals_in_bus_turn(FeetechMotorsBus& bus, const std::vector<std::string>& motors,
                              const std::vector<double>& goals, const JointLimits& limits) {
    const bool any_recorded = std::any_of(limits.begin(), limits.end(),
                                          [](const auto& pair) { return !unrecorded_limits(pair[0], pair[1]); });
    if (!any_recorded) return MotorValues(goals.begin(), goals.end());  // angles are the bus's readings
    const auto present = bus.read("Present_Position", motors);
    const auto angles = in_turns_of_limits(present, limits);
    MotorValues out;
    for (std::size_t i = 0; i < goals.size() && i < present.size(); ++i)
        out.push_back(goals[i] + (present[i] - angles[i]));
    return out;
}

}  // namespace

SOArm100AdapterV2::SOArm100AdapterV2() { logging::info("[SOArmV2] Adapter initialized"); }

SOArm100AdapterV2::~SOArm100AdapterV2() {
    if (connected()) close_quietly(motors_bus());
}

SOArm100AdapterV2::Snapshot SOArm100AdapterV2::snapshot() const {
    std::lock_guard lock(mutex_);
    return {connected_, motors_bus_};
}

std::shared_ptr<FeetechMotorsBus> SOArm100AdapterV2::live_bus() const {
    const auto [is_connected, bus] = snapshot();
    return is_connected ? bus : nullptr;
}

void SOArm100AdapterV2::close_quietly(const std::shared_ptr<FeetechMotorsBus>& bus) {
    if (!bus) return;
    // The port is closed even when the torque write fails, so no bus keeps holding it.
    try {
        write_all(*bus, "Torque_Enable", std::vector<double>(JOINT_COUNT, 0.0));
    } catch (const std::exception&) {
    }
    close_port_quietly(bus);
}

void SOArm100AdapterV2::close_port_quietly(const std::shared_ptr<FeetechMotorsBus>& bus) {
    if (!bus) return;
    try {
        bus->disconnect();
    } catch (const std::exception&) {
    }
}

void SOArm100AdapterV2::hold_present_positions(FeetechMotorsBus& bus, const std::vector<int>& ids) {
    // Torque drives each servo to its goal, which may be stale after the joint was moved by
    // hand: setting the goal to the step where the joint stands keeps it from jumping. Raw
    // steps by servo id, so that no unwrapping or calibration offset of the bus can make the
    // goal differ from the present step.
    const std::vector<std::string> models(ids.size(), MODEL);
    const auto steps = bus.read_with_motor_ids(models, ids, "Present_Position");
    bus.write_with_motor_ids(models, ids, "Goal_Position", steps);
}

bool SOArm100AdapterV2::connect(const std::string& port) {
    // The bus always runs at the servos' BAUDRATE, whatever a caller reports.
    logging::info(fmt::format("[SOArmV2] Connecting to {} at {} baud...", port, BAUDRATE));
    std::shared_ptr<FeetechMotorsBus> previous;
    {
        std::lock_guard lock(mutex_);
        previous = motors_bus_;
        connected_ = false;
    }
    // The bus being replaced must let go of its port first: the new one may need the same.
    // Its servos keep their torque, so that an arm does not drop when this connect fails.
    close_port_quietly(previous);

    std::shared_ptr<FeetechMotorsBus> bus;
    std::string failure_kind = "connect_failed";
    try {
        bus = std::make_shared<FeetechMotorsBus>(port, arm_motor_map());
        {
            std::lock_guard lock(mutex_);
            motors_bus_ = bus;
        }
        bus->set_calibration(degree_calibration());
        bus->connect();
        // Only six answering servos make a connected arm; a port with no arm behind it
        // (a built-in UART, another device) must not count. The user reads which servos
        // do not answer.
        std::vector<double> positions;
        try {
            positions = read_all(*bus, "Present_Position");
        } catch (const ConnectionError& e) {
            throw ConnectionError(unanswered_servos(*bus, error_text(e), failure_kind));
        }
        if (positions.size() != JOINT_COUNT)
            throw ConnectionError(fmt::format("Expected {} positions, read {}", JOINT_COUNT, positions.size()));
        const auto kept_off = switch_torque_on_at_connect(*bus);
        start_health_watch(*bus);
        {
            std::lock_guard lock(mutex_);
            connected_ = true;
            port_ = port;
            connection_info_ = Json{{"port", port},
                                    {"baudrate", REPORTED_BAUDRATE},
                                    {"virtual", virtual_mark::is_virtual_port(port)}};
            joint_positions_ = in_turns_of_limits(positions, joint_limits_);
            joint_goals_ = {};
        }
        logging::info("[SOArmV2] Connected successfully!");
        logging::info("[SOArmV2] Initial positions: " + py_list(positions));
        tell_kept_off(kept_off);
        return true;
    } catch (const std::exception& e) {
        logging::error("[SOArmV2] Connection failed: " + error_text(e));
        {
            std::lock_guard lock(mutex_);
            connected_ = false;
        }
        close_port_quietly(bus);
        note_failed_reconnect(port, error_text(e), failure_kind);
        return false;
    }
}

void SOArm100AdapterV2::disconnect() {
    std::shared_ptr<FeetechMotorsBus> bus;
    {
        std::lock_guard lock(mutex_);
        bus = motors_bus_;
        connected_ = false;
        lost_ = nullptr;  // let go on purpose: nothing was lost
    }
    close_quietly(bus);
    logging::info("[SOArmV2] Disconnected");
}

std::optional<std::vector<double>> SOArm100AdapterV2::read_joint_positions() {
    const auto bus = live_bus();
    if (!bus) return std::nullopt;
    try {
        const auto positions = read_all(*bus, "Present_Position");
        if (positions.size() != JOINT_COUNT) {
            logging::warning("[SOArmV2] Failed to read positions: " + py_list(positions));
            return std::nullopt;
        }
        std::lock_guard lock(mutex_);
        joint_positions_ = in_turns_of_limits(positions, joint_limits_);
        return joint_positions_;
    } catch (const std::exception& e) {
        logging::error("[SOArmV2] Error reading positions: " + error_text(e));
        return std::nullopt;
    }
}

SOArm100AdapterV2::Json SOArm100AdapterV2::get_state() {
    refresh_status();
    return state_record();
}

SOArm100AdapterV2::Json SOArm100AdapterV2::state_record(const std::optional<std::vector<double>>& positions) const {
    std::lock_guard lock(mutex_);
    auto limits = Json::array();
    for (const auto& pair : joint_limits_) limits.push_back(Json::array({pair[0], pair[1]}));
    Json state{{"connected", connected_},
               {"joint_positions", positions ? *positions : joint_positions_},
               {"joint_names", JOINT_NAMES},
               {"joint_limits", limits}};
    auto silent = Json::array();
    if (connected_)
        for (const auto& servo : health_)
            if (!servo.answered) silent.push_back(servo.name);
    if (!silent.empty()) state["not_answering"] = silent;
    return state;
}

void SOArm100AdapterV2::store_position(int joint_index, double degrees) {
    std::lock_guard lock(mutex_);
    joint_positions_[static_cast<std::size_t>(joint_index)] = degrees;
}

std::optional<double> SOArm100AdapterV2::get_joint_position(int joint_index) {
    const auto bus = live_bus();
    if (!bus || joint_index < 0 || joint_index >= JOINT_COUNT) return std::nullopt;
    try {
        const auto values = read_one(*bus, "Present_Position", JOINT_NAMES[joint_index]);
        if (values.empty()) return std::nullopt;
        const auto limits = joint_limits().at(static_cast<std::size_t>(joint_index));
        const double angle = in_turns_of_limits({values.front()}, {limits}).front();
        store_position(joint_index, angle);
        return angle;
    } catch (const std::exception& e) {
        logging::debug(fmt::format("[SOArmV2] Error reading joint {}: {}", joint_index, error_text(e)));
        return std::nullopt;
    }
}

bool SOArm100AdapterV2::move_joint_absolute(int joint_index, double target_deg) {
    {
        std::lock_guard lock(mutex_);
        refusal_.clear();
    }
    const auto bus = live_bus();
    if (!bus) {
        logging::error("[SOArmV2] Robot not connected");
        return false;
    }
    if (joint_index < 0 || joint_index >= JOINT_COUNT) {
        logging::error(fmt::format("[SOArmV2] Invalid joint index: {}", joint_index));
        return false;
    }
    if (auto hot = heat_refusal(joint_index)) {
        logging::warning(fmt::format("[SOArmV2] Joint {} not moved: {}", joint_index, *hot));
        std::lock_guard lock(mutex_);
        refusal_ = std::move(*hot);
        return false;
    }
    const auto pair = joint_limits().at(static_cast<std::size_t>(joint_index));
    const double min_limit = std::min(pair[0], pair[1]);
    const double max_limit = std::max(pair[0], pair[1]);
    // A target that is not a number never passes the limits (it would compare false both ways).
    if (!std::isfinite(target_deg) || target_deg < min_limit || target_deg > max_limit) {
        logging::warning(fmt::format("[SOArmV2] Joint {} target {}° exceeds limits [{}, {}]", joint_index,
                                     fixed2(target_deg), fixed2(min_limit), fixed2(max_limit)));
        return false;
    }
    const std::string& motor_name = JOINT_NAMES[joint_index];
    try {
        const auto torque = read_one(*bus, "Torque_Enable", motor_name);
        const bool torque_on = !torque.empty() && torque.front() == 1.0;
        logging::debug(fmt::format("[SOArmV2] Moving {} (joint {}) to {}°", motor_name, joint_index, fixed2(target_deg)));
        // The goal goes out before the torque: a servo switched on with a stale goal would
        // first jump there.
        const double goal = goals_in_bus_turn(*bus, {motor_name}, {target_deg}, {pair}).front();
        write_one(*bus, "Goal_Position", goal, motor_name);
        if (!torque_on) {
            logging::info("[SOArmV2] Enabling torque for " + motor_name);
            write_one(*bus, "Torque_Enable", 1.0, motor_name);
        }
        store_position(joint_index, target_deg);
        store_goal(joint_index, target_deg);
        note_moved(joint_index);
        logging::debug("[SOArmV2] Command sent successfully");
        return true;
    } catch (const ValueError& e) {
        // The bus refused the goal (across the servo's seam, or outside its turn): the user
        // reads why and what to do.
        logging::warning(fmt::format("[SOArmV2] Joint {} not moved: {}", joint_index, error_text(e)));
        std::lock_guard lock(mutex_);
        refusal_ = error_text(e);
        return false;
    } catch (const std::exception& e) {
        logging::error(fmt::format("[SOArmV2] Error moving joint {}: {}", joint_index, error_text(e)));
        return false;
    }
}

bool SOArm100AdapterV2::move_joint_delta(int joint_index, double delta_deg) {
    if (joint_index < 0 || joint_index >= JOINT_COUNT) return move_joint_absolute(joint_index, delta_deg);
    auto current = get_joint_position(joint_index);
    if (!current) {
        logging::warning(fmt::format("[SOArmV2] Failed to read joint {}, using cached position", joint_index));
        current = joint_positions().at(static_cast<std::size_t>(joint_index));
    }
    const double target = *current + delta_deg;
    logging::debug(fmt::format("[SOArmV2] Joint {}: {}° + {}° = {}°", joint_index, fixed2(*current), fixed2(delta_deg),
                               fixed2(target)));
    return move_joint_absolute(joint_index, target);
}

void SOArm100AdapterV2::enable_torque() { enable_torque_where_answering(); }

std::vector<std::string> SOArm100AdapterV2::enable_torque_where_answering() { return switch_torque_on().silent; }

void SOArm100AdapterV2::disable_torque() {
    const auto bus = live_bus();
    if (!bus) return;
    try {
        write_all(*bus, "Torque_Enable", std::vector<double>(JOINT_COUNT, 0.0));
        logging::info("[SOArmV2] Torque disabled for all motors");
    } catch (const std::exception& e) {
        logging::error("[SOArmV2] Failed to disable torque: " + error_text(e));
    }
}

void SOArm100AdapterV2::set_joint_limits(const JointLimits& limits) {
    if (!replace_joint_limits(limits)) return;
    auto listed = Json::array();
    for (const auto& pair : limits) listed.push_back(Json::array({pair[0], pair[1]}));
    logging::info("[SOArmV2] Joint limits updated: " + py_repr(listed));
}

bool SOArm100AdapterV2::replace_joint_limits(const JointLimits& limits) {
    if (limits.size() != JOINT_COUNT) return false;
    std::lock_guard lock(mutex_);
    joint_limits_ = limits;
    return true;
}

std::optional<double> SOArm100AdapterV2::read_motor_voltage(int servo_id) {
    const auto bus = live_bus();
    const auto found = std::find(SERVO_IDS.begin(), SERVO_IDS.end(), servo_id);
    if (!bus || found == SERVO_IDS.end()) return std::nullopt;
    const auto& motor_name = JOINT_NAMES[static_cast<std::size_t>(found - SERVO_IDS.begin())];
    try {
        const auto values = read_one(*bus, "Present_Voltage", motor_name);
        if (values.empty()) return std::nullopt;
        return values.front() / 10.0;  // the register counts tenths of a volt
    } catch (const std::exception& e) {
        logging::debug(fmt::format("[SOArmV2] Error reading voltage of servo {}: {}", servo_id, error_text(e)));
        return std::nullopt;
    }
}

std::optional<double> SOArm100AdapterV2::detect_voltage() {
    double sum = 0.0;
    int count = 0;
    for (int id : SERVO_IDS) {
        if (const auto volts = read_motor_voltage(id)) {
            sum += *volts;
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    return nominal_supply(sum / count);
}

double SOArm100AdapterV2::nominal_supply(double volts) {
    return *std::min_element(std::begin(kNominalSupplies), std::end(kNominalSupplies),
                             [&](double a, double b) { return std::abs(a - volts) < std::abs(b - volts); });
}

std::string SOArm100AdapterV2::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

bool SOArm100AdapterV2::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<std::string> SOArm100AdapterV2::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

int SOArm100AdapterV2::baudrate() const {
    std::lock_guard lock(mutex_);
    return baudrate_;
}

SOArm100AdapterV2::Json SOArm100AdapterV2::connection_info() const {
    std::lock_guard lock(mutex_);
    return connection_info_;
}

JointLimits SOArm100AdapterV2::joint_limits() const {
    std::lock_guard lock(mutex_);
    return joint_limits_;
}

std::vector<double> SOArm100AdapterV2::joint_positions() const {
    std::lock_guard lock(mutex_);
    return joint_positions_;
}

std::shared_ptr<FeetechMotorsBus> SOArm100AdapterV2::motors_bus() const {
    std::lock_guard lock(mutex_);
    return motors_bus_;
}

// ---- The one path for goals to several joints

SOArm100AdapterV2::MoveOutcome SOArm100AdapterV2::write_goals(const std::vector<int>& joint_indexes,
                                                              const std::vector<double>& targets_deg) {
    const auto bus = live_bus();
    if (!bus) return {false, "Robot not connected"};
    const auto limits = joint_limits();
    std::vector<std::string> motor_names;
    JointLimits goal_limits;
    for (std::size_t k = 0; k < joint_indexes.size(); ++k) {
        const int joint = joint_indexes[k];
        if (joint < 0 || joint >= JOINT_COUNT) return {false, fmt::format("Invalid joint index: {}", joint)};
        const auto& pair = limits.at(static_cast<std::size_t>(joint));
        const double low = std::min(pair[0], pair[1]), high = std::max(pair[0], pair[1]);
        if (auto hot = heat_refusal(joint)) return {false, std::move(*hot)};
        if (!std::isfinite(targets_deg[k]) || targets_deg[k] < low || targets_deg[k] > high)
            return {false, fmt::format("{} target {}° exceeds limits [{}, {}]", JOINT_NAMES[joint], fixed2(targets_deg[k]),
                                       fixed2(low), fixed2(high))};
        motor_names.push_back(JOINT_NAMES[joint]);
        goal_limits.push_back(pair);
    }
    try {
        const auto torque = bus->read("Torque_Enable", motor_names);
        // Goals first: a servo switched on with a stale goal would first jump there.
        bus->write("Goal_Position", goals_in_bus_turn(*bus, motor_names, targets_deg, goal_limits), motor_names);
        for (std::size_t k = 0; k < motor_names.size(); ++k) {
            if (k < torque.size() && torque[k] == 1.0) continue;
            logging::info("[SOArmV2] Enabling torque for " + motor_names[k]);
            write_one(*bus, "Torque_Enable", 1.0, motor_names[k]);
        }
    } catch (const std::exception& e) {
        return {false, "Error sending goals: " + error_text(e)};
    }
    for (std::size_t k = 0; k < joint_indexes.size(); ++k) {
        store_position(joint_indexes[k], targets_deg[k]);
        store_goal(joint_indexes[k], targets_deg[k]);
        note_moved(joint_indexes[k]);
    }
    return {true, ""};
}

}  // namespace velkor
