// Loading a calibration file into the data and the arm; the log sink; setters; status.
#include "velkor_tandrel/common/errors.hpp"
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "fake_arm.hpp"
#include "temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeArm;
using testing::LogLine;
using testing::ManagerWithFakeArm;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
using ::testing::ElementsAre;

// The range each of the six joints is expected to have before any file has changed it; the failure
// tests compare the arm with it.
const CalibrationLimits kDefaultLimits(6, {-180.0, 180.0});

// GoogleTest makes a new object for each test, so directory, manager and fake arm start fresh
// every time. `manager` and `arm` are references into `fixture`, which therefore has to be
// declared before them.
class LoadTest : public ::testing::Test {
protected:
    // The name is the same on each call, so a second call in one test overwrites the earlier file.
    std::filesystem::path file_with(const std::string& text) {
        const auto path = dir.path / "calibration.json";
        write_text(path, text);
        return path;
    }
    TempDir dir;
    ManagerWithFakeArm fixture;
    CalibrationManager& manager = fixture.manager;
    FakeArm& arm = *fixture.arm;
};

TEST_F(LoadTest, ShortRangeListsGiveTheMissingJointsFullLimits) {
    manager.load(file_with(R"({"joint_ranges": {"scale": "servo_degrees", "min": [10.0, -20, 30.5, 40.0],)"
                           R"( "max": [11.0, 20, 31.5, 41.0]}})"));
    // Four pairs are given for six joints, so the last two get -180 to 180.
    EXPECT_EQ(arm.limits, (CalibrationLimits{{10.0, 11.0}, {-20.0, 20.0}, {30.5, 31.5}, {40.0, 41.0},
                                             {-180.0, 180.0}, {-180.0, 180.0}}));
    // The log shows numbers in the form they have: -20 was an integer in the file and is printed
    // without a decimal point, and so are the limits filled in for the missing joints, unlike the
    // old -180.0.
    EXPECT_THAT(fixture.lines,
                ElementsAre(LogLine{"Joint limits updated from calibration:", "info"},
                            LogLine{"  shoulder_pan: [-180.0, 180.0] -> [10.0, 11.0]", "info"},
                            LogLine{"  shoulder_lift: [-180.0, 180.0] -> [-20, 20]", "info"},
                            LogLine{"  elbow_flex: [-180.0, 180.0] -> [30.5, 31.5]", "info"},
                            LogLine{"  wrist_flex: [-180.0, 180.0] -> [40.0, 41.0]", "info"},
                            LogLine{"  wrist_roll: [-180.0, 180.0] -> [-180, 180]", "info"},
                            LogLine{"  gripper: [-180.0, 180.0] -> [-180, 180]", "info"},
                            LogLine{"Resetting to default calibration (homing_offset = 0)", "info"},
                            LogLine{"Default calibration applied!", "success"},
                            LogLine{"Calibration loaded - using software limits only", "info"}));
    // One load writes to the bus once, and what it writes is the default record, not the ranges;
    // those act as software limits only.
    ASSERT_EQ(arm.bus_records.size(), 1u);
    EXPECT_EQ(arm.bus_records[0], CalibrationManager::default_bus_calibration(arm.names));
}

TEST_F(LoadTest, ReversedPairBecomesOrderedLimitsWhileTheDataKeepsItAsWritten) {
    manager.load(file_with(R"({"joint_ranges": {"scale": "servo_degrees", "min": [90.0], "max": [-45.0]}})"));
    // The pair 90 and -45 becomes -45 to 90 for the arm. The scale is named in the file, so no
    // turn is added to the lower value.
    EXPECT_EQ(arm.limits[0], (std::array<LimitDegrees, 2>{-45.0, 90.0}));
    EXPECT_EQ(manager.data()["joint_ranges"]["min"][0], 90.0);
    EXPECT_EQ(manager.data()["joint_ranges"]["max"][0], -45.0);
    EXPECT_EQ(fixture.lines[1].message, "  shoulder_pan: [-180.0, 180.0] -> [-45.0, 90.0]");
}

TEST_F(LoadTest, FileWithoutRangesKeepsLimitsButStillResetsTheBus) {
    // Narrowed by hand, so that a load which wrongly put back the full range would show.
    arm.limits[2] = {-10.0, 10.0};
    manager.load(file_with(R"({"joint_offsets": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "note": 1})"));
    EXPECT_EQ(arm.limits[2], (std::array<LimitDegrees, 2>{-10.0, 10.0}));
    EXPECT_THAT(fixture.messages(),
                ElementsAre("Resetting to default calibration (homing_offset = 0)", "Default calibration applied!"));
    // The file's object replaces the data whole: the default tcp_offset and home_pose are not
    // merged in, and the unknown key stays.
    EXPECT_EQ(manager.data(), (Json{{"joint_offsets", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}, {"note", 1}}));
}

