#include "velkor_tandrel/robot/teleop/cycle_stats.hpp"
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <gtest/gtest.h>

namespace velkor::teleop {
namespace {

using Json = nlohmann::ordered_json;

// Calibration data as the wizard writes it; only the first two joints recorded.
Json data_with_ranges(Json min, Json max) {
    return Json{{"joint_ranges", {{"min", std::move(min)}, {"max", std::move(max)}, {"middle", Json::array()}}}};
}

TEST(ArmCalibration, RecordedJointsGetRangesAndLimitsOthersStayOpen) {
    const auto calibration =
        ArmCalibration::from_data(data_with_ranges({90.0, 250.0, -180, -180, -180, -180}, {270.0, 110.0, 180, 180, 180, 180}));
    EXPECT_EQ(calibration.limits[0], (std::array{90.0, 270.0}));
    EXPECT_EQ(calibration.limits[1], (std::array{110.0, 250.0}));
    ASSERT_TRUE(calibration.ranges[1]);
    EXPECT_EQ(*calibration.ranges[1], (std::array{250.0, 110.0}));  // as recorded: a mirrored joint
    EXPECT_FALSE(calibration.ranges[2]);
    EXPECT_EQ(calibration.limits[2], (std::array{-180.0, 180.0}));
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
    const auto leader = ArmCalibration::from_data(data_with_ranges({100.0}, {200.0}));
    const auto follower = ArmCalibration::from_data(data_with_ranges({150.0, 120.0}, {350.0, 240.0}));
    const JointMapping mapping(leader, follower);
    const auto& c = GetParam();
    Degrees pose{150.0, 180.0, 180.0, 180.0, 180.0, 180.0};
    const int joint = c.what[0] - '0';
    pose[static_cast<std::size_t>(joint)] = c.leader;
    EXPECT_DOUBLE_EQ(mapping.follower_goals(pose)[static_cast<std::size_t>(joint)], c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mapping,
    testing::Values(MappingCase{"0 range onto range, middle", 150.0, 250.0},
                    MappingCase{"0 range onto range, low end", 100.0, 150.0},
                    MappingCase{"0 past the leader's range, held at the follower's limit", 230.0, 350.0},
                    MappingCase{"1 follower-only range keeps the angle", 200.0, 200.0},
                    MappingCase{"1 below the follower's limit, held there", 90.0, 120.0},
                    MappingCase{"2 uncalibrated, angle kept", 170.0, 170.0},
                    MappingCase{"2 uncalibrated, held at 180", 263.0, 180.0}));

TEST(Steps, DegreesAndStepsMeetAndGoalsStayInsideOneTurn) {
    EXPECT_DOUBLE_EQ(degrees_of(std::int64_t{2048}), 180.0);
    EXPECT_EQ(steps_of(180.0), 2048);
    EXPECT_EQ(steps_of(degrees_of(std::int64_t{1000})), 1000);
    EXPECT_EQ(steps_of(-5.0), 0);
    EXPECT_EQ(steps_of(400.0), 4095);
}

TEST(Blend, RampsFromStartToTargetAndStopsThere) {
    const Degrees from{0, 0, 0, 0, 0, 100};
    const Degrees to{10, 20, 30, 40, 50, 0};
    EXPECT_EQ(blend(from, to, 0.0), from);
    EXPECT_DOUBLE_EQ(blend(from, to, 0.5)[1], 10.0);
    EXPECT_DOUBLE_EQ(blend(from, to, 0.5)[5], 50.0);
    EXPECT_EQ(blend(from, to, 3.0), to);
}

TEST(CycleStats, RateAndJitterOverTheWindow) {
    CycleStats stats(0.010, 100);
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
    EXPECT_NEAR(stats.figures().jitter_p99_ms, 20.0, 1e-9);
}

}  // namespace
}  // namespace velkor::teleop
