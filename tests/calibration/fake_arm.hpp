#pragma once
// A scripted arm for unit tests of the calibration logic: positions are set by the test,
// every call is counted, moves and torque are recorded. Not thread-safe; one test thread.
#include "velkor_tandrel/robot/calibration/calibration_arm.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velkor::testing {

struct LogLine {
    std::string message;
    std::string level;
    bool operator==(const LogLine&) const = default;
};

class FakeArm : public CalibrationArm {
public:
    bool is_connected = true;
    bool bus_made = true;
    std::vector<double> positions = std::vector<double>(6, 0.0);
    CalibrationLimits limits = CalibrationLimits(6, {-180.0, 180.0});
    std::vector<std::string> names = {"shoulder_pan", "shoulder_lift", "elbow_flex",
                                      "wrist_flex", "wrist_roll", "gripper"};
    std::function<bool(int)> move_allowed = [](int) { return true; };
    std::string bus_failure;  // when set, handing the bus a record throws this text

    int state_reads = 0;
    std::vector<nlohmann::ordered_json> bus_records;
    std::vector<std::pair<int, double>> moves;
    std::vector<std::string> torque_calls;  // "on" / "off"

    bool connected() const override { return is_connected; }
    nlohmann::ordered_json get_state() override {
        ++state_reads;
        return {{"connected", is_connected}, {"joint_positions", positions}};
    }
    bool positions_readable = true;  // false: the bus read fails, the state keeps old positions
    std::optional<std::vector<double>> read_positions() override {
        ++state_reads;
        if (!positions_readable) return std::nullopt;
        for (auto& travel : travels) {
            if (travel.reads_left > 0 && --travel.reads_left == 0) positions[travel.joint] = travel.target;
        }
        return positions;
    }
    struct Travel {
        int joint;
        double target;
        int reads_left;
    };
    std::vector<Travel> travels;
    std::vector<std::string> joint_names() const override { return names; }
    std::vector<std::string> motor_names() const override { return names; }
    CalibrationLimits joint_limits() const override { return limits; }
    void replace_joint_limits(const CalibrationLimits& new_limits) override { limits = new_limits; }
    bool has_bus() const override { return bus_made; }
    void set_bus_calibration(const nlohmann::ordered_json& record) override {
        if (!bus_failure.empty()) throw std::runtime_error(bus_failure);
        bus_records.push_back(record);
    }
    bool move_joint_delta(int joint_index, double delta_deg) override {
        if (!move_allowed(joint_index)) return false;
        moves.emplace_back(joint_index, delta_deg);
        if (stuck_joint == joint_index) return true;
        if (reads_to_arrive == 0) {
            positions[joint_index] += delta_deg;
        } else {
            travels.push_back({joint_index, positions[joint_index] + delta_deg, reads_to_arrive});
        }
        return true;
    }
    // A moved joint arrives after this many position reads (0: at once); `stuck_joint` never
    // leaves where it stands.
    int reads_to_arrive = 0;
    int stuck_joint = -1;
    std::function<void()> while_enabling_torque = [] {};  // runs inside enable_torque

    void enable_torque() override {
        torque_calls.push_back("on");
        while_enabling_torque();
    }
    void disable_torque() override { torque_calls.push_back("off"); }
};

// A manager over a fresh fake arm that keeps every log line.
struct ManagerWithFakeArm {
    std::shared_ptr<FakeArm> arm = std::make_shared<FakeArm>();
    std::vector<LogLine> lines;
    CalibrationManager manager{arm, [this](const std::string& message, const std::string& level) {
                                   lines.push_back({message, level});
                               }};

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines) out.push_back(line.message);
        return out;
    }
};

}  // namespace velkor::testing
