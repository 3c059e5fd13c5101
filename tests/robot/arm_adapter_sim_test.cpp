// The arm adapter against the virtual servo bus on a pseudo-terminal, through the real
// serial layer and bus driver.
#include "velkor_tandrel/robot/motors/feetech.hpp"
#include "velkor_tandrel/robot/so_arm_v2.hpp"
#include "sim/virtual_bus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace velkor {
namespace {

using sim::FrameRecord;
using sim::VirtualBus;
using namespace std::chrono_literals;

constexpr int kTorqueEnable = 40;
constexpr int kGoalPosition = 42;
constexpr int kSyncWrite = 0x83;
constexpr double kStep = 180.0 / 2048;

// Sync writes of `address` heard for servo `id`, as (index in the record, value).
std::vector<std::pair<std::size_t, int>> sync_writes(const std::vector<FrameRecord>& frames, int address, int id) {
    std::vector<std::pair<std::size_t, int>> found;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        if (frame.direction != FrameRecord::Direction::Received || !frame.valid || frame.code != kSyncWrite) continue;
        const auto params = frame.params();
        if (params.size() < 2 || params[0] != address) continue;
        const std::size_t width = params[1];
        for (std::size_t at = 2; at + width < params.size() + 1; at += width + 1) {
            if (params[at] != id) continue;
            int value = 0;
            for (std::size_t b = 0; b < width; ++b) value |= params[at + 1 + b] << (8 * b);
            found.emplace_back(i, value);
        }
    }
    return found;
}

class ArmAdapterOnVirtualBus : public testing::Test {
protected:
    void SetUp() override {
        bus = VirtualBus::start_arm();
        // Distinct positions so a swapped joint shows.
        const int steps[6] = {2048, 1048, 3072, 2047, 2068, 6};
        for (int id = 1; id <= 6; ++id) bus->move_by_hand(id, steps[id - 1]);
    }
    void TearDown() override { adapter.disconnect(); }

    // Register values once the simulator has acted on everything sent so far (writes get
    // no reply, so the adapter may return before the simulator has read them).
    int reg(int id, const char* name) const {
        EXPECT_TRUE(bus->settle());
        return bus->read_register(id, name);
    }
    std::vector<int> goals(int id) const {
        EXPECT_TRUE(bus->settle());
        return bus->goals_written(id);
    }
    std::vector<FrameRecord> frames() const {
        EXPECT_TRUE(bus->settle());
        return bus->frames();
    }
    void clear_record() {
        EXPECT_TRUE(bus->settle());
        bus->clear_record();
    }

    std::unique_ptr<VirtualBus> bus;
    SOArm100AdapterV2 adapter;
};

TEST_F(ArmAdapterOnVirtualBus, ConnectReadsDegreesAndHoldsEveryJointWhereItStands) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    const auto state = adapter.get_state();
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["joint_positions"].dump(), "[180.0,92.109375,270.0,179.912109375,181.7578125,0.52734375]");
    EXPECT_EQ(adapter.connection_info().dump(), R"({"port":")" + bus->port_path() + R"(","baudrate":115200,"virtual":false})");
    for (int id = 1; id <= 6; ++id) {
        EXPECT_EQ(reg(id, "Torque_Enable"), 1) << "servo " << id;
        EXPECT_EQ(reg(id, "Goal_Position"), reg(id, "Present_Position")) << "servo " << id;
    }
    // The goals went out before the torque.
    const auto frames = this->frames();
    EXPECT_LT(sync_writes(frames, kGoalPosition, 1).front().first, sync_writes(frames, kTorqueEnable, 1).front().first);
}

TEST_F(ArmAdapterOnVirtualBus, PortWithoutServosIsNoArmAndIsLetGo) {
    VirtualBus empty_line(std::vector<sim::ServoSpec>{});
    EXPECT_FALSE(adapter.connect(empty_line.port_path()));
    EXPECT_FALSE(adapter.connected());
    EXPECT_EQ(adapter.connection_info(), nullptr);
    ASSERT_TRUE(adapter.motors_bus());
    EXPECT_FALSE(adapter.motors_bus()->is_connected());
    EXPECT_FALSE(adapter.connect("/dev/velkor-no-such-port"));
    EXPECT_TRUE(adapter.connect(bus->port_path()));
}

