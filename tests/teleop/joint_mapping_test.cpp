/*
 * Checks how recorded arm calibrations turn a leader's pose into goals for a follower. JSON goes
 * through ArmCalibration::from_data, which yields an optional range and limits per joint; two such
 * calibrations make a JointMapping, and its follower_goals are compared in degrees or, through
 * steps_of and unwrapped_steps, in servo steps. The parameterised suites take their inputs from
 * case tables. Two smaller tests cover blend, the ramp between two poses, and the timing figures
 * of CycleStats.
 */
#include "velkor_tandrel/robot/teleop/cycle_stats.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"
#include "velkor_tandrel/robot/teleop/servo_turns.hpp"

#include <gtest/gtest.h>
#include "tests/support/case_names.hpp"

namespace velkor::teleop {
namespace {

using Json = nlohmann::ordered_json;

// Calibration data as the wizard writes it; only the first two joints recorded.
Json data_with_ranges(Json min, Json max) {
    // No scale key is written here, so from_data reads the numbers as those of an older file and
    // may lift them by a turn; data_on_scale below adds the key.
    return Json{{"joint_ranges", {{"min", std::move(min)}, {"max", std::move(max)}, {"middle", Json::array()}}}};
}

TEST(ArmCalibration, RecordedJointsGetRangesAndLimitsOthersStayOpen) {
    // Joints 2 to 5 hold -180..180, a whole turn, which counts as not recorded: they get no range,
    // only open limits.
    const auto calibration =
        ArmCalibration::from_data(data_with_ranges({90.0, 250.0, -180, -180, -180, -180}, {270.0, 110.0, 180, 180, 180, 180}));
    EXPECT_EQ(calibration.limits[0], (std::array{90.0, 270.0}));
    // Limits are the range's ends in ascending order, 250 and 110 giving 110..250, while the range
    // itself keeps the direction in which the joint was recorded.
    EXPECT_EQ(calibration.limits[1], (std::array{110.0, 250.0}));
    ASSERT_TRUE(calibration.ranges[1]);
    EXPECT_EQ(*calibration.ranges[1], (std::array{250.0, 110.0}));  // as recorded: a mirrored joint
    EXPECT_FALSE(calibration.ranges[2]);
    EXPECT_EQ(calibration.limits[2], (std::array{-180.0, 180.0}));
    // Data without joint_ranges, and data that is no object at all, give an uncalibrated arm
    // instead of an exception.
    EXPECT_FALSE(ArmCalibration::from_data(Json{{"joint_offsets", Json::array()}}).ranges[0]);
    EXPECT_FALSE(ArmCalibration::from_data(Json("not an object")).ranges[0]);
}

struct MappingCase {
    const char* what;
    double leader;
    double expected;
};

class Mapping : public testing::TestWithParam<MappingCase> {};

// Joint 0: both arms recorded (leader 100..200 onto follower 150..350). Joint 1: only the
// follower recorded (its limits 120..240 hold, the angle is kept). Joint 2: neither.
TEST_P(Mapping, LeaderPoseBecomesFollowerGoalsInsideItsLimits) {
    // A list may be shorter than the arm: a joint past its end has no range, which is how joint 1
    // is left out for the leader.
    const auto leader = ArmCalibration::from_data(data_with_ranges({100.0}, {200.0}));
    const auto follower = ArmCalibration::from_data(data_with_ranges({150.0, 120.0}, {350.0, 240.0}));
    const JointMapping mapping(leader, follower);
    const auto& c = GetParam();
    Degrees pose{150.0, 180.0, 180.0, 180.0, 180.0, 180.0};
    // The label's first character is the joint's index, so a new case must begin with a digit from
    // 0 to 5.
    const int joint = c.what[0] - '0';
    pose[static_cast<std::size_t>(joint)] = c.leader;
    EXPECT_DOUBLE_EQ(mapping.follower_goals(pose)[static_cast<std::size_t>(joint)], c.expected) << c.what;
}

// Range onto range is linear: 150 is halfway through 100..200, so the goal is 150 + 0.5 × 200 =
// 250. A leader at 230 would give 410, which is held at 350. For joint 2, 263 lies outside
// -180..180, but 263 - 360 = -97 is the same shaft position inside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mapping,
    testing::Values(MappingCase{"0 range onto range, middle", 150.0, 250.0},
                    MappingCase{"0 range onto range, low end", 100.0, 150.0},
                    MappingCase{"0 past the leader's range, held at the follower's limit", 230.0, 350.0},
                    MappingCase{"1 follower-only range keeps the angle", 200.0, 200.0},
                    MappingCase{"1 below the follower's limit, held there", 90.0, 120.0},
                    MappingCase{"2 uncalibrated, angle kept", 170.0, 170.0},
                    MappingCase{"2 uncalibrated, the same servo position in the turn of its limits", 263.0, -97.0}),
    velkor::testing_support::NamedByWhat());

// Data on the files' scale, every joint recorded over [min, max] as given.
Json data_on_scale(const std::array<double, 2>& range) {
    Json data = data_with_ranges(Json::array(), Json::array());
    // Naming the scale makes from_data take the numbers as they stand, so a range across the seam
    // can be given with its upper end past 360.
    data["joint_ranges"]["scale"] = "servo_degrees";
    for (int i = 0; i < JOINTS; ++i) {
        data["joint_ranges"]["min"].push_back(range[0]);
        data["joint_ranges"]["max"].push_back(range[1]);
    }
    return data;
}

struct StepRangeCase {
    const char* what;
    std::array<double, 2> leader;    // as the file holds it
    std::array<double, 2> follower;  // as the file holds it
    std::int64_t leader_step;        // the leader's servo
    std::int64_t follower_step;      // the goal's step
};

class StepForStep : public testing::TestWithParam<StepRangeCase> {};

// Steps 100..4000 are 8.79..351.56°, 2000..3400 are 175.78..298.83°; 3900 across the seam to
// 300 (4396) is 342.77..386.37°.
TEST_P(StepForStep, LeaderStepBecomesFollowerStep) {
    const auto& c = GetParam();
    const JointMapping mapping(ArmCalibration::from_data(data_on_scale(c.leader)),
                               ArmCalibration::from_data(data_on_scale(c.follower)));
    Degrees pose{};
    // The leader reports steps within one turn, so for a range across the seam this angle can lie
    // a full turn below the range; the mapping has to find the right turn itself.
    pose.fill(degrees_of(c.leader_step));
    // The goal stays in the turn of the follower's range; its servo step is that modulo a turn.
    for (const auto step : unwrapped_steps(mapping.follower_goals(pose))) EXPECT_EQ((step % 4096 + 4096) % 4096, c.follower_step) << c.what;
}

// One step is 360 / 4096 = 0.087890625°. In the case with only the leader across the seam, step
// 100 counts as 4196, which is 296 / 496 of the way through 3900..4396; on 100..4000 that is 100 +
// 0.5968 × 3900, about 2427. Mirrored, step 1000 lies 900 above the leader's low end and so 900
// below 4000, at 3100.
INSTANTIATE_TEST_SUITE_P(
    Ranges, StepForStep,
    testing::Values(
        StepRangeCase{"identical ranges past 270, middle", {8.7890625, 351.5625}, {8.7890625, 351.5625}, 2048, 2048},
        StepRangeCase{"identical ranges past 270, top", {8.7890625, 351.5625}, {8.7890625, 351.5625}, 3990, 3990},
        StepRangeCase{"identical ranges past 270, past the top", {8.7890625, 351.5625}, {8.7890625, 351.5625},
                      4090, 4000},
        StepRangeCase{"identical gripper ranges past 270", {175.78125, 298.828125}, {175.78125, 298.828125}, 2700,
                      2700},
        StepRangeCase{"identical ranges across the seam, before it", {342.7734375, 386.3671875},
                      {342.7734375, 386.3671875}, 4000, 4000},
        StepRangeCase{"identical ranges across the seam, after it", {342.7734375, 386.3671875},
                      {342.7734375, 386.3671875}, 200, 200},
        StepRangeCase{"leader across the seam onto a follower that is not", {342.7734375, 386.3671875},
                      {8.7890625, 351.5625}, 100, 2427},
        StepRangeCase{"mirrored follower", {8.7890625, 351.5625}, {351.5625, 8.7890625}, 1000, 3100}),
    velkor::testing_support::NamedByWhat());

TEST(ArmCalibration, FilesFromBeforeTheScaleWasNamedReadOnIt) {
    // The leader's file held plain degrees; the follower's the bus's readings, a turn lower
    // past 270°. Both arms over steps 100..4000 and 2000..3400.
    const Json leader = data_with_ranges({8.7890625, 175.78125}, {351.5625, 298.828125});
    // The upper ends are a turn low: -8.4375 + 360 = 351.5625 and -61.171875 + 360 = 298.828125,
    // the leader's own values.
    const Json follower = data_with_ranges({8.7890625, 175.78125}, {-8.4375, -61.171875});
    const auto leader_cal = ArmCalibration::from_data(leader);
    const auto follower_cal = ArmCalibration::from_data(follower);
    // Equal ranges matter here: were the follower's left as stored, they would look mirrored and
    // the joints would run backwards.
    EXPECT_EQ(follower_cal.ranges[0], leader_cal.ranges[0]);
    EXPECT_EQ(follower_cal.ranges[1], leader_cal.ranges[1]);
    EXPECT_EQ(follower_cal.limits[1], (std::array{175.78125, 298.828125}));
    const JointMapping mapping(leader_cal, follower_cal);
    const Degrees pose{degrees_of(std::int64_t{2048}), degrees_of(std::int64_t{2700}), 90.0, 90.0, 90.0, 90.0};
    const Steps steps = steps_of(mapping.follower_goals(pose));
    EXPECT_EQ(steps[0], 2048);
    EXPECT_EQ(steps[1], 2700);
}

// An empty range means that the joint must come out as not recorded.
struct BeforeCase {
    const char* what;
    std::array<double, 2> stored;                 // [min, max] as a file without a scale holds it
    std::optional<std::array<double, 2>> range;   // as read
};

class FileFromBefore : public testing::TestWithParam<BeforeCase> {};

TEST_P(FileFromBefore, RangeIsReadOnTheServosTurn) {
    const auto& c = GetParam();
    const auto calibration = ArmCalibration::from_data(data_with_ranges({c.stored[0]}, {c.stored[1]}));
    EXPECT_EQ(calibration.ranges[0], c.range) << c.what;
}

// Ends in order move together, -20..20 becoming 340..380. With 8.79 and -8.44 only the negative
// end is lifted, to 351.56. Being out of order is not enough by itself: 250 and 110 in the first
// test are both on the turn already and stay a mirrored range. -90..270 spans 360 and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileFromBefore,
    testing::Values(BeforeCase{"on the turn already", {100.0, 200.0}, std::array{100.0, 200.0}},
                    BeforeCase{"ends in order across the seam stay one range", {-20.0, 20.0}, std::array{340.0, 380.0}},
                    BeforeCase{"ends out of order, one read a turn lower", {8.7890625, -8.4375},
                               std::array{8.7890625, 351.5625}},
                    BeforeCase{"a full turn is no range", {-90.0, 270.0}, std::nullopt}),
    velkor::testing_support::NamedByWhat());

