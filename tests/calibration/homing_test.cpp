// Homing and zeroing over a scripted arm.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_file.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "fake_arm.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::LogLine;
using testing::ManagerWithFakeArm;
using ::testing::ElementsAre;

// Zeroing stores -p * pi / 180 for a joint at p degrees, so 90 becomes -1.5707963267948966 and 360
// becomes -6.283185307179586.
TEST(Zeroing, OffsetsAreTheNegatedPositionsInRadians) {
    ManagerWithFakeArm fixture;
    fixture.arm->positions = {90.0, 0.0, 45.0, 180.0, 270.0, 360.0};
    ASSERT_TRUE(fixture.manager.zero_joints());
    const Json offsets = fixture.manager.data()["joint_offsets"];
    EXPECT_EQ(offsets, Json({-1.5707963267948966, -0.0, -0.7853981633974483, -3.141592653589793,
                             -4.71238898038469, -6.283185307179586}));
    // Equality treats -0.0 and 0.0 as the same number, so the sign that negating a 0 degree
    // position leaves behind needs its own check.
    EXPECT_TRUE(std::signbit(offsets[1].get<double>()));
    // The sign has to reach the written text as well, where each offset stands on its own line
    // with four spaces before it.
    EXPECT_NE(format_calibration_json(fixture.manager.data()).find("\n    -0.0,\n"), std::string::npos);
    // ElementsAre pins the complete log and its order. The line about the missing attribute is a
    // warning only: the bus update after it still happens and the result stays true.
    EXPECT_THAT(fixture.lines,
                ElementsAre(LogLine{"Reading current joint positions...", "info"},
                            LogLine{"Current joint positions: ['90.00°', '0.00°', '45.00°', '180.00°', '270.00°', "
                                    "'360.00°']",
                                    "info"},
                            LogLine{"Calculated offsets (radians): ['-1.5708', '-0.0000', '-0.7854', '-3.1416', "
                                    "'-4.7124', '-6.2832']",
                                    "info"},
                            LogLine{"Warning: robot adapter does not have calibration_offsets attribute", "warning"},
                            LogLine{"FeetechMotorsBus calibration updated", "success"},
                            LogLine{"Joints zeroed successfully", "success"}));
    // Zeroing changes the stored offsets and commands no motion.
    EXPECT_TRUE(fixture.arm->moves.empty());
}

TEST(Zeroing, BusFailureIsAWarningAndDisconnectedArmIsRefused) {
    ManagerWithFakeArm fixture;
    // The text set here comes back after the colon of the warning. A bus that refuses the update
    // does not undo the zeroing, so the call still returns true.
    fixture.arm->bus_failure = "no record";
    ASSERT_TRUE(fixture.manager.zero_joints());
    EXPECT_THAT(fixture.lines, ::testing::Contains(LogLine{
                                   "Warning: Failed to update FeetechMotorsBus calibration: no record", "warning"}));

    // Dropping the lines of the first call lets the check below demand that the refusal is the
    // only thing logged.
    fixture.lines.clear();
    fixture.arm->is_connected = false;
    EXPECT_FALSE(fixture.manager.zero_joints());
    EXPECT_THAT(fixture.lines, ElementsAre(LogLine{"Cannot zero joints: robot not connected", "error"}));
}

TEST(Homing, PositionsThatCannotBeReadNowRefuseHomingAndZeroing) {
    ManagerWithFakeArm fixture;
    const Json offsets_before = fixture.manager.data()["joint_offsets"];
    // The joints stand away from home, so if homing went on after the failed read it would have
    // something to move, and the check for no moves would catch it.
    fixture.arm->positions = {90.0, 0.0, 45.0, 180.0, 270.0, 360.0};
    fixture.arm->positions_readable = false;
    EXPECT_FALSE(fixture.manager.home());
    EXPECT_FALSE(fixture.manager.zero_joints());
    EXPECT_TRUE(fixture.arm->moves.empty());
    EXPECT_EQ(fixture.manager.data()["joint_offsets"], offsets_before);
    // The last line belongs to zero_joints because it ran after home; both calls return false
    // rather than throw.
    EXPECT_EQ(fixture.lines.back(), (LogLine{"Cannot zero joints: the joint positions could not be read", "error"}));
}

// The band includes its limit: a distance of exactly 0.1 degrees counts as home. A move is
// recorded as a joint index and a change, home minus current, so -0.11 gives +0.11 and 30 gives
// -30.
TEST(Homing, DeadBandDecidesWhichJointsMove) {
    ManagerWithFakeArm fixture;
    // 0.1 away stays, 0.11 away moves, the rest are exactly home or moved by far.
    fixture.arm->positions = {0.0, 0.1, -0.11, 30.0, 0.05, 0.0};
    ASSERT_TRUE(fixture.manager.home());
    ASSERT_EQ(fixture.arm->moves.size(), 2u);
    EXPECT_EQ(fixture.arm->moves[0].first, 2);
    EXPECT_DOUBLE_EQ(fixture.arm->moves[0].second, 0.11);
    EXPECT_EQ(fixture.arm->moves[1], (std::pair<int, double>{3, -30.0}));
    // Messages round to one decimal while decisions use the full value: -0.11 is shown as -0.1,
    // and the resting 0.05 as 0.1.
    EXPECT_THAT(fixture.messages(),
                ElementsAre("Starting home movement...", "Target home position: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]",
                            "shoulder_pan already at home position (0.0°)",
                            "shoulder_lift already at home position (0.1°)",
                            "Moving elbow_flex from -0.1° to 0.0° (delta: 0.1°)",
                            "elbow_flex moved successfully, waiting for stabilization...",
                            "elbow_flex reached its home position",
                            "Moving wrist_flex from 30.0° to 0.0° (delta: -30.0°)",
                            "wrist_flex moved successfully, waiting for stabilization...",
                            "wrist_flex reached its home position", "wrist_roll already at home position (0.1°)", "gripper already at home position (0.0°)",
                            "Home movement completed successfully"));
    EXPECT_EQ(fixture.lines.back().level, "success");
    EXPECT_EQ(fixture.arm->state_reads, 8);  // one more for each moved joint's arrival
}

