// The calibration wizard and range recording over a scripted arm: steps, recording rules,
// messages and the file the wizard writes.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/config/config.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"
#include "velkor_tandrel/robot/calibration/calibration_messages.hpp"

#include "fake_arm.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "tests/support/case_names.hpp"

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeArm;
using testing::LogLine;
using testing::ManagerWithFakeArm;
using testing::read_text;
using testing::TempDir;
using ::testing::Contains;

// Null marks a joint without a value. The recorded and the tracked arrays are both compared with
// this whole, so one stray entry for another joint fails the test too.
const Json kSixNulls = Json::parse("[null,null,null,null,null,null]");

// Degrees of the servo's turn for a step: what the wizard records a position as.
constexpr double deg(int steps) { return steps * 360.0 / 4096; }

// Base of the wizard tests: a manager over a scripted arm, writing into a temporary directory. The
// wizard's step counter reads 0 when idle, 2 while measuring and 3 once the save summary has been
// shown; the joint index runs from 0 to 6, where 6 means past the last joint.
class WizardTest : public ::testing::Test {
protected:
    // Runs after the members are built, so the manager already exists when the directory is
    // installed. The file turns up there only if the manager looks the setting up later, not in
    // its constructor.
    void SetUp() override {
        Config settings;
        settings.calibration_dir = dir.path / "calibration";
        install_config(settings);
    }
    // Takes the wizard out of idle; until then the recording calls return false.
    void start() { ASSERT_EQ(manager.calibrate_step().first, "in_progress"); }
    // Only places the fake joint. The manager learns of it at its next read of the arm, through a
    // record call or update_realtime_positions.
    void at(int joint, double degrees) { arm.positions[joint] = degrees; }

    TempDir dir;
    // Must stay declared before the two references below, which bind to its members in declaration
    // order.
    ManagerWithFakeArm fixture;
    CalibrationManager& manager = fixture.manager;
    FakeArm& arm = *fixture.arm;
};

TEST_F(WizardTest, MeasuringStepSwitchesTorqueOffAndRepeatsInstructionsForTheCurrentJoint) {
    const auto [status, message] = manager.calibrate_step();
    EXPECT_EQ(status, "in_progress");
    // The counter stands at 2 while the text says "Step 1/2": the number shown to the user is not
    // the counter's value.
    EXPECT_EQ(message, measuring_message("shoulder_pan", 1, 2));
    EXPECT_EQ(arm.torque_calls, std::vector<std::string>{"off"});
    EXPECT_EQ(fixture.lines.front(), (LogLine{"Torque disabled. You can now move the robot manually.", "info"}));
    EXPECT_EQ(manager.current_step(), 2);

    ASSERT_TRUE(manager.next_joint());
    ASSERT_TRUE(manager.next_joint());
    // The joint index is now 2, and the message counts joints from one, hence 3. Calling
    // calibrate_step before all the joints are done repeats the instructions and leaves the step
    // alone.
    EXPECT_EQ(manager.calibrate_step(), (std::pair<std::string, std::string>{
                                            "in_progress", measuring_message("elbow_flex", 3, 2)}));
    EXPECT_EQ(manager.current_step(), 2);
}

// The text is spelled out once here, line breaks included, so that the other tests can compare
// with measuring_message itself.
TEST_F(WizardTest, MeasuringMessageReadsExactly) {
    EXPECT_EQ(measuring_message("elbow_flex", 3, 2),
              "Step 1/2: 조인트 범위 측정\n\n"
              "📋 현재 측정 중: elbow_flex (조인트 3/6)\n\n"
              "📋 작업 내용:\n"
              "• elbow_flex를 최소 위치로 이동하세요\n"
              "• 최소 위치에 도달하면 'Record Min' 버튼을 클릭하세요\n"
              "• 그 다음 최대 위치로 이동하고 'Record Max' 버튼을 클릭하세요\n\n"
              "💡 팁:\n"
              "• 각 조인트를 천천히 움직이며 전체 범위를 확인하세요\n"
              "• 최소/최대 위치를 정확히 기록하는 것이 중요합니다");
}

