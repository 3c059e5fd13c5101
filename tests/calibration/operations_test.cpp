// What keeps calibration operations apart, and what keeps data the user chose in force.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include "fake_arm.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace velkor {
namespace {

using Json = nlohmann::ordered_json;
using testing::ManagerWithFakeArm;
using testing::TempDir;
using testing::write_text;

TEST(CalibrationOperations, OneRunsAndASecondIsRefusedUntilItEnds) {
    ManagerWithFakeArm fixture;
    CalibrationManager& manager = fixture.manager;
    EXPECT_EQ(manager.running_operation(), std::nullopt);
    // The returned handle stands for the running operation, which lasts as long as the handle is
    // held.
    auto homing = manager.begin_operation("homing");
    EXPECT_EQ(manager.running_operation(), "homing");
    EXPECT_TRUE(manager.busy());
    try {
        manager.begin_operation("zeroing");
        FAIL() << "two operations ran at once";
    } catch (const CalibrationBusyError& refusal) {
        EXPECT_EQ(refusal.message(),
                  "Cannot start zeroing: homing is still running. Please wait for it to finish and try again.");
    }
    // The second argument lets a step through while the wizard is under way, but it does not let
    // it past another operation such as this homing.
    EXPECT_THROW(manager.begin_operation("wizard step", true), CalibrationBusyError);
    homing.reset();
    EXPECT_FALSE(manager.busy());
    EXPECT_NO_THROW(manager.begin_operation("zeroing"));  // the handle is released at once
}

TEST(CalibrationOperations, AWizardUnderWayKeepsHomingAndZeroingOut) {
    ManagerWithFakeArm fixture;
    CalibrationManager& manager = fixture.manager;
    // After this step the wizard itself counts as the running operation, although the test holds
    // no handle. It stays so between steps until it is finished or reset.
    ASSERT_EQ(manager.calibrate_step().first, "in_progress");  // measuring, torque off
    EXPECT_EQ(manager.running_operation(), "calibration wizard");
    try {
        manager.begin_operation("homing");
        FAIL() << "homing started while the wizard measures";
    } catch (const CalibrationBusyError& refusal) {
        EXPECT_EQ(refusal.message(),
                  "Cannot start homing: the calibration wizard is under way. Finish it or reset it first.");
    }
    // The same flag that homing refused above is accepted here, because the wizard's own steps
    // must be able to continue.
    EXPECT_NO_THROW(manager.begin_operation("wizard step", true));
    manager.reset_wizard();
    EXPECT_FALSE(manager.busy());
}

// The two files differ so that a test can tell which one is in force: offsets of 1 against 0, and
// joint ranges only in the defaults.
class KeptData : public ::testing::Test {
protected:
    KeptData() {
        fixture.arm->bus_made = false;
        write_text(file, R"({"joint_offsets": [1.0, 1.0, 1.0, 1.0, 1.0, 1.0], "home_pose": {"joints": [0, 0, 0, 0, 0, 0]}})");
        write_text(defaults, R"({"joint_offsets": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0],)"
                             R"( "joint_ranges": {"scale": "servo_degrees", "min": [-90], "max": [90]}})");
    }
    Json offsets() const { return fixture.manager.data()["joint_offsets"]; }

    // Declared first because the paths below are built from it, and destroyed last, after the
    // manager.
    TempDir dir;
    std::filesystem::path file = dir.path / "calibration.json";
    std::filesystem::path defaults = dir.path / "default.json";
    ManagerWithFakeArm fixture;
};

TEST_F(KeptData, AnExplicitLoadStaysInForceUntilTheNextLoadOrSave) {
    CalibrationManager& manager = fixture.manager;
    manager.load_and_keep(defaults);
    // False means the file was not read over the kept data. The -90 limit below comes from the
    // defaults, so they have reached the arm too.
    EXPECT_FALSE(manager.refresh_from(file));
    EXPECT_EQ(fixture.arm->limits[0][0], -90.0);
    EXPECT_TRUE(manager.data().contains("joint_ranges"));

    manager.save(file);  // the file now holds what is in force
    EXPECT_FALSE(manager.keeps_data_over_file());
    EXPECT_TRUE(manager.refresh_from(file));

    // Data is kept once more, to show that a plain load also ends the keeping, as the save did
    // above.
    manager.load_and_keep(defaults);
    write_text(file, R"({"joint_offsets": [2.0, 2.0, 2.0, 2.0, 2.0, 2.0]})");
    manager.load(file);  // as a connect does
    EXPECT_EQ(offsets(), Json({2.0, 2.0, 2.0, 2.0, 2.0, 2.0}));
    EXPECT_TRUE(manager.refresh_from(file));
}

TEST_F(KeptData, ZeroOffsetsSurviveARefreshUntilSaved) {
    CalibrationManager& manager = fixture.manager;
    manager.load(file);
    fixture.arm->positions = {90.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    ASSERT_TRUE(manager.zero_joints());
    // Zeroing marks its result as kept, just as load_and_keep does. The file still holds 1.0 for
    // every joint, so a refresh here would lose the new -1.5707963267948966.
    EXPECT_FALSE(manager.refresh_from(file));
    EXPECT_DOUBLE_EQ(offsets()[0].get<double>(), -1.5707963267948966);
    manager.save(file);
    // The refresh is allowed again and reads back the saved offsets, so the value does not change.
    EXPECT_TRUE(manager.refresh_from(file));
    EXPECT_DOUBLE_EQ(offsets()[0].get<double>(), -1.5707963267948966);
}

}  // namespace
}  // namespace velkor
