// The status block read (positions and health in one transaction), the read counters, and
// goals kept on the shaft's side of the servo's 0/4095 seam, against the virtual bus.
#include "sim_fixture.hpp"

#include <thread>

#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor {
namespace {

using namespace testing_support;
using protocol::INST_SYNC_READ;

// Fixture for a connected bus whose record of frames starts empty, so a test that counts sync
// reads counts just those its own body caused.
class BusStatus : public ArmOnVirtualBus {
protected:
    void SetUp() override {
        ArmOnVirtualBus::SetUp();
        bus->connect();
        // This has to come after connect, or frames sent while connecting would mix with the ones
        // a test checks.
        sim->clear_record();
    }
};

TEST_F(BusStatus, OneSyncReadGivesPositionsAndHealthOfEveryServo) {
    // Each servo stands at its own position, 400 for id 4, so a reply put in the wrong slot shows
    // up in the list.
    for (int id = 1; id <= 6; ++id) sim->move_by_hand(id, 100 * id);
    sim->set_voltage(2, 74);
    sim->set_temperature(3, 45);
    const auto reading = bus->read_status();
    EXPECT_EQ(reading.positions, (std::vector<std::optional<double>>{100, 200, 300, 400, 500, 600}));
    EXPECT_TRUE(reading.silent.empty());
    ASSERT_EQ(reading.servos.size(), 6u);
    EXPECT_EQ(reading.servos[1].id, 2);
    // The arguments are register address and width in bytes, and the result is the raw register
    // number: 74 goes in through set_voltage and comes out unscaled.
    EXPECT_EQ(reading.servos[1].value(62, 1), 74u);
    EXPECT_EQ(reading.servos[2].value(63, 1), 45u);
    EXPECT_EQ(reading.servos[5].value(56, 2), 600u);
    const auto reads = host_frames(*sim, INST_SYNC_READ);
    ASSERT_EQ(reads.size(), 1u);
    // The parameters are start address, length and then the ids. Fifteen bytes from address 56
    // reach address 70, so position (56, two bytes), voltage (62) and temperature (63) fit in one
    // request.
    EXPECT_EQ(reads[0].params(), (Bytes{56, 15, 1, 2, 3, 4, 5, 6}));
}

TEST_F(BusStatus, CountsReadsAndAFailedReadWithItsMessage) {
    bus->read_status();
    for (int id = 1; id <= 6; ++id) sim->set_fault(id, sim::Fault::NoReply);
    EXPECT_THROW(bus->read_status(), ConnectionError);
    const auto counters = bus->counters();
    // The counts are lower bounds, so reads or retries beyond those made here do not break the
    // test.
    EXPECT_GE(counters.reads, 2u);
    EXPECT_GE(counters.failed_reads, 1u);
    EXPECT_GT(counters.retries, 0u);
    EXPECT_GT(counters.timeouts, 0u);
    EXPECT_NE(counters.last_error.find("Read failed"), std::string::npos);
    EXPECT_GT(counters.read_p99_ms, 0.0);
}

// The positions a sync read of the status block asked for, read by read.
std::vector<Bytes> status_read_ids(const sim::VirtualBus& sim) {
    std::vector<Bytes> asked;
    for (const auto& frame : host_frames(sim, INST_SYNC_READ)) {
        const auto params = frame.params();
        // Parameters 0 and 1 are the start address and the length, so the ids begin at index 2.
        // Sync reads starting at another address are left out.
        if (params.size() > 2 && params[0] == 56) asked.emplace_back(params.begin() + 2, params.end());
    }
    return asked;
}

TEST_F(BusStatus, ASilentServoIsNamedWhileTheOthersAreStillReadWithoutIt) {
    bus->read_status();
    sim->set_fault(3, sim::Fault::NoReply);
    sim->move_by_hand(1, 700);
    const auto first = bus->read_status();
    ASSERT_EQ(first.servos.size(), 6u);
    // A silent servo keeps its slot, empty, so index 2 still means id 3 and the entries after it
    // do not shift.
    EXPECT_FALSE(first.servos[2].answered);
    EXPECT_TRUE(first.servos[2].bytes.empty());
    EXPECT_FALSE(first.positions[2].has_value());
    EXPECT_EQ(first.positions[0], std::optional<double>(700));
    EXPECT_EQ(first.silent, (std::vector<std::string>{"servo 3 (elbow_flex) does not answer"}));
    const auto counters = bus->counters();
    EXPECT_GE(counters.failed_reads, 1u);
    EXPECT_NE(counters.last_error.find("servo 3 (elbow_flex) does not answer"), std::string::npos)
        << counters.last_error;

    // The next reads leave it out: one transaction of the five others, no time-out.
    sim->clear_record();
    // Taken before the next read: an unchanged count afterwards shows that no time was spent
    // waiting for servo 3.
    const auto timeouts = bus->counters().timeouts;
    sim->move_by_hand(1, 800);
    const auto next = bus->read_status();
    EXPECT_EQ(next.positions[0], std::optional<double>(800));
    EXPECT_FALSE(next.servos[2].answered);
    EXPECT_EQ(status_read_ids(*sim), (std::vector<Bytes>{{1, 2, 4, 5, 6}}));
    EXPECT_EQ(bus->counters().timeouts, timeouts);

    // Asked alone once a retry period has passed, and back among the others once it answers.
    sim->clear_faults();
    // Servo 3 answers again from here on, but the bus leaves it out until this period has passed,
    // so the test has to wait it out.
    std::this_thread::sleep_for(FeetechMotorsBus::SILENT_RETRY_PERIOD);
    const auto back = bus->read_status();
    EXPECT_TRUE(back.servos[2].answered);
    EXPECT_TRUE(back.silent.empty());
    sim->clear_record();
    // The read that found servo 3 again may have asked it separately, so a further read shows that
    // it is back in the common transaction.
    bus->read_status();
    EXPECT_EQ(status_read_ids(*sim), (std::vector<Bytes>{{1, 2, 3, 4, 5, 6}}));
}

TEST_F(BusStatus, NoServoAnsweringFailsTheRead) {
    for (int id = 1; id <= 6; ++id) sim->set_fault(id, sim::Fault::NoReply);
    EXPECT_NE(error_of<ConnectionError>([&] { bus->read_status(); }).find("No status packet in time"),
              std::string::npos);
    EXPECT_THROW(bus->read_status(), ConnectionError);  // and again, with every servo known silent
}

// Torque off, wrist_roll turned by hand from 4000 across the seam to 100: the readings
// unwrap it to 4196, one turn up.
class AcrossTheSeam : public BusStatus {
protected:
    void SetUp() override {
        BusStatus::SetUp();
        sim->move_by_hand(5, 4000);
        // This read between the two moves is needed: unwrapping compares each reading with the one
        // before. From 4000 to 100 is a drop of 3900, more than half a turn, so 4096 is added and
        // 100 becomes 4196.
        bus->read("Present_Position");
        sim->move_by_hand(5, 100);
        ASSERT_EQ(bus->read("Present_Position", "wrist_roll"), (MotorValues{4196}));
    }
};

TEST_F(AcrossTheSeam, AGoalInTheShaftsTurnGoesOutAsItsStepInThatTurn) {
    // The shaft at 4196 and the goal at 4210 are both one turn up, so the servo gets 4210 - 4096 =
    // 114.
    bus->write("Goal_Position", MotorValues{4210}, "wrist_roll");
    ASSERT_TRUE(sim->settle());
    EXPECT_EQ(sim->goals_written(5), (std::vector<int>{114}));
}

TEST_F(AcrossTheSeam, AGoalAcrossTheSeamIsRefusedAndNothingIsSent) {
    try {
        // The goal 4082 lies in turn zero while the shaft is one turn up at 4196. The goal for
        // shoulder_pan has no such conflict; it is there to show that one bad goal holds back the
        // whole write.
        bus->write("Goal_Position", MotorValues{2000, 4082}, std::vector<std::string>{"shoulder_pan", "wrist_roll"});
        FAIL() << "a goal across the seam was sent";
    } catch (const ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("The goal for 'wrist_roll' lies across the servo's 0/4095 seam from "
                                                 "where its shaft stands (shaft at step 100, goal at step 4082"),
                  std::string::npos)
            << error.what();
    }
    // Settling comes first so that a goal sent in spite of the error would have reached the servos
    // before the lists are checked.
    ASSERT_TRUE(sim->settle());
    EXPECT_TRUE(sim->goals_written(1).empty());
    EXPECT_TRUE(sim->goals_written(5).empty());
}

}  // namespace
}  // namespace velkor