TEST_F(LoadTest, ArmThatNeverConnectedSkipsTheBusSilently) {
    // With no bus made and no ranges in the file, the load has nothing to report, so not even a
    // warning is expected.
    arm.bus_made = false;
    manager.load(file_with(R"({"home_pose": {"joints": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}})"));
    EXPECT_TRUE(fixture.lines.empty());
    EXPECT_TRUE(arm.bus_records.empty());
}

TEST_F(LoadTest, BusRefusingTheRecordIsAWarningAndLoadingGoesOn) {
    arm.bus_failure = "record refused";
    manager.load(file_with(R"({"joint_ranges": {"min": [], "max": []}})"));
    // The warning is the last line but one: the closing line still follows it, so a refused record
    // does not stop the load.
    EXPECT_EQ(fixture.lines[fixture.lines.size() - 2],
              (LogLine{"Warning: Failed to reset calibration: record refused", "warning"}));
    EXPECT_EQ(fixture.lines.back().message, "Calibration loaded - using software limits only");
}

TEST_F(LoadTest, FailedLoadsChangeOnlyWhatTheyMust) {
    const Json before = manager.data();
    // These three fail while the file is being read or parsed, or on its top-level type, before
    // anything is taken over: data, limits and log stay as they were.
    EXPECT_THROW(manager.load(dir.path / "absent.json"), FileNotFoundError);
    EXPECT_THROW(manager.load(file_with("{\"joint_offsets\": [")), ValueError);
    EXPECT_THROW(manager.load(file_with("[1, 2, 3]")), ValueError);
    EXPECT_EQ(manager.data(), before);
    EXPECT_EQ(arm.limits, kDefaultLimits);
    EXPECT_TRUE(fixture.lines.empty());

    // Ranges that are not numbers: the data is the file's, the limits stay.
    for (const char* bad : {R"({"joint_ranges": {"min": [0, "10"], "max": [5, 20]}})",
                            R"({"joint_ranges": {"min": [0, null], "max": [5, 20]}})",
                            R"({"joint_ranges": {"min": [true], "max": [5]}})",
                            R"({"joint_ranges": {"min": 5, "max": [5]}})"}) {
        // A number in quotes, a null, a boolean and a `min` that is no list are refused alike. In
        // the first two the first joint's pair, 0 and 5, is good, yet the limits stay at their
        // defaults: none is applied unless the whole set can be read.
        EXPECT_THROW(manager.load(file_with(bad)), TypeError) << bad;
        // The data already holds the file's content as written, without a scale added, although
        // the load has thrown.
        EXPECT_EQ(manager.data(), Json::parse(bad));
        EXPECT_EQ(arm.limits, kDefaultLimits);
    }
}

TEST_F(LoadTest, WithoutAnArmOnlyTheDataChanges) {
    CalibrationManager bare(std::shared_ptr<CalibrationArm>{}, nullptr);
    bare.load(file_with(R"({"joint_ranges": {"scale": "servo_degrees", "min": [1], "max": [2]}})"));
    EXPECT_EQ(bare.data(), Json::parse(R"({"joint_ranges": {"scale": "servo_degrees", "min": [1], "max": [2]}})"));
}

