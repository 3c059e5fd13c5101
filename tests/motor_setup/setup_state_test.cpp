/*
 * Checks the record that the setup manager keeps for the wizard, without touching a serial port or
 * a servo. A setup begins with start_setup, which fills in the role and its motors and clears an
 * earlier port; set_port_found then moves the status on, and reset brings back the fresh record.
 * The tests read that state through get_status and setup_active, while the motor list and the
 * status texts are checked without a manager.
 */
#include "velkor_tandrel/robot/motor_setup/motor_setup_manager.hpp"

#include <gtest/gtest.h>

namespace velkor {
namespace {

MotorSetupManager manager_without_ports() {
    return MotorSetupManager([] { return std::vector<SerialPortListing>{}; });
}

TEST(SetupState, FreshManagerShowsAnEmptyIdleRecord) {
    auto manager = manager_without_ports();
    // Comparing the dumped text also fixes the key order and the use of null for unset fields,
    // which a field-by-field check would miss.
    EXPECT_EQ(manager.get_status().dump(),
              R"({"status":"idle","port":null,"robot_type":null,"current_motor_index":0,)"
              R"("total_motors":0,"current_motor":null,"error":null,"motors":[]})");
    EXPECT_FALSE(manager.setup_active());
}

TEST(SetupState, MotorListRunsFromGripperToBaseForBothRoles) {
    const Json follower = MotorSetupManager::get_motor_list("follower");
    // Fatal on purpose, because the lines below index up to entry 5.
    ASSERT_EQ(follower.size(), 6u);
    EXPECT_EQ(follower[0].dump(), R"({"name":"gripper","id":6,"description":"Gripper motor"})");
    EXPECT_EQ(follower[5].dump(), R"({"name":"shoulder_pan","id":1,"description":"Shoulder pan motor"})");
    const char* names[] = {"gripper", "wrist_roll", "wrist_flex", "elbow_flex", "shoulder_lift", "shoulder_pan"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(follower[i]["name"], names[i]);
        // Ids fall as the index rises: index 0 is id 6 and index 5 is id 1.
        EXPECT_EQ(follower[i]["id"], 6 - i);
    }
    EXPECT_EQ(MotorSetupManager::get_motor_list("leader"), follower);
    // The role must match exactly, including case; anything else yields an empty list and no
    // error.
    EXPECT_TRUE(MotorSetupManager::get_motor_list("Follower").empty());
    EXPECT_TRUE(MotorSetupManager::get_motor_list("").empty());
}

TEST(SetupState, StartShowsTheRoleAndTheGripperUntilReset) {
    auto manager = manager_without_ports();
    manager.start_setup("follower");
    // Must follow start_setup, which would otherwise clear the port again.
    manager.set_port_found("/dev/ttyUSB0");
    const Json record = manager.get_status();
    EXPECT_EQ(record["status"], "port_found");
    EXPECT_EQ(record["port"], "/dev/ttyUSB0");
    EXPECT_EQ(record["robot_type"], "follower");
    EXPECT_EQ(record["total_motors"], 6);
    EXPECT_EQ(record["current_motor"]["name"], "gripper");
    EXPECT_EQ(record["motors"].size(), 6u);
    EXPECT_TRUE(manager.setup_active());

    manager.reset();
    // Comparing with a fresh manager's whole record also covers fields this test doesn't name.
    EXPECT_EQ(manager.get_status(), manager_without_ports().get_status());
    EXPECT_FALSE(manager.setup_active());
}

TEST(SetupState, StartWithAnUnknownRoleKeepsItWithNoMotors) {
    auto manager = manager_without_ports();
    // Set before the start so that there is a port for the start to clear.
    manager.set_port_found("COM3");
    manager.start_setup("Follower");
    const Json record = manager.get_status();
    EXPECT_EQ(record["status"], "idle");
    EXPECT_EQ(record["port"], nullptr);  // start clears what an earlier setup found
    EXPECT_EQ(record["robot_type"], "Follower");
    EXPECT_EQ(record["total_motors"], 0);
    EXPECT_EQ(record["current_motor"], nullptr);
    // The status is "idle" here as in a fresh manager, yet the setup is active, so the status
    // alone can't tell the two apart.
    EXPECT_TRUE(manager.setup_active());
}

TEST(SetupState, StatusValuesAreTheWizardVocabulary) {
    // A new status needs its own row, since nothing here notices one that is left out.
    const std::pair<SetupStatus, const char*> cases[] = {
        {SetupStatus::IDLE, "idle"},
        {SetupStatus::FINDING_PORT, "finding_port"},
        {SetupStatus::PORT_FOUND, "port_found"},
        {SetupStatus::CONFIGURING_MOTOR, "configuring_motor"},
        {SetupStatus::MOTOR_CONFIGURED, "motor_configured"},
        {SetupStatus::COMPLETED, "completed"},
        {SetupStatus::ERROR, "error"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(to_string(status), text);
}

}  // namespace
}  // namespace velkor
