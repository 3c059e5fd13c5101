#pragma once
// A bus on the virtual servo bus: the simulator holds a pseudo-terminal, the bus opens
// its slave path through the real serial layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim/virtual_bus.hpp"
#include "velkor_tandrel/robot/motors/feetech.hpp"

namespace velkor::testing_support {

inline const std::vector<std::string> kJoints{"shoulder_pan", "shoulder_lift", "elbow_flex",
                                              "wrist_flex",   "wrist_roll",    "gripper"};

inline MotorMap arm_motors() {
    MotorMap motors;
    for (int i = 0; i < 6; ++i) motors.push_back({kJoints[i], {i + 1, "sts3215"}});
    return motors;
}

using Bytes = std::vector<std::uint8_t>;

// Valid frames the host sent with instruction `code`, in line order.
inline std::vector<sim::FrameRecord> host_frames(const sim::VirtualBus& sim, int code) {
    std::vector<sim::FrameRecord> found;
    for (const auto& frame : sim.frames())
        if (frame.direction == sim::FrameRecord::Direction::Received && frame.valid && frame.code == code)
            found.push_back(frame);
    return found;
}

// The error a call throws, as its message; fails the test when none is thrown.
template <typename ErrorKind, typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const ErrorKind& error) {
        return error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "another error kind: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

class ArmOnVirtualBus : public ::testing::Test {
protected:
    void SetUp() override {
        sim = sim::VirtualBus::start_arm();
        bus = std::make_unique<FeetechMotorsBus>(sim->port_path(), arm_motors());
    }
    void TearDown() override {
        bus.reset();
        sim.reset();
    }

    std::unique_ptr<sim::VirtualBus> sim;
    std::unique_ptr<FeetechMotorsBus> bus;
};

}  // namespace velkor::testing_support