// Traces joint 0 through maximum 90, minimum 45, minimum 22.5 and maximum 135. Each press replaces
// the earlier value of the same end, and only a maximum that finds a minimum moves the wizard on,
// so the result is 22.5 to 135.
TEST_F(WizardTest, RecordingRulesForButtons) {
    EXPECT_FALSE(manager.record_joint_min());  // idle
    // The refusal comes before the arm is asked for its position.
    EXPECT_EQ(arm.state_reads, 0);
    start();
    at(0, 90.0);
    ASSERT_TRUE(manager.record_joint_max());  // maximum first: stays on the joint
    at(0, 45.0);
    ASSERT_TRUE(manager.record_joint_min());
    at(0, 22.5);
    ASSERT_TRUE(manager.record_joint_min());  // the second minimum wins
    EXPECT_EQ(manager.get_current_joint_index(), 0);
    at(0, 135.0);
    ASSERT_TRUE(manager.record_joint_max());  // now with a minimum: moves on
    EXPECT_EQ(manager.get_current_joint_index(), 1);
    const Json status = manager.get_calibration_status();
    EXPECT_EQ(status["recorded_min"][0], 22.5);
    EXPECT_EQ(status["recorded_max"][0], 135.0);
    EXPECT_THAT(fixture.lines, Contains(LogLine{"shoulder_pan minimum position recorded: 22.50° (current position)", "info"}));
    EXPECT_THAT(fixture.lines, Contains(LogLine{"shoulder_pan maximum position recorded: 135.00° (current position)", "info"}));

    // The index is 1 after the recorded joint, so five more steps bring it to 6.
    for (int i = 1; i < 6; ++i) ASSERT_TRUE(manager.next_joint());
    EXPECT_EQ(manager.get_current_joint_index(), 6);
    // Past the last joint there is nothing to record into: each call must return false without
    // another read of the arm and without an exception.
    const int reads = arm.state_reads;
    EXPECT_FALSE(manager.record_joint_min());
    EXPECT_FALSE(manager.record_joint_max());
    EXPECT_FALSE(manager.auto_record_current_joint());
    EXPECT_FALSE(manager.next_joint());
    EXPECT_EQ(arm.state_reads, reads);
}

TEST_F(WizardTest, TrackingFollowsEverySampleOfEveryJoint) {
    const Json idle = manager.update_realtime_positions();
    // Compared as text, which also fixes the order of the keys. The idle answer has no
    // recorded_min or recorded_max, unlike the sample taken in the measuring step below.
    EXPECT_EQ(idle.dump(), R"({"current_joint_index":0,"positions":[0.0,0.0,0.0,0.0,0.0,0.0],)"
                           R"("min_positions":[null,null,null,null,null,null],)"
                           R"("max_positions":[null,null,null,null,null,null]})");
    EXPECT_EQ(arm.state_reads, 0);

    start();
    at(0, 180.0);
    at(3, 270.0);
    manager.update_realtime_positions();
    at(0, 22.5);
    at(3, 315.0);
    const Json sample = manager.update_realtime_positions();
    EXPECT_EQ(sample["positions"], Json({22.5, 0.0, 0.0, 315.0, 0.0, 0.0}));
    // Joints 0 and 3 moved together and both were followed, though only joint 0 is current: 180
    // then 22.5 gives 22.5 to 180, and 270 then 315 gives 270 to 315. The joints left alone have
    // 0.0 at both ends.
    EXPECT_EQ(sample["min_positions"], Json({22.5, 0.0, 0.0, 270.0, 0.0, 0.0}));
    EXPECT_EQ(sample["max_positions"], Json({180.0, 0.0, 0.0, 315.0, 0.0, 0.0}));
    // Tracking alone records nothing; a button or auto-record has to commit the values.
    EXPECT_EQ(sample["recorded_min"], kSixNulls);
    EXPECT_EQ(sample["recorded_max"], kSixNulls);

    // Auto-record takes the tracked extremes over earlier button recordings, clears them
    // for the joint it leaves, and keeps those of the other joints.
    ASSERT_TRUE(manager.record_joint_min());
    ASSERT_TRUE(manager.auto_record_current_joint());
    const Json status = manager.get_calibration_status();
    EXPECT_EQ(status["recorded_min"][0], 22.5);
    EXPECT_EQ(status["recorded_max"][0], 180.0);
    EXPECT_EQ(status["realtime_min"][0], nullptr);
    // Joint 3 was moved before its turn, and its extremes must survive until the wizard gets
    // there.
    EXPECT_EQ(status["realtime_min"][3], 270.0);
    EXPECT_EQ(status["current_joint_index"], 1);
    EXPECT_EQ(fixture.lines.back(), (LogLine{"shoulder_pan auto-recorded: 22.50° ~ 180.00°", "info"}));
}

