// Reads and writes by motor name against the virtual servo bus.
#include <thread>

#include "sim_fixture.hpp"
#include "velkor_tandrel/robot/motors/protocol/frame.hpp"

namespace velkor {
namespace {

using namespace testing_support;
using protocol::INST_SYNC_READ;
using protocol::INST_SYNC_WRITE;

// Connects before each test and then clears the simulator's record, so the frame counts below
// cover only what the test itself sends.
class BusByName : public ArmOnVirtualBus {
protected:
    void SetUp() override {
        ArmOnVirtualBus::SetUp();
        bus->connect();
        sim->clear_record();
    }
};

TEST_F(BusByName, ReadsOneMotorWithOneSyncReadFrame) {
    sim->move_by_hand(6, 700);
    EXPECT_EQ(bus->read("Present_Position", "gripper"), (MotorValues{700.0}));
    const auto reads = host_frames(*sim, INST_SYNC_READ);
    ASSERT_EQ(reads.size(), 1u);
    // The last byte is the checksum: the bytes after the two 0xFF add up to 0x1C5, and the low
    // byte 0xC5 inverted is 0x3A.
    EXPECT_EQ(reads[0].bytes, (Bytes{0xFF, 0xFF, 0xFE, 0x05, 0x82, 0x38, 0x02, 0x06, 0x3A}));
}

TEST_F(BusByName, ReadsAllSixMotorsInMapOrder) {
    // Each motor gets its own position, 100 to 600, so swapped motors would show up in the result.
    for (int id = 1; id <= 6; ++id) sim->move_by_hand(id, 100 * id);
    EXPECT_EQ(bus->read("Present_Position"), (MotorValues{100, 200, 300, 400, 500, 600}));
    // Both voltages are equal, so the values can't reveal the order asked for; the ids 6, 1 in the
    // second frame's parameters do.
    EXPECT_EQ(bus->read("Present_Voltage", std::vector<std::string>{"gripper", "shoulder_pan"}),
              (MotorValues{120, 120}));
    const auto reads = host_frames(*sim, INST_SYNC_READ);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].params(), (Bytes{56, 2, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reads[1].params(), (Bytes{62, 1, 6, 1}));
}

TEST_F(BusByName, WritesOneValueToEveryMotorInOneFrame) {
    // Switching the gripper on first means its final 0 has to come from the second write and not
    // from its starting state.
    bus->write("Torque_Enable", 1, "gripper");
    bus->write("Torque_Enable", 0);
    ASSERT_TRUE(sim->settle());
    const auto writes = host_frames(*sim, INST_SYNC_WRITE);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, (Bytes{0xFF, 0xFF, 0xFE, 0x06, 0x83, 0x28, 0x01, 0x06, 0x01, 0x48}));
    // After the two leading numbers come pairs of id and value, so one number given for the whole
    // bus is repeated for each of the six motors.
    EXPECT_EQ(writes[1].params(), (Bytes{40, 1, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(sim->read_register(id, "Torque_Enable"), 0);
}

TEST_F(BusByName, WritesOneValuePerMotorLowByteFirst) {
    bus->write("Goal_Position", MotorValues{700, 1000, 1500, 2000, 2500, 4095});
    ASSERT_TRUE(sim->settle());
    const auto writes = host_frames(*sim, INST_SYNC_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    // Each motor takes three bytes: its id, then the value with the low byte first. 700 is 0x02BC
    // and goes out as 0xBC, 0x02; 4095 is 0x0FFF and goes out as 0xFF, 0x0F.
    EXPECT_EQ(writes[0].params(), (Bytes{42, 2, 1, 0xBC, 0x02, 2, 0xE8, 0x03, 3, 0xDC, 0x05, 4, 0xD0, 0x07, 5, 0xC4,
                                         0x09, 6, 0xFF, 0x0F}));
    EXPECT_EQ(sim->goals_written(1), (std::vector<int>{700}));
    EXPECT_EQ(sim->goals_written(6), (std::vector<int>{4095}));
}

TEST_F(BusByName, CalibratedPositionsRoundTripThroughDegrees) {
    bus->set_calibration(default_bus_calibration(kJoints));
    sim->move_by_hand(1, 1024);
    sim->move_by_hand(6, 3500);
    testing::internal::CaptureStderr();
    const auto degrees = bus->read("Present_Position");
    const std::string err = testing::internal::GetCapturedStderr();
    // One turn is 4096 steps, so 1024 reads as 90 degrees and the untouched 2048 as 180. The
    // gripper's 3500 would be about 307.6 degrees; shifted by a full turn it is -596 steps, or
    // -52.3828125 degrees.
    EXPECT_EQ(degrees, (MotorValues{90.0, 180.0, 180.0, 180.0, 180.0, -52.3828125}));
    EXPECT_NE(err.find("Auto-correct calibration of motor 'gripper' by shifting value by 1 full turns"),
              std::string::npos);
    // The read changes the stored calibration, so later calls use the shifted offset too.
    EXPECT_EQ(bus->calibration()->homing_offset.back(), -4096);

    // Goes back through the corrected offset: -52.3828125 degrees is -596 steps, and adding 4096
    // gives 3500 again.
    bus->write("Goal_Position", MotorValues{-52.3828125}, "gripper");
    bus->write("Goal_Position", 45.7, "shoulder_pan");  // one number is cut to 45 degrees
    ASSERT_TRUE(sim->settle());
    EXPECT_EQ(sim->goals_written(6), (std::vector<int>{3500}));
    // 45 degrees is 512 steps; uncut, 45.7 would have come to about 520.
    EXPECT_EQ(sim->goals_written(1), (std::vector<int>{512}));
}

TEST_F(BusByName, ReadStillOutOfRangeAfterCorrectionFails) {
    auto record = default_bus_calibration(kJoints);
    // Index 5 is the gripper, the last joint in the list.
    record.calib_mode[5] = "LINEAR";
    record.start_pos = std::vector<double>(6, 0.0);
    record.end_pos = std::vector<double>(6, 1000.0);
    bus->set_calibration(record);
    // 3000 lies outside 0 to 1000, and a full turn of 4096 steps either way gives 7096 or -1096,
    // which are outside as well.
    sim->move_by_hand(6, 3000);
    testing::internal::CaptureStderr();
    EXPECT_THROW(bus->read("Present_Position", "gripper"), JointOutOfRangeError);
    // Ends the capture; the text itself is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bus->read("Torque_Enable", "gripper"), (MotorValues{0}));  // the bus stays usable
}

TEST_F(BusByName, RefusesBadArgumentsBeforeSendingAnything) {
    // Both the names and the count are wrong here, so the LookupError shows that names are checked
    // before the number of values.
    EXPECT_THROW(bus->write("Torque_Enable", MotorValues{1, 1}, std::vector<std::string>{"a", "b", "c"}),
                 LookupError);
    const std::vector<std::string> three{"shoulder_pan", "shoulder_lift", "elbow_flex"};
    EXPECT_THROW(bus->write("Torque_Enable", MotorValues{1, 1}, three), ValueError);
    // A fraction inside a list is refused, while a single number is cut to a whole one.
    EXPECT_THROW(bus->write("Torque_Enable", MotorValues{0.5, 1, 1}, three), TypeError);
    EXPECT_THROW(bus->read("Present_Position", std::vector<std::string>{}), NotImplementedError);
    EXPECT_THROW(bus->read("Present_Position", "elbow"), LookupError);
    // Register names are case-sensitive.
    EXPECT_THROW(bus->read("present_position"), LookupError);
    ASSERT_TRUE(sim->settle());
    // The exceptions alone would not prove that nothing was sent; the empty record does.
    EXPECT_TRUE(host_frames(*sim, INST_SYNC_WRITE).empty());
    EXPECT_TRUE(host_frames(*sim, INST_SYNC_READ).empty());

    // The next correct write with the same key behaves as a first write.
    bus->write("Torque_Enable", MotorValues{1, 0, 1}, three);
    ASSERT_TRUE(sim->settle());
    const auto writes = host_frames(*sim, INST_SYNC_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].params(), (Bytes{40, 1, 1, 1, 2, 0, 3, 1}));
}

TEST_F(BusByName, ReadFailsAfterTwentySilentAttemptsAndTheBusStaysUsable) {
    // One silent servo is enough to fail the read for the whole group.
    sim->set_fault(3, sim::Fault::NoReply);
    const std::string message = error_of<ConnectionError>([&] { bus->read("Present_Position"); });
    EXPECT_EQ(message, "Read failed due to communication error on port " + sim->port_path() +
                           " for group_key Present_Position_shoulder_pan_shoulder_lift_elbow_flex_wrist_flex_"
                           "wrist_roll_gripper: [TxRxResult] No status packet in time");
    ASSERT_TRUE(sim->settle());
    // Each attempt sends its request again, so twenty frames mean twenty attempts.
    EXPECT_EQ(host_frames(*sim, INST_SYNC_READ).size(), 20u);
    sim->clear_faults();
    EXPECT_EQ(bus->read("Present_Position").size(), 6u);
}

TEST_F(BusByName, SurvivesGarbageAndRejectsBadChecksums) {
    sim->set_fault(2, sim::Fault::Garbage);
    EXPECT_EQ(bus->read("ID"), (MotorValues{1, 2, 3, 4, 5, 6}));
    sim->clear_faults();

    sim->set_fault(4, sim::Fault::BadChecksum);
    const std::string message = error_of<ConnectionError>([&] { bus->read("ID"); });
    EXPECT_TRUE(message.ends_with(": [TxRxResult] Corrupt status packet")) << message;
    sim->clear_faults();

    // The noise starts like a reply from id 1 carrying the value 7, but 01 03 00 07 would need the
    // checksum 0xF4 and not 0x42. The read must therefore still give 1 for that motor.
    sim->inject_noise({0xFF, 0xFF, 0x01, 0x03, 0x00, 0x07, 0x42, 0x13});
    EXPECT_EQ(bus->read("ID"), (MotorValues{1, 2, 3, 4, 5, 6}));
}

TEST_F(BusByName, StoresTimingLogsPerGroup) {
    bus->read("Present_Position");
    bus->write("Torque_Enable", 0, "gripper");
    const auto logs = bus->logs();
    const std::string key = "read_Present_Position_shoulder_pan_shoulder_lift_elbow_flex_wrist_flex_wrist_roll_gripper";
    ASSERT_TRUE(logs.contains("delta_timestamp_s_" + key));
    EXPECT_GE(std::get<double>(logs.at("delta_timestamp_s_" + key)), 0.0);
    ASSERT_TRUE(logs.contains("timestamp_utc_" + key));
    EXPECT_TRUE(std::holds_alternative<UtcTimestamp>(logs.at("timestamp_utc_write_Torque_Enable_gripper")));
    // Two groups were used, and each leaves a duration and a time stamp.
    EXPECT_EQ(logs.size(), 4u);
}

TEST_F(BusByName, TasksFromManyThreadsAreAllAnsweredInTheirOrder) {
    constexpr int kWrites = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it; the rest
        // may be shared by reference, as the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kWrites; ++k) {
                // Each thread drives one motor with its own range of values, 0 to 39, 100 to 139
                // and so on, so a goal that reached the wrong motor would be recognised.
                bus->write("Goal_Position", MotorValues{double(100 * t + k)}, kJoints[t]);
                // The id differs per thread, so an answer handed to the wrong caller would show.
                EXPECT_EQ(bus->read("ID", kJoints[t]), (MotorValues{double(t + 1)}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(sim->settle());
    for (int t = 0; t < 4; ++t) {
        std::vector<int> expected;
        for (int k = 0; k < kWrites; ++k) expected.push_back(100 * t + k);
        // Equality of the full sequence rules out lost, repeated and reordered writes. Order is
        // required per motor only, not between threads.
        EXPECT_EQ(sim->goals_written(t + 1), expected);
    }
}

TEST_F(BusByName, CalibrationHandOverIsSafeWhileReading) {
    std::atomic<bool> done{false};
    std::thread setter([&] {
        while (!done) bus->set_calibration(default_bus_calibration(kJoints));
    });
    for (int i = 0; i < 50; ++i) {
        const auto values = bus->read("Present_Position");
        ASSERT_EQ(values.size(), 6u);
        // 2048 is the raw value read before the first calibration arrives, and 180 the converted
        // one. Any other number would mean that a read saw a half-replaced calibration.
        for (double v : values) EXPECT_TRUE(v == 180.0 || v == 2048.0) << v;
    }
    // Must come before the join, as the setter loops until it sees the flag.
    done = true;
    setter.join();
}

}  // namespace
}  // namespace velkor