// A follower file written before the ranges named their scale: wrist_roll over steps
// 100..4000 and the gripper over 2000..3400, their upper ends read a turn lower (the bus
// shifts readings a turn past 270°), the gripper's home pose too.
TEST_F(LoadTest, FileFromBeforeTheScaleWasNamedIsReadOnItAndSavedSo) {
    // In degrees, step 100 is 100 × 360 / 4096 = 8.7890625 and step 4000 is 351.5625, written here
    // a turn lower as -8.4375. For the gripper, step 2000 is 175.78125 and step 3400 is
    // 298.828125, written as -61.171875.
    const auto file = file_with(R"({"joint_offsets": [0, 0, 0, 0, 0.5, 0],)"
                                R"( "home_pose": {"joints": [0, 0, 0, 0, 180.0, -80.0]},)"
                                R"( "joint_ranges": {"min": [-180, -180, -180, -180, 8.7890625, 175.78125],)"
                                R"( "max": [180, 180, 180, 180, -8.4375, -61.171875], "middle": [0, 0, 0, 0, 0.2, 57.3]}})");
    manager.load(file);
    const Json data = manager.data();
    // A maximum below its minimum gains 360: -8.4375 becomes 351.5625. The middles are worked out
    // anew from the ends, (8.7890625 + 351.5625) / 2 = 180.17578125, and the file's 0.2 and 57.3
    // are dropped.
    EXPECT_EQ(data["joint_ranges"], Json::parse(R"({"scale": "servo_degrees",)"
                                                R"( "min": [-180, -180, -180, -180, 8.7890625, 175.78125],)"
                                                R"( "max": [180, 180, 180, 180, 351.5625, 298.828125],)"
                                                R"( "middle": [0.0, 0.0, 0.0, 0.0, 180.17578125, 237.3046875]})"));
    // The gripper's -80 becomes 280, which lies inside its converted range of 175.78125 to
    // 298.828125; wrist_roll's 180 is already inside its own and stays.
    EXPECT_EQ(data["home_pose"]["joints"], Json({0, 0, 0, 0, 180.0, 280.0}));
    EXPECT_EQ(data["joint_offsets"], Json({0, 0, 0, 0, 0.5, 0}));  // a zero pose is no range: kept
    EXPECT_EQ(arm.limits[4], (std::array<LimitDegrees, 2>{8.7890625, 351.5625}));
    EXPECT_EQ(arm.limits[5], (std::array<LimitDegrees, 2>{175.78125, 298.828125}));
    EXPECT_EQ(fixture.lines.front().message,
              "Joint ranges of calibration.json converted to degrees of the servo's turn (servo_degrees); the next "
              "save writes them so");
    EXPECT_EQ(Json::parse(read_text(file))["joint_ranges"]["max"][4], -8.4375);  // reading changes no file

    manager.save(file);
    // The saved file carries the named scale and the converted values, which is what keeps the
    // next load from converting them a second time.
    EXPECT_EQ(Json::parse(read_text(file)), data);
    fixture.lines.clear();
    manager.load(file);  // already on the scale: nothing to convert
    EXPECT_EQ(manager.data(), data);
    // The first line must be something other than the conversion notice.
    EXPECT_NE(fixture.lines.front().message.rfind("Joint ranges of", 0), 0u);
}

TEST(CalibrationLogSink, WithoutCallbackPrintsTheLevelInCapitals) {
    CalibrationManager manager(std::shared_ptr<CalibrationArm>{}, nullptr);
    ::testing::internal::CaptureStdout();
    // With a null callback the lines go to standard output; the second call shows that the level
    // is "info" unless given.
    manager.log("careful", "warning");
    manager.log("plain");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[WARNING] careful\n[INFO] plain\n");
}

TEST(CalibrationSetters, HomePoseNeedsSixValuesAndTcpOffsetKeepsItsPlace) {
    ManagerWithFakeArm fixture;
    // Five values are ignored: no exception, no log line, and the pose stays at zeros.
    fixture.manager.set_home_pose({1, 2, 3, 4, 5});
    EXPECT_EQ(fixture.manager.data()["home_pose"]["joints"], Json({0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    fixture.manager.set_home_pose({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(fixture.manager.data()["home_pose"]["joints"], Json({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    fixture.manager.set_tcp_offset(1, 2, 3, 4, 5, 6);
    const Json data = fixture.manager.data();
    // Setting the offset must not move its key behind the others, or a saved file would change its
    // layout.
    EXPECT_EQ(data.begin().key(), "joint_offsets");
    EXPECT_EQ(std::next(data.begin()).key(), "tcp_offset");
    EXPECT_EQ(data["tcp_offset"].dump(), R"({"x":1.0,"y":2.0,"z":3.0,"rx":4.0,"ry":5.0,"rz":6.0})");
    EXPECT_TRUE(fixture.lines.empty());
}

TEST(CalibrationStatus, FreshManagerReportsIdleAndEmptyLists) {
    ManagerWithFakeArm fixture;
    // Before any calibration the positions read 0.0, while the minima and maxima are null, so that
    // "nothing recorded" differs from a recorded zero.
    EXPECT_EQ(fixture.manager.get_calibration_status().dump(),
              R"({"current_step":0,"max_steps":2,"current_joint_index":0,)"
              R"("realtime_positions":[0.0,0.0,0.0,0.0,0.0,0.0],)"
              R"("realtime_min":[null,null,null,null,null,null],"realtime_max":[null,null,null,null,null,null],)"
              R"("recorded_min":[null,null,null,null,null,null],"recorded_max":[null,null,null,null,null,null]})");
    // Asking for the status must not read the arm; it reports only what the manager already holds.
    EXPECT_EQ(fixture.arm->state_reads, 0);
}

}  // namespace
}  // namespace velkor