TEST(Steps, DegreesAndStepsMeetAndGoalsStayInsideOneTurn) {
    EXPECT_DOUBLE_EQ(degrees_of(std::int64_t{2048}), 180.0);
    EXPECT_EQ(steps_of(180.0), 2048);
    EXPECT_EQ(steps_of(degrees_of(std::int64_t{1000})), 1000);
    // steps_of holds an angle at the ends of the turn instead of wrapping it: 400° gives 4095, not
    // the 455 of 40°. unwrapped_steps is the one that keeps other turns.
    EXPECT_EQ(steps_of(-5.0), 0);
    EXPECT_EQ(steps_of(400.0), 4095);
}

TEST(Blend, RampsFromStartToTargetAndStopsThere) {
    const Degrees from{0, 0, 0, 0, 0, 100};
    const Degrees to{10, 20, 30, 40, 50, 0};
    // Both ends are compared exactly, and a fraction past 1 counts as 1, so a late caller cannot
    // overshoot the target.
    EXPECT_EQ(blend(from, to, 0.0), from);
    EXPECT_DOUBLE_EQ(blend(from, to, 0.5)[1], 10.0);
    EXPECT_DOUBLE_EQ(blend(from, to, 0.5)[5], 50.0);
    EXPECT_EQ(blend(from, to, 3.0), to);
}