TEST_F(WizardTest, AutoRecordNeedsAJointThatMoved) {
    start();
    at(0, 45.0);
    ASSERT_TRUE(manager.record_joint_min());
    EXPECT_THROW(manager.auto_record_current_joint(), ValueError);  // one position is no range
    EXPECT_EQ(manager.get_current_joint_index(), 0);
    // The refused auto-record leaves the minimum taken by the button in place, so the user can
    // simply move the joint and try again.
    EXPECT_EQ(manager.get_calibration_status()["recorded_min"][0], 45.0);

    // Maximum first, then minimum: the wizard stays on the joint; auto-record moves it on.
    ASSERT_TRUE(manager.next_joint());
    at(1, 90.0);
    ASSERT_TRUE(manager.record_joint_max());
    at(1, 0.0);
    ASSERT_TRUE(manager.record_joint_min());
    EXPECT_EQ(manager.get_current_joint_index(), 1);
    // This test never calls update_realtime_positions, so the two button readings, 90 and 0, are
    // enough for auto-record to form the range.
    ASSERT_TRUE(manager.auto_record_current_joint());
    EXPECT_EQ(manager.get_current_joint_index(), 2);
    EXPECT_EQ(fixture.lines.back().message, "shoulder_lift auto-recorded: 0.00° ~ 90.00°");
}

// One refused recording: `what` names the case in failure output, and `reason` is the full message
// expected, not a fragment.
struct RefusedRange {
    const char* what;
    std::vector<double> readings;  // the joint's readings, in order
    const char* reason;
};

class RangeRefusal : public WizardTest, public ::testing::WithParamInterface<RefusedRange> {};

// The gripper, sampled at each reading, then auto-recorded: refused with the reason, and
// nothing recorded.
TEST_P(RangeRefusal, RefusedWithTheReasonAndNotRecorded) {
    const auto& c = GetParam();
    start();
    // Five steps from joint 0 select index 5, the gripper.
    for (int i = 0; i < 5; ++i) manager.next_joint();
    for (const double reading : c.readings) {
        at(5, reading);
        manager.update_realtime_positions();
    }
    // Caught by hand instead of with EXPECT_THROW because the message is compared as well; the
    // ADD_FAILURE reports a call that returns normally.
    try {
        manager.auto_record_current_joint();
        ADD_FAILURE() << c.what << ": recorded";
    } catch (const ValueError& refusal) {
        EXPECT_EQ(refusal.message(), c.reason) << c.what;
    }
    // A refusal neither moves the wizard on nor leaves half a range behind.
    EXPECT_EQ(manager.get_current_joint_index(), 5);
    EXPECT_EQ(manager.get_calibration_status()["recorded_min"][5], nullptr);
}

// In the first case 228.515625 - 360 = -131.484375, the same place on the servo, so the travel is
// zero. In the second, the drop from 350 to 61.5 is read as a step forward over the seam:
// 61.5234375 + 360 = 421.5234375, which lies 421.5° from the start at 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRefusal,
    ::testing::Values(
        // The follower's bus reads the same servo position a turn lower once it passed 270°.
        RefusedRange{"one position read on two turns", {228.515625, -131.484375},
                     "gripper was not recorded: the joint did not move (both ends at 228.5°). Move it from one end "
                     "of its range to the other, then record again."},
        RefusedRange{"more than a turn", {0.0, 90.0, 180.0, 270.0, 350.0, 61.5234375},
                     "gripper was not recorded: its ends lie 421.5° apart, one full turn of the servo or more, which "
                     "no joint can move. Move the joint only between its two ends, then record again."}),
    velkor::testing_support::NamedByWhat());