TEST_F(ArmAdapterOnVirtualBus, SecondConnectClosesTheBusItReplacesWithoutDroppingTheArm) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    const auto first = adapter.motors_bus();
    clear_record();
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    EXPECT_FALSE(first->is_connected());
    EXPECT_NE(adapter.motors_bus(), first);
    EXPECT_TRUE(adapter.connected());

    // A connect elsewhere that fails leaves the arm holding where it stands.
    const auto second = adapter.motors_bus();
    EXPECT_FALSE(adapter.connect("/dev/velkor-no-such-port"));
    EXPECT_FALSE(second->is_connected());
    EXPECT_FALSE(adapter.connected());
    for (int id = 1; id <= 6; ++id) {
        EXPECT_EQ(reg(id, "Torque_Enable"), 1) << "servo " << id;
        for (const auto& write : sync_writes(frames(), kTorqueEnable, id)) EXPECT_EQ(write.second, 1) << "servo " << id;
    }
}

TEST_F(ArmAdapterOnVirtualBus, MovesWriteGoalStepsWithinLimitsOnly) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    clear_record();
    EXPECT_TRUE(adapter.move_joint_absolute(1, 90.0));
    EXPECT_TRUE(adapter.move_joint_absolute(2, 180.0));  // a limit itself is allowed
    EXPECT_EQ(goals(2), std::vector<int>{1024});
    EXPECT_EQ(goals(3), std::vector<int>{2048});

    clear_record();
    EXPECT_FALSE(adapter.move_joint_absolute(2, 180.01));
    EXPECT_FALSE(adapter.move_joint_absolute(6, 10.0));
    EXPECT_FALSE(adapter.move_joint_absolute(-1, 10.0));
    EXPECT_FALSE(adapter.move_joint_delta(6, 1.0));
    EXPECT_FALSE(adapter.move_joint_delta(0, 0.1));  // 180.0 + 0.1 passes the upper limit
    for (int id = 1; id <= 6; ++id) EXPECT_TRUE(goals(id).empty()) << "servo " << id;

    adapter.set_joint_limits(JointLimits(6, {30.0, -30.0}));  // reversed pairs still bound both sides
    EXPECT_TRUE(adapter.move_joint_absolute(5, 30.0));
    EXPECT_FALSE(adapter.move_joint_absolute(5, 30.5));
    EXPECT_FALSE(adapter.move_joint_absolute(5, -30.5));
    // Inside the limits but below the servo's first step (the gripper stands at step 6):
    // sent, its low bits would turn the joint the long way round.
    clear_record();
    EXPECT_FALSE(adapter.move_joint_absolute(5, -10.0));
    EXPECT_TRUE(goals(6).empty());
    EXPECT_EQ(reg(6, "Torque_Enable"), 1);
    adapter.set_joint_limits(JointLimits(5, {0.0, 1.0}));  // not six pairs: ignored
    EXPECT_EQ(adapter.joint_limits(), JointLimits(6, {30.0, -30.0}));
}

TEST_F(ArmAdapterOnVirtualBus, DeltaMoveStartsFromTheFreshlyReadPosition) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    adapter.disable_torque();
    ASSERT_TRUE(bus->settle());  // torque off on the servos before the hand moves one
    bus->move_by_hand(4, 1000);  // moved by hand since the last read
    clear_record();
    ASSERT_TRUE(adapter.move_joint_delta(3, 5.0));
    const double expected = 1000 * kStep + 5.0;
    EXPECT_EQ(goals(4), std::vector<int>{static_cast<int>(std::lround(expected / kStep))});
    EXPECT_DOUBLE_EQ(adapter.joint_positions()[3], expected);
}

TEST_F(ArmAdapterOnVirtualBus, JointWithTorqueOffGetsItsGoalBeforeItsTorque) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    adapter.disable_torque();
    ASSERT_TRUE(bus->settle());  // torque off on the servos before the hand moves one
    bus->move_by_hand(2, 1500);
    clear_record();
    ASSERT_TRUE(adapter.move_joint_absolute(1, 100.0));
    const auto frames = this->frames();
    const auto goals = sync_writes(frames, kGoalPosition, 2);
    const auto torque = sync_writes(frames, kTorqueEnable, 2);
    ASSERT_EQ(goals.size(), 1u);
    ASSERT_EQ(torque.size(), 1u);
    EXPECT_LT(goals[0].first, torque[0].first);
    EXPECT_EQ(torque[0].second, 1);
    EXPECT_EQ(reg(2, "Goal_Position"), std::lround(100.0 / kStep));
    EXPECT_EQ(reg(1, "Torque_Enable"), 0);  // the other joints stay free
}