TEST(CycleStats, RateAndJitterOverTheWindow) {
    CycleStats stats(0.010, 100);
    // The first cycle has a work time but no period before it, hence 101 cycles below but only 100
    // periods in the rate, 100 / 1.02 s.
    stats.add_first(0.001);
    for (int i = 0; i < 99; ++i) stats.add(0.010, 0.001);
    stats.add(0.030, 0.004);  // one late cycle
    const auto figures = stats.figures();
    EXPECT_EQ(figures.cycles, 101u);
    EXPECT_NEAR(figures.rate_hz, 100.0 / (99 * 0.010 + 0.030), 1e-9);
    EXPECT_NEAR(figures.jitter_p50_ms, 0.0, 1e-9);
    EXPECT_NEAR(figures.jitter_p99_ms, 0.0, 1e-9);  // one late cycle in 100 is the 1 % the p99 leaves out
    EXPECT_NEAR(figures.period_p50_ms, 10.0, 1e-9);
    EXPECT_NEAR(figures.work_p99_ms, 1.0, 1e-9);
    stats.add(0.030, 0.004);  // two in 100 are not
    // Jitter is the distance from the 10 ms target, 20 ms for a 30 ms cycle. The 99th of 100
    // sorted values is still on time with one late cycle and late with two.
    EXPECT_NEAR(stats.figures().jitter_p99_ms, 20.0, 1e-9);
}

}  // namespace
}  // namespace velkor::teleop