// Steps 900 and 3100 are about 79.1° and 272.5°, which is 193.4° apart one way and 166.6° the
// other way over the seam. Taking the shorter way would record about -87.5°. The way over the seam
// is longer than a quarter turn, so the reading is kept as it is.
TEST_F(WizardTest, AJointFarFromWhereItWasLastReadStaysInTheServosTurn) {
    start();
    at(0, deg(900));
    ASSERT_TRUE(manager.record_joint_min());
    at(0, deg(3100));  // more than a quarter turn since the last reading: not across the seam
    ASSERT_TRUE(manager.record_joint_max());
    EXPECT_EQ(manager.get_calibration_status()["recorded_max"][0], deg(3100));
}

// The button counterpart of the auto-record refusal: a maximum equal to the minimum throws, stores
// nothing and keeps the wizard on the joint.
TEST_F(WizardTest, ButtonsRefuseASecondEndWhereTheFirstWas) {
    start();
    at(0, 45.0);
    ASSERT_TRUE(manager.record_joint_min());
    EXPECT_THROW(manager.record_joint_max(), ValueError);
    EXPECT_EQ(manager.get_calibration_status()["recorded_max"][0], nullptr);
    EXPECT_EQ(manager.get_current_joint_index(), 0);
}

// The exact text of the saved file. Each middle is the mean of the two ends, and each offset is
// minus that middle in radians: (92.02 + 250.05) / 2 = 171.04°, giving -2.985. A reversed joint
// keeps its minimum above its maximum, and an unrecorded one gets the whole numbers -180 and 180.
constexpr const char* kWizardFile = R"({
  "joint_offsets": [
    -2.9851266132254577,
    0.0,
    -1.047708878125893,
    0.0,
    -6.418942606907466,
    -0.8314175870340176
  ],
  "tcp_offset": {
    "x": 0.0,
    "y": 0.0,
    "z": 0.0,
    "rx": 0.0,
    "ry": 0.0,
    "rz": 0.0
  },
  "home_pose": {
    "joints": [
      0.0,
      0.0,
      0.0,
      0.0,
      0.0,
      0.0
    ]
  },
  "joint_ranges": {
    "scale": "servo_degrees",
    "min": [
      92.021484375,
      -180,
      100.01953125,
      -180,
      330.029296875,
      5.2734375
    ],
    "max": [
      250.048828125,
      180,
      20.0390625,
      180,
      405.52734375,
      90.0
    ],
    "middle": [
      171.03515625,
      0.0,
      60.029296875,
      0.0,
      367.7783203125,
      47.63671875
    ]
  }
})";

