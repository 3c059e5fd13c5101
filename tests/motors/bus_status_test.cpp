// The status block read (positions and health in one transaction), the read counters, and
// goals kept on the shaft's side of the servo's 0/4095 seam, against the virtual bus.
#include "sim_fixture.hpp"
#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor {
namespace {

using namespace testing_support;
using protocol::INST_SYNC_READ;

class BusStatus : public ArmOnVirtualBus {
protected:
    void SetUp() override {
        ArmOnVirtualBus::SetUp();
        bus->connect();
        sim->clear_record();
    }
};

TEST_F(BusStatus, OneSyncReadGivesPositionsAndHealthOfEveryServo) {
    for (int id = 1; id <= 6; ++id) sim->move_by_hand(id, 100 * id);
    sim->set_voltage(2, 74);
    sim->set_temperature(3, 45);
    const auto reading = bus->read_status();
    EXPECT_EQ(reading.positions, (MotorValues{100, 200, 300, 400, 500, 600}));
    ASSERT_EQ(reading.servos.size(), 6u);
    EXPECT_EQ(reading.servos[1].id, 2);
    EXPECT_EQ(reading.servos[1].value(62, 1), 74u);
    EXPECT_EQ(reading.servos[2].value(63, 1), 45u);
    EXPECT_EQ(reading.servos[5].value(56, 2), 600u);
    const auto reads = host_frames(*sim, INST_SYNC_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].params(), (Bytes{56, 15, 1, 2, 3, 4, 5, 6}));
}

TEST_F(BusStatus, CountsReadsAndAFailedReadWithItsMessage) {
    bus->read_status();
    sim->set_fault(4, sim::Fault::NoReply);
    EXPECT_THROW(bus->read_status(), ConnectionError);
    const auto counters = bus->counters();
    EXPECT_EQ(counters.reads, 2u);
    EXPECT_EQ(counters.failed_reads, 1u);
    EXPECT_GT(counters.retries, 0u);
    EXPECT_GT(counters.timeouts, 0u);
    EXPECT_NE(counters.last_error.find("Read failed due to communication error"), std::string::npos);
    EXPECT_GT(counters.read_p99_ms, 0.0);
}

// Torque off, wrist_roll turned by hand from 4000 across the seam to 100: the readings
// unwrap it to 4196, one turn up.
class AcrossTheSeam : public BusStatus {
protected:
    void SetUp() override {
        BusStatus::SetUp();
        sim->move_by_hand(5, 4000);
        bus->read("Present_Position");
        sim->move_by_hand(5, 100);
        ASSERT_EQ(bus->read("Present_Position", "wrist_roll"), (MotorValues{4196}));
    }
};

TEST_F(AcrossTheSeam, AGoalInTheShaftsTurnGoesOutAsItsStepInThatTurn) {
    bus->write("Goal_Position", MotorValues{4210}, "wrist_roll");
    ASSERT_TRUE(sim->settle());
    EXPECT_EQ(sim->goals_written(5), (std::vector<int>{114}));
}

TEST_F(AcrossTheSeam, AGoalAcrossTheSeamIsRefusedAndNothingIsSent) {
    try {
        bus->write("Goal_Position", MotorValues{2000, 4082}, std::vector<std::string>{"shoulder_pan", "wrist_roll"});
        FAIL() << "a goal across the seam was sent";
    } catch (const ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("The goal for 'wrist_roll' lies across the servo's 0/4095 seam from "
                                                 "where its shaft stands (shaft at step 100, goal at step 4082"),
                  std::string::npos)
            << error.what();
    }
    ASSERT_TRUE(sim->settle());
    EXPECT_TRUE(sim->goals_written(1).empty());
    EXPECT_TRUE(sim->goals_written(5).empty());
}

}  // namespace
}  // namespace velkor
