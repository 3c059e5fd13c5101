// The transforms run on a bus that is not connected: they need only the motor map and the
// calibration record.
#include <gtest/gtest.h>

#include "velkor_tandrel/robot/motors/feetech.hpp"

namespace velkor {
namespace {

const std::vector<std::string> kJoints{"shoulder_pan", "shoulder_lift", "elbow_flex",
                                       "wrist_flex",   "wrist_roll",    "gripper"};

MotorMap arm_motors() {
    MotorMap motors;
    for (int i = 0; i < 6; ++i) motors.push_back({kJoints[i], {i + 1, "sts3215"}});
    return motors;
}

class CalibrationTransforms : public ::testing::Test {
protected:
    CalibrationTransforms() : bus("/dev/null", arm_motors()) { bus.set_calibration(default_bus_calibration(kJoints)); }

    float apply_one(std::int32_t steps, const std::string& name = "gripper") {
        return bus.apply_calibration({steps}, name).at(0);
    }
    std::int32_t revert_one(double degrees, const std::string& name = "gripper") {
        return bus.revert_calibration({degrees}, name).at(0);
    }

    FeetechMotorsBus bus;
};

TEST_F(CalibrationTransforms, StepsToDegreesWithTheDefaultRecord) {
    const std::pair<std::int32_t, float> cases[] = {{0, 0.0f}, {1024, 90.0f}, {2048, 180.0f}, {3072, 270.0f},
                                                    {-1, -0.087890625f}};
    for (const auto& [steps, degrees] : cases) EXPECT_EQ(apply_one(steps), degrees) << steps;
}

TEST_F(CalibrationTransforms, OutOfRangeFailsWithTheDegreeMessage) {
    try {
        apply_one(3073);
        FAIL();
    } catch (const JointOutOfRangeError& error) {
        EXPECT_TRUE(error.message().starts_with(
            "Wrong motor position range detected for gripper. Expected to be in nominal range of [-180, 180] degrees "
            "(a full rotation), with a maximum range of [-270, 270] degrees to account for joints that can rotate a "
            "bit more, but present value is 270.0879 degree. This might be due to a cable connection issue creating "
            "an artificial 360 degrees jump in motor values."))
            << error.message();
    }
}

TEST_F(CalibrationTransforms, AutoCorrectionShiftsByWholeTurnsAndWarns) {
    testing::internal::CaptureStderr();
    const auto degrees = bus.apply_calibration_autocorrect({3500}, "gripper");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(degrees, (std::vector<float>{-52.3828125f}));
    EXPECT_NE(err.find("Auto-correct calibration of motor 'gripper' by shifting value by 1 full turns, from "
                       "'-270 < 307.6171875 < 270 degrees' to '-270 < -52.3828125 < 270 degrees'.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(bus.calibration()->homing_offset, (std::vector<std::int64_t>{0, 0, 0, 0, 0, -4096}));
    // The shift holds for later writes: the same angle goes back to the same steps.
    EXPECT_EQ(revert_one(-52.3828125), 3500);
    EXPECT_EQ(apply_one(4095), -0.087890625f);
}

TEST_F(CalibrationTransforms, AutoCorrectionOfAllMotorsLeavesAJointAtExactly270Degrees) {
    testing::internal::CaptureStderr();
    const auto degrees = bus.apply_calibration_autocorrect({0, 1024, 3072, 3073, 3500, 4095});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(degrees, (std::vector<float>{0.0f, 90.0f, 270.0f, -89.912109375f, -52.3828125f, -0.087890625f}));
    EXPECT_EQ(err.find("motor 'elbow_flex'"), std::string::npos) << err;
    EXPECT_EQ(bus.calibration()->homing_offset, (std::vector<std::int64_t>{0, 0, 0, -4096, -4096, -4096}));
}

TEST_F(CalibrationTransforms, AutoCorrectionOfTheTopStep) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(bus.apply_calibration_autocorrect({4095}, "wrist_roll"), (std::vector<float>{-0.087890625f}));
    testing::internal::GetCapturedStderr();
}

TEST_F(CalibrationTransforms, DegreesToStepsRoundsHalfToEven) {
    const std::pair<double, std::int32_t> cases[] = {
        {90.0, 1024}, {45.7, 520}, {0.0439453125, 0}, {0.1318359375, 2}, {-90.0, -1024}, {270.0, 3072}};
    for (const auto& [degrees, steps] : cases) EXPECT_EQ(revert_one(degrees), steps) << degrees;
}

TEST_F(CalibrationTransforms, InvertedDriveMode) {
    auto record = default_bus_calibration(kJoints);
    record.drive_mode[5] = 1;
    bus.set_calibration(record);
    EXPECT_EQ(apply_one(1024), -90.0f);
    EXPECT_EQ(revert_one(-90.0), 1024);
    EXPECT_EQ(apply_one(1024, "wrist_roll"), 90.0f);
}

TEST_F(CalibrationTransforms, LinearEntries) {
    auto record = default_bus_calibration(kJoints);
    record.calib_mode[5] = "LINEAR";
    record.start_pos = std::vector<double>(6, 1000.0);
    record.end_pos = std::vector<double>(6, 3000.0);
    bus.set_calibration(record);
    EXPECT_EQ(apply_one(2000), 50.0f);
    EXPECT_EQ(revert_one(25.0), 1500);
    testing::internal::CaptureStderr();
    EXPECT_THROW(bus.apply_calibration_autocorrect({3500}, "gripper"), JointOutOfRangeError);
    testing::internal::GetCapturedStderr();
}

TEST_F(CalibrationTransforms, RecordProblemsFailWithTheirKinds) {
    auto record = default_bus_calibration({"gripper"});
    record.calib_mode[0] = "degree";
    bus.set_calibration(record);
    EXPECT_THROW(apply_one(0), LookupError);
    EXPECT_THROW(apply_one(0, "wrist_roll"), ValueError);  // not in the record
    EXPECT_THROW(bus.revert_calibration({1.0}, "wrist_roll"), ValueError);

    Json mismatched = default_bus_calibration(kJoints).to_json();
    mismatched["drive_mode"] = Json::array({0, 0});
    EXPECT_THROW(bus.set_calibration(mismatched), ValueError);
    EXPECT_THROW(bus.set_calibration(Json{{"motor_names", {"gripper"}}}), ValueError);
}

TEST_F(CalibrationTransforms, JsonRecordRoundTripsInKeyOrder) {
    const Json record = default_bus_calibration({"gripper"}).to_json();
    EXPECT_EQ(record.dump(),
              R"({"motor_names":["gripper"],"calib_mode":["DEGREE"],"drive_mode":[0],"homing_offset":[0]})");
    bus.set_calibration(record);
    EXPECT_EQ(bus.calibration()->to_json(), record);
}

TEST(PositionUnwrapping, CarriesWholeTurnsAcrossTheEnds) {
    struct Case {
        std::int32_t previous, reading, expected;
    };
    const Case cases[] = {{4090, 5, 4101}, {5, 4090, -6}, {3000, 1000, 1000}, {0, 2048, 2048}, {2048, 0, 0}};
    for (const auto& c : cases) {
        FeetechMotorsBus bus("/dev/null", arm_motors());
        EXPECT_EQ(bus.avoid_rotation_reset({c.previous}, "gripper", "Present_Position")[0], c.previous);
        EXPECT_EQ(bus.avoid_rotation_reset({c.reading}, "gripper", "Present_Position")[0], c.expected)
            << c.previous << " -> " << c.reading;
    }
}

// A gap in the readings (a servo that did not answer for a while) is no seam crossing when
// the servo could have made the direct move within its turn in the time that passed; with
// readings close together a jump of more than half a turn is a crossing as ever.
TEST(PositionUnwrapping, AfterAGapAMoveTheServoCouldMakeWithinItsTurnIsNoCrossing) {
    using namespace std::chrono_literals;
    struct Case {
        std::int32_t previous, reading;
        std::chrono::milliseconds gap;
        std::int32_t expected;
    };
    const Case cases[] = {
        {114, 2958, 1500ms, 2958},   // a long move made while unread: same turn
        {114, 2958, 50ms, -1138},    // the same jump between two readings: across the seam
        {4000, 100, 50ms, 4196},     // turned by hand across the seam
        {4000, 100, 400ms, 4196},    // 3900 steps is more than the servo turns in 0.4 s
        {4000, 100, 2000ms, 100},    // ...but not in 2 s: it drove there within its turn
        {4196, 3000, 1500ms, 7096},  // a shaft in the next turn stays in it
        {4196, 3000, 50ms, 3000},    // as ever between readings close together
        {100, 200, 5000ms, 200},     // a small move is a small move whatever the gap
    };
    for (const auto& c : cases) {
        FeetechMotorsBus bus("/dev/null", arm_motors());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(bus.avoid_rotation_reset({c.previous}, "gripper", "Present_Position", start)[0], c.previous);
        EXPECT_EQ(bus.avoid_rotation_reset({c.reading}, "gripper", "Present_Position", start + c.gap)[0], c.expected)
            << c.previous << " -> " << c.reading << " after " << c.gap.count() << " ms";
    }
}

TEST(PositionUnwrapping, TurnsAddUpAndTracksAreKeptPerRegister) {
    FeetechMotorsBus bus("/dev/null", arm_motors());
    const std::vector<std::int32_t> first{4000, 100, 2048, 2048, 2048, 2048};
    EXPECT_EQ(bus.avoid_rotation_reset(first, {}, "Present_Position"), first);
    EXPECT_EQ(bus.avoid_rotation_reset({10}, "shoulder_pan", "Present_Position")[0], 4106);
    EXPECT_EQ(bus.avoid_rotation_reset({100}, "shoulder_pan", "Present_Position")[0], 4196);
    EXPECT_EQ(bus.avoid_rotation_reset({4000}, "shoulder_lift", "Present_Position")[0], -96);
    EXPECT_EQ(bus.avoid_rotation_reset({10}, "shoulder_pan", "Goal_Position")[0], 10);  // its own track
    bus.set_calibration(default_bus_calibration(kJoints));  // does not reset the tracker
    EXPECT_EQ(*bus.track_positions().at("Present_Position")[0], 4196);
    EXPECT_FALSE(bus.track_positions().at("Goal_Position")[1].has_value());
}

}  // namespace
}  // namespace velkor