// Takes each joint through a different path in one run, because the file, the limits and both
// messages must agree on all of them. Recording a maximum after a minimum already moves on, so
// next_joint is called only for the joints left incomplete.
TEST_F(WizardTest, WholeRunWithRecordedSkippedReversedAndAutoRecordedJoints) {
    start();
    at(0, 92.021484375);
    manager.record_joint_min();
    at(0, 250.048828125);
    manager.record_joint_max();
    manager.next_joint();  // shoulder_lift left without recordings
    at(2, deg(1138));
    manager.record_joint_min();
    at(2, deg(228));
    manager.record_joint_max();  // elbow_flex reversed
    at(3, deg(119));
    manager.record_joint_min();
    manager.next_joint();  // wrist_flex with its minimum only: not recorded
    at(4, deg(3755));
    manager.update_realtime_positions();
    at(4, deg(518));  // on across the servo's seam: the range runs past 360°
    manager.update_realtime_positions();
    // 330.03° followed by 45.53° would be a drop of 284.5°, but going forward over the seam is
    // only 75.5°, so the end becomes 45.53 + 360 = 405.53°. Auto-record then moves on to the
    // gripper.
    manager.auto_record_current_joint();
    at(5, 90.0);
    // With no minimum yet, this maximum does not finish the gripper. The minimum that follows does
    // not either; the second maximum does.
    manager.record_joint_max();
    at(5, deg(60));
    manager.record_joint_min();
    at(5, 90.0);
    manager.record_joint_max();
    ASSERT_EQ(manager.get_current_joint_index(), 6);

    // With the index at 6 this call only shows the summary and goes to step 3. Applying and saving
    // wait for the next call.
    const auto [save_status, save_text] = manager.calibrate_step();
    EXPECT_EQ(save_status, "in_progress");
    EXPECT_EQ(save_text,
              "Step 2/2: 캘리브레이션 데이터 저장\n\n"
              "📋 작업 내용:\n"
              "• 범위를 기록하지 않은 조인트: shoulder_lift, wrist_flex (한계가 -180° ~ 180°로 남습니다)\n"
              "• 측정된 범위:\n"
              "  - shoulder_pan: 92.0° ~ 250.0°\n"
              "  - elbow_flex: 100.0° ~ 20.0°\n"
              "  - wrist_roll: 330.0° ~ 405.5°\n"
              "  - gripper: 5.3° ~ 90.0°\n\n"
              "✅ 'Next Step' 버튼을 클릭하면 캘리브레이션 데이터를 저장하고 완료합니다.");
    EXPECT_EQ(manager.current_step(), 3);

    // Leaves only the lines of the final step for the exact comparison below.
    fixture.lines.clear();
    const auto [done_status, done_text] = manager.calibrate_step();
    EXPECT_EQ(done_status, "success");
    EXPECT_EQ(done_text,
              "Calibration saved, but the range of shoulder_lift, wrist_flex was not recorded: those joints keep "
              "the limits -180° ~ 180° and are not mapped in teleoperation (the gripper keys need the gripper's "
              "range). Run the wizard again to record them.\n\n"
              "측정된 조인트 범위:\n"
              "  - shoulder_pan: 92.0° ~ 250.0° (중간: 171.0°)\n"
              "  - shoulder_lift: -180.0° ~ 180.0° (중간: 0.0°)\n"
              "  - elbow_flex: 100.0° ~ 20.0° (중간: 60.0°)\n"
              "  - wrist_flex: -180.0° ~ 180.0° (중간: 0.0°)\n"
              "  - wrist_roll: 330.0° ~ 405.5° (중간: 367.8°)\n"
              "  - gripper: 5.3° ~ 90.0° (중간: 47.6°)");
    const auto file = dir.path / "calibration" / "calibration.json";
    EXPECT_EQ(read_text(file), kWizardFile);
    // The arm receives each pair in ascending order: elbow_flex is 100.0 to 20.0 in the file but
    // 20.0 to 100.0 here. Unrecorded joints get the full ±180.
    EXPECT_EQ(arm.limits, (CalibrationLimits{{92.021484375, 250.048828125}, {-180.0, 180.0}, {20.0390625, 100.01953125},
                                             {-180.0, 180.0}, {330.029296875, 405.52734375}, {5.2734375, 90.0}}));
    EXPECT_EQ(arm.torque_calls, (std::vector<std::string>{"off", "on"}));
    EXPECT_EQ(arm.bus_records.size(), 1u);
    // The order matters as well as the text: limits first, then the bus calibration, then torque,
    // and the file last. The failed-save and reload tests below depend on that order.
    EXPECT_EQ(fixture.lines,
              (std::vector<LogLine>{
                  {"Joint limits updated from calibration: [[92.021484375, 250.048828125], [-180, 180], "
                   "[20.0390625, 100.01953125], [-180, 180], [330.029296875, 405.52734375], [5.2734375, 90.0]]",
                   "success"},
                  {"Using default calibration (no homing_offset)", "info"},
                  {"Default calibration applied!", "success"},
                  {"Torque re-enabled", "info"},
                  {"Calibration saved to " + file.string(), "success"},
              }));

    // Back to idle with the recordings cleared; the tracked values and the last sample stay.
    const Json status = manager.get_calibration_status();
    EXPECT_EQ(status["current_step"], 0);
    EXPECT_EQ(status["current_joint_index"], 0);
    EXPECT_EQ(status["recorded_min"], kSixNulls);
    EXPECT_EQ(status["recorded_max"], kSixNulls);
    // The last sample holds the angles as the arm gave them: wrist_roll is deg(518), about 45.5°,
    // while its recorded maximum was 405.5°.
    EXPECT_EQ(status["realtime_positions"], Json({250.048828125, 0.0, 20.0390625, deg(119), deg(518), 90.0}));
}

