#pragma once
// Servo health as read from the status block, and the protection that watches it: heat,
// stalls, a gripper closing too hard, a supply that does not suit the servos. The monitor
// only decides; the arm adapter carries out its actions, and the only actions there are
// "warn", "hold" (goal = present position), "torque_off" (that servo only) and "clear"
// (a condition is over). Protection never sends a joint anywhere else.
//
// Threads: the free functions are pure. A ProtectionMonitor is used by one caller at a
// time (the adapter calls it under its own serialisation of status refreshes).
#include "velkor_tandrel/robot/motors/feetech.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

struct ProtectionSettings {
    bool enabled = true;
    int temperature_warning_c = 60;
    int temperature_off_c = 65;
    int stall_load_percent = 90;
    int stall_time_ms = 2000;
    int gripper_load_percent = 60;

    nlohmann::ordered_json to_json() const;
};

// One servo's health, decoded from its status block.
struct ServoHealth {
    int id = 0;
    std::string name;
    int position_steps = 0;    // Present_Position, raw step of the servo's turn
    int speed = 0;             // steps/s, negative toward lower steps
    double load_percent = 0;   // of full drive, negative toward lower steps
    double voltage = 0;        // volts
    int temperature = 0;       // degrees C
    std::uint8_t status = 0;   // Status register bits
    bool moving = false;
    double current_ma = 0;     // negative toward lower steps
    std::optional<bool> torque;  // Torque_Enable as last read or set, when known
    bool answered = true;        // false: the servo did not answer this read; the figures mean nothing
};

// The servo's own voltage limits (registers 15 and 14), in volts.
struct VoltageLimits {
    double min_volts = 0;
    double max_volts = 0;
};

// One protection event, as sent to the page: {"joint", "kind", "value", "action", "message"}.
struct ProtectionAction {
    int servo_id = 0;
    std::string joint;
    std::string kind;    // "temperature", "stall", "gripper_force", "voltage"
    double value = 0;    // degrees C, percent of load, or volts
    std::string action;  // "warn", "hold", "torque_off", "clear"
    std::string message;
    bool report = true;  // false: carried out again without telling anyone again

    nlohmann::ordered_json to_json() const;
};

ServoHealth decode_health(const ServoStatusBlock& block, const std::string& name);
// Names of the set Status bits: "voltage", "sensor", "temperature", "current", "angle", "overload".
std::vector<std::string> status_bit_names(std::uint8_t status);
// The nominal supply class (5.0, 7.4 or 12.0 V) whose band holds `volts`, or absent.
std::optional<double> supply_class_of(double volts);
// A supply class and the band of readings that belong to it (loaded supplies sag, chargers
// and fresh packs read high).
struct SupplyBand {
    double nominal, low, high;
};
// The band of the class `nominal` (5.0, 7.4 or 12.0), or absent for any other value.
std::optional<SupplyBand> supply_band(double nominal);

class ProtectionMonitor {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProtectionMonitor(ProtectionSettings settings = {});

    const ProtectionSettings& settings() const { return settings_; }
    // Forgets every condition and the supply (a new connection starts clean).
    void reset();
    // The arm's nominal supply, decided at connection: readings are judged against its band,
    // so that a sagging 12 V supply is not taken for a healthy 7.4 V one. Absent: unknown,
    // a reading is only checked against the classes.
    void set_supply(std::optional<double> nominal) { supply_ = nominal; }
    std::optional<double> supply() const { return supply_; }
    // The actions this sample calls for, in servo order. `limits` is parallel to `servos`
    // (absent entries: not known yet). A servo that did not answer is left as it was.
    std::vector<ProtectionAction> review(const std::vector<ServoHealth>& servos,
                                         const std::vector<std::optional<VoltageLimits>>& limits,
                                         Clock::time_point now);
    // The latest action of every condition still in force (for a page that opens later).
    std::vector<ProtectionAction> active() const;

private:
    struct Condition {
        bool active = false;
        ProtectionAction last;
    };
    struct Watch {
        Condition temperature, stall, gripper, voltage;
        std::optional<Clock::time_point> loaded_since;
        std::string voltage_fault;  // which voltage fault is in force: "limits", "sag", "over", "class"
    };
    void review_temperature(const ServoHealth& servo, Watch& watch, std::vector<ProtectionAction>& out) const;
    void review_stall(const ServoHealth& servo, Watch& watch, Clock::time_point now,
                      std::vector<ProtectionAction>& out) const;
    void review_gripper(const ServoHealth& servo, Watch& watch, std::vector<ProtectionAction>& out) const;
    void review_voltage(const ServoHealth& servo, const std::optional<VoltageLimits>& limits, Watch& watch,
                        std::vector<ProtectionAction>& out) const;
    Watch& watch_of(int servo_id);

    ProtectionSettings settings_;
    std::optional<double> supply_;
    std::vector<std::pair<int, Watch>> watches_;  // by servo id, in first-seen order
};

}  // namespace velkor