TEST(Homing, EachJointArrivesBeforeTheNextMovesAndZeroingSeesTheHomePose) {
    ManagerWithFakeArm fixture;
    fixture.arm->positions = {0.0, 0.0, 0.0, 30.0, 0.0, -40.0};
    // The fake arm needs five reads per travel, so homing has to keep polling. If it started joint
    // 5 without waiting for joint 3, the read count below would fall short of 16.
    fixture.arm->reads_to_arrive = 5;
    ASSERT_TRUE(fixture.manager.home());
    ASSERT_EQ(fixture.arm->moves, (std::vector<std::pair<int, double>>{{3, -30.0}, {5, 40.0}}));
    EXPECT_EQ(fixture.arm->state_reads, 6 + 5 + 5);  // one per joint, then five per travel
    ASSERT_TRUE(fixture.manager.zero_joints());
    // Offsets of zero are only possible if zeroing read the joints after both travels had ended; a
    // joint caught on its way would leave a non-zero offset.
    EXPECT_EQ(fixture.manager.data()["joint_offsets"], Json({-0.0, -0.0, -0.0, -0.0, -0.0, -0.0}));
}

TEST(Homing, AJointThatDoesNotArriveIsHeldWhereItStoppedAndHomingStops) {
    ManagerWithFakeArm fixture;
    // A short limit keeps the test quick. The message gives it in seconds with one decimal, so 60
    // ms appears as 0.1 s.
    fixture.manager.set_arrival_timeout(std::chrono::milliseconds(60));
    fixture.arm->positions = {0.0, 12.0, 0.0, 30.0, 0.0, 0.0};
    fixture.arm->stuck_joint = 1;
    const std::string expected =
        "shoulder_lift did not reach its home position 0.0° within 0.1 s: it stopped at 12.0°. Homing stopped; "
        "check that nothing blocks the joint.";
    try {
        // A joint that fails to arrive ends homing with an exception, unlike a refused move, which
        // only makes home return false after the remaining joints have been tried.
        fixture.manager.home();
        FAIL() << "homing passed over a joint that never arrived";
    } catch (const Error& failure) {
        EXPECT_EQ(failure.message(), expected);
    }
    // The hold is a zero change from where it stands; wrist_flex is never started.
    EXPECT_EQ(fixture.arm->moves, (std::vector<std::pair<int, double>>{{1, -12.0}, {1, 0.0}}));
    // The same text is both thrown and logged, so the log tells the whole story even if a caller
    // drops the exception.
    EXPECT_EQ(fixture.lines.back(), (LogLine{expected, "error"}));
}

TEST(Homing, RefusedMoveIsReportedAndTheOtherJointsStillGoHome) {
    ManagerWithFakeArm fixture;
    fixture.arm->positions = {10.0, 20.0, 0.0, 0.0, 0.0, 0.0};
    // Joint 0 refuses its command. It leaves no entry in moves, while joint 1 still gets its -20
    // degrees.
    fixture.arm->move_allowed = [](int joint) { return joint != 0; };
    EXPECT_FALSE(fixture.manager.home());
    EXPECT_EQ(fixture.arm->moves, (std::vector<std::pair<int, double>>{{1, -20.0}}));
    EXPECT_THAT(fixture.lines, ::testing::Contains(LogLine{"Failed to move shoulder_pan to home position", "error"}));
    EXPECT_EQ(fixture.lines.back(), (LogLine{"Home movement completed with errors", "warning"}));
}

TEST(Homing, HomePoseFromTheDataShortListsAndMissingPose) {
    testing::TempDir dir;
    ManagerWithFakeArm fixture;
    fixture.arm->bus_made = false;
    testing::write_text(dir.path / "short.json", R"({"home_pose": {"joints": [5, 0]}})");
    fixture.manager.load(dir.path / "short.json");
    ASSERT_TRUE(fixture.manager.home());
    // Joint 0 goes from 0 to 5 degrees. The joints beyond the end of the two-entry list cause
    // neither a move nor an error.
    EXPECT_EQ(fixture.arm->moves, (std::vector<std::pair<int, double>>{{0, 5.0}}));
    // The target is printed as the file wrote it, as 5 and not 5.0.
    EXPECT_EQ(fixture.lines[1].message, "Target home position: [5, 0]");

    testing::write_text(dir.path / "none.json", R"({"joint_offsets": []})");
    fixture.manager.load(dir.path / "none.json");
    fixture.lines.clear();
    // Without a home pose the lookup throws before the first message, so even the line announcing
    // the start is absent.
    EXPECT_THROW(fixture.manager.home(), LookupError);
    EXPECT_TRUE(fixture.lines.empty());

    // The data loaded still has no home pose, so getting false instead of an exception shows that
    // the connection is checked before the pose is looked up.
    fixture.arm->is_connected = false;
    EXPECT_FALSE(fixture.manager.home());
    EXPECT_THAT(fixture.lines, ElementsAre(LogLine{"Cannot move to home: robot not connected", "error"}));
}

}  // namespace
}  // namespace velkor