// Skipping every joint is allowed. The summary then has an empty list of ranges, and finishing
// still succeeds with full limits.
TEST_F(WizardTest, FinishingWithNothingRecordedGivesFullRangesAndAnEmptySaveList) {
    start();
    for (int i = 0; i < 6; ++i) manager.next_joint();
    EXPECT_EQ(manager.calibrate_step().second,
              "Step 2/2: 캘리브레이션 데이터 저장\n\n📋 작업 내용:\n• 범위를 기록하지 않은 조인트: shoulder_pan, "
              "shoulder_lift, elbow_flex, wrist_flex, wrist_roll, gripper (한계가 -180° ~ 180°로 남습니다)\n"
              "• 측정된 범위:\n\n\n✅ 'Next Step' 버튼을 클릭하면 캘리브레이션 데이터를 저장하고 완료합니다.");
    const auto [status, text] = manager.calibrate_step();
    EXPECT_EQ(status, "success");
    EXPECT_NE(text.find("\n  - gripper: -180.0° ~ 180.0° (중간: 0.0°)"), std::string::npos);
    EXPECT_EQ(manager.data()["joint_ranges"].dump(),
              R"({"scale":"servo_degrees","min":[-180,-180,-180,-180,-180,-180],"max":[180,180,180,180,180,180],)"
              R"("middle":[0.0,0.0,0.0,0.0,0.0,0.0]})");
    // Compared as numbers, so -0.0 would pass here; the text comparison with kWizardFile is what
    // requires a plain 0.0.
    EXPECT_EQ(manager.data()["joint_offsets"], Json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(arm.limits, CalibrationLimits(6, {-180.0, 180.0}));
}

// A lost connection is returned as an "error" status, not thrown. Unlike reset_wizard, this way
// back to idle keeps what was recorded.
TEST_F(WizardTest, DisconnectedArmSendsTheWizardBackToIdleKeepingRecordings) {
    start();
    at(0, 45.0);
    manager.record_joint_min();
    arm.is_connected = false;
    EXPECT_EQ(manager.calibrate_step(),
              (std::pair<std::string, std::string>{"error", "Robot not connected. Cannot calibrate."}));
    EXPECT_EQ(manager.current_step(), 0);
    EXPECT_EQ(manager.get_calibration_status()["recorded_min"][0], 45.0);
}

TEST_F(WizardTest, FailedSaveLeavesTheWizardReadyToSaveAgain) {
    start();
    at(0, 45.0);
    manager.record_joint_min();
    at(0, 90.0);
    manager.record_joint_max();
    for (int i = 1; i < 6; ++i) manager.next_joint();
    manager.calibrate_step();
    const auto file = dir.path / "calibration" / "calibration.json";
    // A directory with an entry in it, standing at the file's own path, cannot be written or
    // replaced as a file, so the save fails.
    std::filesystem::create_directories(file / "blocker");
    EXPECT_THROW(manager.calibrate_step(), OSError);
    // The step and the recordings are cleared only after a successful write, so calling
    // calibrate_step again repeats the save without measuring anew.
    EXPECT_EQ(manager.current_step(), 3);
    EXPECT_EQ(manager.get_calibration_status()["recorded_max"][0], 90.0);
    EXPECT_EQ(arm.torque_calls.back(), "on");  // limits and torque took effect before the write

    std::filesystem::remove_all(dir.path / "calibration");  // also: a deleted directory is made again
    EXPECT_EQ(manager.calibrate_step().first, "success");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_EQ(manager.current_step(), 0);
}

TEST_F(WizardTest, AReloadOfTheOldFileDuringTheFinalStepDoesNotUndoTheNewCalibration) {
    const auto file = dir.path / "calibration" / "calibration.json";
    std::filesystem::create_directories(file.parent_path());
    testing::write_text(file, R"({"joint_offsets": [0, 0, 0, 0, 0, 0],
        "joint_ranges": {"min": [-26, -180, -180, -180, -180, -180], "max": [180, 180, 180, 180, 180, 180]}})");
    manager.load(file);
    start();
    at(0, 90.0);
    manager.record_joint_min();
    at(0, 180.0);
    manager.record_joint_max();
    for (int i = 1; i < 6; ++i) manager.next_joint();
    manager.calibrate_step();
    // Another page asks for the calibration status, which reloads the file, while the bus
    // is busy switching torque on.
    arm.while_enabling_torque = [&] { manager.load(file); };
    // The hook fires inside enable_torque, after the new limits are set but before the file is
    // written, so the reload still reads the old minimum of -26.
    EXPECT_EQ(manager.calibrate_step().first, "success");

    // The file, the manager's data and the arm's limits are checked separately, since the reload
    // could have put the old value back into any one of them.
    const Json saved = Json::parse(read_text(file));
    EXPECT_EQ(saved["joint_ranges"]["min"][0], 90.0);
    EXPECT_EQ(manager.data()["joint_ranges"]["min"][0], 90.0);
    EXPECT_EQ(arm.limits[0], (std::array<LimitDegrees, 2>{90.0, 180.0}));
}

