/*
 * Carries the leader's bus traffic: torque off, position reads, and a goal write that takes
 * whichever bus it is given. Models and ids go to the bus as parallel lists in joint order, so
 * index i means the same joint in ids, steps and goals. A connection is kept only after torque-off
 * and one full read have both succeeded. Closing tries torque-off first, then shuts the port
 * whatever came of it.
 */
#include "velkor_tandrel/robot/teleop/leader_arm.hpp"

#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/common/log.hpp"
#include "velkor_tandrel/robot/motors/dump.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace velkor::teleop {
namespace {

using Arm = SOArm100AdapterV2;

const std::vector<int>& arm_ids() {
    static const std::vector<int> ids(Arm::SERVO_IDS.begin(), Arm::SERVO_IDS.end());
    return ids;
}

const std::vector<std::string>& arm_models() {
    static const std::vector<std::string> models(Arm::JOINT_COUNT, Arm::MODEL);
    return models;
}

// Must follow the same joint order as arm_ids(), since names, ids and models are paired by index.
MotorMap arm_motor_map() {
    MotorMap motors;
    for (int i = 0; i < Arm::JOINT_COUNT; ++i) motors.emplace_back(Arm::JOINT_NAMES[i], Motor{Arm::SERVO_IDS[i], Arm::MODEL});
    return motors;
}

void switch_torque_off(FeetechMotorsBus& bus) {
    bus.write_with_motor_ids(arm_models(), arm_ids(), "Torque_Enable", std::vector<std::int64_t>(Arm::JOINT_COUNT, 0));
}

// Why the leader's first read failed, naming the servos that are silent on their own: a
// read of all six fails as a whole and its text lists every id. `failure` when each
// servo answers alone (or the port itself failed).
std::string silent_servos_text(FeetechMotorsBus& bus, const std::string& failure) {
    // With the port closed there is nobody to ask, so the first error stands as the reason.
    if (!bus.is_connected()) return failure;
    const auto answering = answering_servos(bus, arm_ids(), 1);
    std::vector<std::string> silent;
    for (int i = 0; i < Arm::JOINT_COUNT; ++i) {
        if (std::find(answering.begin(), answering.end(), Arm::SERVO_IDS[i]) == answering.end())
            silent.push_back(fmt::format("servo {} ({})", Arm::SERVO_IDS[i], Arm::JOINT_NAMES[i]));
    }
    if (silent.empty()) return failure;
    if (answering.empty()) return "no servo answers";
    return fmt::format("{} {} silent", fmt::join(silent, ", "), silent.size() == 1 ? "is" : "are");
}

}  // namespace

Steps read_arm_steps(FeetechMotorsBus& bus, int attempts) {
    const auto values = bus.read_with_motor_ids(arm_models(), arm_ids(), "Present_Position", attempts);
    // The count is checked before the copy because Steps has a fixed size: extra values would be
    // written past its end, and missing ones would leave joints at a false 0.
    if (values.size() != JOINTS)
        throw ConnectionError(fmt::format("Expected {} positions, read {}", JOINTS, values.size()));
    Steps steps{};
    std::copy(values.begin(), values.end(), steps.begin());
    return steps;
}

void write_arm_goals(FeetechMotorsBus& bus, const Steps& goals) {
    bus.write_with_motor_ids(arm_models(), arm_ids(), "Goal_Position", std::vector<std::int64_t>(goals.begin(), goals.end()));
}

LeaderArm::LeaderArm(std::string port) : port_(std::move(port)) {}

LeaderArm::~LeaderArm() { disconnect(); }

void LeaderArm::connect() {
    // The bus stays local until the first read succeeds, so a failed connect leaves bus_
    // unchanged.
    auto bus = std::make_shared<FeetechMotorsBus>(port_, arm_motor_map());
    try {
        bus->connect();
        switch_torque_off(*bus);
        read_arm_steps(*bus, NUM_READ_RETRY);  // as patient as the follower's connect
    } catch (const std::exception& error) {
        // Asking the servos one by one can fail too; reason then still holds the text of the first
        // error.
        std::string reason = error.what();
        try {
            reason = silent_servos_text(*bus, reason);
            if (bus->is_connected()) bus->disconnect();
        } catch (const std::exception&) {
        }
        throw ConnectionError(fmt::format("Leader arm on {} does not answer: {}", port_, reason));
    }
    bus_ = std::move(bus);
    logging::info("[Teleop] Leader arm connected on " + port_ + " (torque off)");
}

Steps LeaderArm::read_steps(int attempts) {
    if (!bus_) throw ConnectionError("Leader arm is not connected");
    return read_arm_steps(*bus_, attempts);
}

void LeaderArm::disconnect() {
    if (!bus_) return;
    // Torque-off and closing have separate try blocks, so a servo that no longer answers cannot
    // keep the port from being closed.
    try {
        switch_torque_off(*bus_);
    } catch (const std::exception&) {
    }
    try {
        bus_->disconnect();
    } catch (const std::exception&) {
    }
    bus_.reset();
    logging::info("[Teleop] Leader arm on " + port_ + " closed");
}

}  // namespace velkor::teleop