TEST_F(ArmAdapterOnVirtualBus, TorqueComesOnWithoutAJumpAfterAHandMove) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    adapter.disable_torque();
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(reg(id, "Torque_Enable"), 0);
    bus->move_by_hand(3, 900);  // its stale goal is 3072
    adapter.enable_torque();
    EXPECT_EQ(reg(3, "Torque_Enable"), 1);
    EXPECT_EQ(reg(3, "Goal_Position"), 900);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reg(3, "Present_Position"), 900);
}

TEST_F(ArmAdapterOnVirtualBus, PulledCableLosesTheArmKeepsTheCachedPositionsAndRefusesMovesUntilReconnected) {
    const std::string port = bus->port_path();
    ASSERT_TRUE(adapter.connect(port));
    const auto before = adapter.get_state()["joint_positions"];
    bus->unplug();
    const auto state = adapter.get_state();
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["joint_positions"], before);
    const auto lost = adapter.connection_health()["lost"];
    EXPECT_EQ(lost["port"], port);
    EXPECT_NE(lost["reason"].get<std::string>().find("is gone"), std::string::npos);
    const auto notices = adapter.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, "robot:lost");
    EXPECT_FALSE(adapter.move_joint_absolute(0, 10.0));
    EXPECT_FALSE(adapter.move_joint_delta(0, 1.0));

    const std::string path = bus->plug();
    ASSERT_TRUE(adapter.connect(path));
    EXPECT_TRUE(adapter.connection_health()["lost"].is_null());
    bus->move_by_hand(1, 2000);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(adapter.get_state()["joint_positions"][0], 180.0);  // torque drove it back to its goal
}

// Reads the state for a little longer than the lost-arm bound, as the broadcast does.
void keep_reading(SOArm100AdapterV2& adapter) {
    const auto until = std::chrono::steady_clock::now() + SOArm100AdapterV2::LOST_AFTER + 300ms;
    while (std::chrono::steady_clock::now() < until) {
        adapter.get_state();
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(ArmAdapterOnVirtualBus, AnArmWhoseServosAllFallSilentIsLostButOneSilentServoIsNot) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    bus->set_fault(2, sim::Fault::NoReply);
    keep_reading(adapter);
    EXPECT_TRUE(adapter.connected());
    for (int id = 1; id <= 6; ++id) bus->set_fault(id, sim::Fault::NoReply);
    keep_reading(adapter);
    EXPECT_FALSE(adapter.connected());
    EXPECT_NE(adapter.connection_health()["lost"]["reason"].get<std::string>().find("no servo answered"),
              std::string::npos);
}

// Lost by a pulled cable; plugged back with servo 2 silent: the reconnection fails and its
// reason, naming the servo, replaces the pulled cable's (told once), until it answers.
TEST_F(ArmAdapterOnVirtualBus, AFailedReconnectionReplacesTheLostReason) {
    // A link that follows the cable, as a USB device path does, whichever /dev/pts/N it gets.
    const std::string port = "/tmp/velkor-adapter-test-" + std::to_string(::getpid());
    bus = VirtualBus::start_arm(0, sim::BusOptions{false, port});
    ASSERT_TRUE(adapter.connect(port));
    bus->unplug();
    adapter.get_state();
    ASSERT_EQ(adapter.connection_health()["lost"]["kind"], "port_gone");
    adapter.take_notices();
    EXPECT_FALSE(adapter.connect(port));  // still unplugged: the reason stands
    EXPECT_EQ(adapter.connection_health()["lost"]["kind"], "port_gone");

    bus->set_fault(2, sim::Fault::NoReply);
    bus->plug();
    EXPECT_FALSE(adapter.connect(port));
    EXPECT_FALSE(adapter.connect(port));
    const auto lost = adapter.connection_health()["lost"];
    EXPECT_EQ(lost["kind"], "servo_silent");
    EXPECT_EQ(lost["reason"].get<std::string>().rfind("servo 2 (shoulder_lift) does not answer on " + port, 0), 0u)
        << lost["reason"];
    const auto notices = adapter.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].event, "robot:lost");
    EXPECT_EQ(notices[0].payload["reason"], lost["reason"]);

    bus->clear_faults();
    EXPECT_TRUE(adapter.connect(port));
    EXPECT_TRUE(adapter.connection_health()["lost"].is_null());
}