// The loaded data has a home pose but no joint_offsets, which the final step needs. It must throw
// before changing the data or creating the file, and stay at step 3.
TEST_F(WizardTest, DataWithoutJointOffsetsFailsTheFinalStepAndChangesNothing) {
    const auto file = dir.path / "no-offsets.json";
    testing::write_text(file, R"({"home_pose": {"joints": [0, 0, 0, 0, 0, 0]}})");
    arm.bus_made = false;
    manager.load(file);
    start();
    for (int i = 0; i < 6; ++i) manager.next_joint();
    manager.calibrate_step();
    EXPECT_THROW(manager.calibrate_step(), LookupError);
    EXPECT_EQ(manager.current_step(), 3);
    EXPECT_EQ(manager.data(), Json::parse(R"({"home_pose": {"joints": [0, 0, 0, 0, 0, 0]}})"));
    EXPECT_FALSE(std::filesystem::exists(dir.path / "calibration" / "calibration.json"));
}

// Reset clears the tracked extremes along with the recordings, whereas finishing a run keeps the
// tracked ones. It sends no torque command, so the arm stays free to be moved by hand.
TEST_F(WizardTest, ResetReturnsToIdleKeepingTheLastSampleAndTorque) {
    start();
    at(0, 45.0);
    manager.update_realtime_positions();
    manager.record_joint_min();
    manager.reset_wizard();
    const Json status = manager.get_calibration_status();
    EXPECT_EQ(status["current_step"], 0);
    EXPECT_EQ(status["recorded_min"], kSixNulls);
    EXPECT_EQ(status["realtime_min"], kSixNulls);
    EXPECT_EQ(status["realtime_positions"][0], 45.0);
    EXPECT_EQ(arm.torque_calls, std::vector<std::string>{"off"});
}

// 0.25, 0.75 and 2.25 are exact in binary and so are true ties, giving 0.2, 0.8 and 2.2. The
// double nearest to -0.05 lies slightly beyond it, so it is no tie and gives -0.1. Negative zero
// keeps its sign in the text.
TEST(CalibrationMessages, OneDecimalRoundsTiesToEven) {
    EXPECT_EQ(save_message({{"a", 0.25, 0.75, 0.0}}, {}, 2).find("  - a: 0.2° ~ 0.8°") != std::string::npos, true);
    EXPECT_EQ(completion_message({{"b", -0.05, -0.0, 2.25}}),
              "Calibration completed successfully! The robot is now calibrated and ready to use.\n\n"
              "측정된 조인트 범위:\n  - b: -0.1° ~ -0.0° (중간: 2.2°)");
}

}  // namespace
}  // namespace velkor
