// Raw access by servo id, the host-side baud rate and the id scan, on the virtual bus.
#include "sim_fixture.hpp"
#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor {
namespace {

using namespace testing_support;
using protocol::INST_SYNC_READ;

const std::vector<std::string> kOneModel{"sts3215"};

class RawAccess : public ::testing::Test {
protected:
    void start(std::vector<sim::ServoSpec> servos) {
        sim = std::make_unique<sim::VirtualBus>(std::move(servos));
        bus = std::make_unique<FeetechMotorsBus>(sim->port_path(), MotorMap{{"motor", {1, "sts3215"}}});
        bus->connect();
        sim->clear_record();
    }
    void TearDown() override {
        bus.reset();
        sim.reset();
    }
    static sim::ServoSpec servo(int id, int baud_index = 0) {
        sim::ServoSpec servo;
        servo.id = id;
        servo.baud_index = baud_index;
        return servo;
    }

    std::unique_ptr<sim::VirtualBus> sim;
    std::unique_ptr<FeetechMotorsBus> bus;
};

TEST_F(RawAccess, ReadsByIdAsOneValueOrAList) {
    start({servo(3), servo(4)});
    EXPECT_EQ(bus->read_with_motor_ids(kOneModel, 3, "ID"), 3);
    EXPECT_EQ(bus->read_with_motor_ids(kOneModel, std::vector<int>{3}, "ID"), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(bus->read_with_motor_ids({"sts3215", "sts3215"}, std::vector<int>{4, 3}, "Present_Position"),
              (std::vector<std::int64_t>{2048, 2048}));
    EXPECT_TRUE(bus->logs().empty());  // raw access leaves no timing entry
}

TEST_F(RawAccess, ReadOfASilentIdFailsAfterItsAttempts) {
    start({servo(3)});
    const std::string message =
        error_of<ConnectionError>([&] { bus->read_with_motor_ids(kOneModel, 9, "ID", 2); });
    EXPECT_EQ(message, "Read failed due to communication error on port " + sim->port_path() +
                           " for indices [9]: [TxRxResult] No status packet in time");
    EXPECT_EQ(host_frames(*sim, INST_SYNC_READ).size(), 2u);
}

// A servo answering a little past the time-out: each read still succeeds on a retry, with
// the answer to its first attempt, and the answer to the last attempt is still on its way
// when the next, different read goes out. It must never be taken for that read's answer.
TEST_F(RawAccess, ALateAnswerIsNeverTakenForTheAnswerToTheNextRead) {
    struct Case {
        const char* first;
        const char* second;
        int expected;
    };
    const Case cases[] = {
        {"Torque_Enable", "Present_Voltage", 74},        // one byte each: 1 would read as 0.1 V
        {"Present_Position", "Max_Angle_Limit", 4095},  // two bytes each
    };
    start({servo(1)});
    sim->write_register(1, "Torque_Enable", 1);
    sim->set_voltage(1, 74);
    sim->set_fault(1, sim::Fault::Delayed, std::chrono::milliseconds(10));
    for (const auto& [first, second, expected] : cases) {
        for (int round = 0; round < 5; ++round) {
            bus->read_with_motor_ids(kOneModel, 1, first, 20);
            EXPECT_EQ(bus->read_with_motor_ids(kOneModel, 1, second, 20), expected) << first << " then " << second;
        }
    }
}

TEST_F(RawAccess, WritesById) {
    start({servo(3)});
    bus->write_with_motor_ids(kOneModel, 3, "Lock", 0);
    bus->write_with_motor_ids({"sts3215"}, std::vector<int>{3}, "Maximum_Acceleration", std::vector<std::int64_t>{254});
    ASSERT_TRUE(sim->settle());
    EXPECT_EQ(sim->read_register(3, "Lock"), 0);
    EXPECT_EQ(sim->read_register(3, "Maximum_Acceleration"), 254);
    EXPECT_THROW(bus->write_with_motor_ids(kOneModel, std::vector<int>{3, 4}, "Lock", std::vector<std::int64_t>{0}),
                 ValueError);
    EXPECT_THROW(bus->read_with_motor_ids(kOneModel, 300, "ID"), ValueError);
}

TEST_F(RawAccess, FindsTheOneServoAmongNineIds) {
    start({servo(4)});
    EXPECT_EQ(bus->find_motor_indices(std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}), (std::vector<int>{4}));
    // Two attempts at each silent id, one at the id that answered.
    std::map<int, int> asked;
    for (const auto& frame : host_frames(*sim, INST_SYNC_READ)) ++asked[frame.params().at(2)];
    for (int id = 1; id <= 9; ++id) EXPECT_EQ(asked[id], id == 4 ? 1 : 2) << id;
}

TEST_F(RawAccess, SetBusBaudrateReachesAServoAtAnotherRate) {
    start({servo(2, 1)});  // listens at 500,000 baud
    EXPECT_TRUE(bus->find_motor_indices(std::vector<int>{2}).empty());
    testing::internal::CaptureStderr();
    bus->set_bus_baudrate(500000);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Setting bus baud rate to 500000. Previously 1000000."), std::string::npos) << log;
    EXPECT_EQ(sim->host_baud(), 500000);
    EXPECT_EQ(bus->read_with_motor_ids(kOneModel, 2, "Baud_Rate"), 1);

    testing::internal::CaptureStderr();
    bus->set_bus_baudrate(500000);  // already there: nothing changes, nothing is logged
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(RawAccess, EveryTableRateCanBeSet) {
    start({servo(1)});
    for (int rate : SCS_SERIES_BAUDRATE_TABLE) {
        bus->set_bus_baudrate(rate);
        EXPECT_EQ(sim->host_baud(), rate);
    }
}

TEST_F(RawAccess, MotorsConfiguredOnlyWhenTheIdsMatchAndTheBusAnswers) {
    start({servo(1)});
    EXPECT_TRUE(bus->are_motors_configured());
    sim->set_fault(1, sim::Fault::NoReply);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(bus->are_motors_configured());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_NE(log.find("Read failed due to communication error"), std::string::npos) << log;
}

}  // namespace
}  // namespace velkor