// With one servo silent the others are still read and protected: a blocked shoulder_pan
// pushed at full load is held where it stands, and its goal becomes that position.
TEST_F(ArmAdapterOnVirtualBus, OneSilentServoLeavesTheOthersReadAndProtected) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    adapter.get_state();
    bus->set_fault(3, sim::Fault::NoReply);
    bus->set_blocked(1, true);
    ASSERT_TRUE(adapter.move_joint_absolute(0, 170.0));
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::vector<SOArm100AdapterV2::Notice> notices;
    while (notices.empty() && std::chrono::steady_clock::now() < until) {
        adapter.get_state();
        for (auto& notice : adapter.take_notices())
            if (notice.event == "robot:protection" && notice.payload["kind"] == "stall") notices.push_back(notice);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload["joint"], "shoulder_pan");
    EXPECT_EQ(goals(1).back(), 2048);  // held where the obstacle keeps it
    EXPECT_EQ(adapter.joint_goals()[0], 180.0);
    const auto state = adapter.get_state();
    EXPECT_EQ(state["joint_positions"][0], 180.0);
    EXPECT_EQ(state["not_answering"], SOArm100AdapterV2::Json::array({"elbow_flex"}));
    const auto servo = adapter.diagnostics()["servos"][2];
    EXPECT_EQ(servo["answering"], false);
    EXPECT_TRUE(servo["temperature"].is_null());
    EXPECT_TRUE(servo["voltage"].is_null());
}

TEST_F(ArmAdapterOnVirtualBus, DisconnectLeavesAllTorqueOffAndThePortFree) {
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    adapter.disconnect();
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(reg(id, "Torque_Enable"), 0) << "servo " << id;
    const auto state = adapter.get_state();
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["joint_positions"][1], 92.109375);  // last known positions stay
    EXPECT_EQ(adapter.connection_info()["port"], bus->port_path());
    EXPECT_FALSE(adapter.motors_bus()->is_connected());
    adapter.disconnect();  // harmless twice
    EXPECT_TRUE(adapter.connect(bus->port_path()));
}

TEST_F(ArmAdapterOnVirtualBus, VoltageFromTheServosRegisters) {
    EXPECT_EQ(adapter.read_motor_voltage(1), std::nullopt);  // not connected
    ASSERT_TRUE(adapter.connect(bus->port_path()));
    for (int id = 1; id <= 6; ++id) bus->set_voltage(id, 70 + id);  // 7.1 .. 7.6 V
    EXPECT_EQ(adapter.read_motor_voltage(3), 7.3);
    EXPECT_EQ(adapter.read_motor_voltage(7), std::nullopt);
    EXPECT_EQ(adapter.detect_voltage(), 7.4);
    bus->set_fault(2, sim::Fault::NoReply);
    EXPECT_EQ(adapter.read_motor_voltage(2), std::nullopt);
}

TEST(NominalSupply, RoundsToTheNearestClass) {
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(4.8), 5.0);
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(6.1), 5.0);
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(6.3), 7.4);
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(9.6), 7.4);
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(9.8), 12.0);
    EXPECT_EQ(SOArm100AdapterV2::nominal_supply(12.4), 12.0);
}

TEST(ArmAdapterNew, ReportsDefaultsWithoutBusAccess) {
    SOArm100AdapterV2 adapter;
    EXPECT_EQ(adapter.get_state().dump(),
              R"({"connected":false,"joint_positions":[0.0,0.0,0.0,0.0,0.0,0.0],)"
              R"("joint_names":["shoulder_pan","shoulder_lift","elbow_flex","wrist_flex","wrist_roll","gripper"],)"
              R"("joint_limits":[[-180.0,180.0],[-180.0,180.0],[-180.0,180.0],[-180.0,180.0],[-180.0,180.0],[-180.0,180.0]]})");
    EXPECT_FALSE(adapter.move_joint_absolute(0, 0.0));
    EXPECT_EQ(adapter.get_joint_position(0), std::nullopt);
    EXPECT_EQ(adapter.motors_bus(), nullptr);
    adapter.disconnect();
    EXPECT_FALSE(adapter.connected());
}

}  // namespace
}  // namespace velkor
