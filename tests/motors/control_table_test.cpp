/*
 * Checks the servo register table and the small helpers built around it, without a bus or a port.
 * The table tests pin row order, addresses and widths, and the address tests then look the same
 * registers up through the per-model tables. Other tests cover turning numbers into register
 * bytes, degrees into steps, and names into keys and calibration modes. Several error texts are
 * compared word for word, so rewording a message breaks a test here. The shared tables are read
 * but not changed; a test that needs conflicting models works on a copy.
 */
#include <gtest/gtest.h>

#include "velkor_tandrel/robot/motors/control_table.hpp"
#include "velkor_tandrel/robot/motors/motor_utils.hpp"
#include "velkor_tandrel/robot/motors/progress_bar.hpp"

namespace velkor {
namespace {

TEST(ControlTable, HoldsTheFortySixRegistersInTableOrder) {
    const auto& rows = SCS_SERIES_CONTROL_TABLE.rows();
    // An ASSERT rather than an EXPECT, because the lines below index up to row 37 and must not run
    // on a shorter table.
    ASSERT_EQ(rows.size(), 46u);
    EXPECT_EQ(rows.front(), (ControlTable::Row{"Model", {3, 2}}));
    EXPECT_EQ(rows[30], (ControlTable::Row{"Torque_Enable", {40, 1}}));
    EXPECT_EQ(rows[36], (ControlTable::Row{"Lock", {55, 1}}));
    EXPECT_EQ(rows[37], (ControlTable::Row{"Present_Position", {56, 2}}));
    EXPECT_EQ(rows.back(), (ControlTable::Row{"Maximum_Acceleration", {85, 2}}));
    // Strictly rising addresses rule out duplicates as well as disorder. The loop starts at 1
    // because each row is compared with the one before it.
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_LT(rows[i - 1].second.address, rows[i].second.address) << rows[i].first;
    EXPECT_THROW(SCS_SERIES_CONTROL_TABLE.at("present_position"), LookupError);  // names are case-sensitive
}

TEST(ControlTable, ModelTablesAndBaudRates) {
    EXPECT_EQ(SCS_SERIES_BAUDRATE_TABLE,
              (std::vector<int>{1000000, 500000, 250000, 128000, 115200, 57600, 38400, 19200}));
    for (const char* model : {"scs_series", "sts3215"}) {
        EXPECT_EQ(MODEL_RESOLUTION.at(model), 4096);
        EXPECT_EQ(MODEL_CONTROL_TABLE.at(model).rows(), SCS_SERIES_CONTROL_TABLE.rows());
        EXPECT_EQ(MODEL_BAUDRATE_TABLE.at(model), SCS_SERIES_BAUDRATE_TABLE);
    }
    EXPECT_TRUE(is_calibration_required("Present_Position"));
    EXPECT_TRUE(is_convert_uint32_to_int32_required("Goal_Position"));
    EXPECT_FALSE(is_calibration_required("Torque_Enable"));
}

TEST(ConvertToBytes, SplitsLowByteFirstAndDropsHigherBits) {
    struct Case {
        std::int64_t value;
        int bytes;
        std::vector<std::uint8_t> expected;
    };
    // Negative values go out in two's complement, so -100 in two bytes is 65436, or 255 * 256 +
    // 156. Values too large for the width lose their upper part without an error: 300 in one byte
    // leaves 44, and 66236 is 65536 + 700 and so gives the same bytes as 700.
    const Case cases[] = {
        {-1, 2, {255, 255}},  {300, 1, {44}},        {700, 2, {188, 2}},
        {66236, 2, {188, 2}}, {-100, 2, {156, 255}}, {0x12345678, 4, {0x78, 0x56, 0x34, 0x12}},
        {-2, 4, {254, 255, 255, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(convert_to_bytes(c.value, c.bytes), c.expected) << c.value;
}

TEST(ConvertToBytes, RejectsOtherWidths) {
    try {
        convert_to_bytes(1, 3);
        FAIL();
    } catch (const NotImplementedError& error) {
        EXPECT_EQ(error.message(),
                  "Value of the number of bytes to be sent is expected to be in [1, 2, 4], but 3 is provided instead.");
    }
}

TEST(Naming, GroupKeysAndLogNames) {
    EXPECT_EQ(get_group_sync_key("Torque_Enable", {"gripper"}), "Torque_Enable_gripper");
    // With no motor names the separator stays, so the key ends in an underscore.
    EXPECT_EQ(get_group_sync_key("Torque_Enable", {}), "Torque_Enable_");
    EXPECT_EQ(get_result_name("read", "ID", {"a", "b"}), "read_ID_a_b");
    EXPECT_EQ(get_queue_name("write", "ID", {"a"}), "write_ID_a");
    EXPECT_EQ(get_log_name("delta_timestamp_s", "read", "Present_Position",
                           {"shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"}),
              "delta_timestamp_s_read_Present_Position_shoulder_pan_shoulder_lift_elbow_flex_wrist_flex_wrist_roll_"
              "gripper");
}

TEST(AssertSameAddress, PassesForEveryRegisterOfTheKnownModels) {
    for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows())
        EXPECT_EQ(assert_same_address(MODEL_CONTROL_TABLE, {"sts3215", "scs_series"}, name), reg);
}

TEST(AssertSameAddress, FailsOnUnknownNamesNoModelsAndDisagreement) {
    EXPECT_THROW(assert_same_address(MODEL_CONTROL_TABLE, {"xl330"}, "ID"), LookupError);
    EXPECT_THROW(assert_same_address(MODEL_CONTROL_TABLE, {"sts3215"}, "Nope"), LookupError);
    try {
        // An empty model list has no common address to return, so it ends in the same error as a
        // disagreement, with empty brackets where the models would be listed.
        assert_same_address(MODEL_CONTROL_TABLE, {}, "ID");
        FAIL();
    } catch (const NotImplementedError& error) {
        EXPECT_TRUE(error.message().starts_with("At least two motor models use a different address for "
                                                "`data_name`='ID' ()."));
    }

    // A copy, so the two made-up models do not leak into the table other tests use. Against ID at
    // address 5 with one byte, "moved" differs in address and "wide" only in width, so each
    // reaches its own error.
    ModelControlTables tables = MODEL_CONTROL_TABLE;
    tables["moved"] = ControlTable{{"ID", {7, 1}}};
    tables["wide"] = ControlTable{{"ID", {5, 2}}};
    try {
        assert_same_address(tables, {"sts3215", "moved"}, "ID");
        FAIL();
    } catch (const NotImplementedError& error) {
        EXPECT_TRUE(error.message().starts_with("At least two motor models use a different address for "
                                                "`data_name`='ID' (('sts3215', 5), ('moved', 7)). "));
    }
    try {
        assert_same_address(tables, {"sts3215", "wide"}, "ID");
        FAIL();
    } catch (const NotImplementedError& error) {
        EXPECT_TRUE(error.message().starts_with("At least two motor models use a different bytes representation for "
                                                "`data_name`='ID' (('sts3215', 1), ('wide', 2)). "));
    }
}

TEST(ConvertDegreesToSteps, TruncatesTowardZero) {
    EXPECT_EQ(convert_degrees_to_steps(90.0, {"sts3215"}), (std::vector<std::int64_t>{1024}));
    // One degree is 4096 / 360, about 11.38 steps, so -0.1 degrees is about -1.14 steps and
    // becomes -1, where rounding down would give -2. Below, -45.05 degrees is about -512.57 steps
    // and becomes -512, where rounding to nearest would give -513.
    EXPECT_EQ(convert_degrees_to_steps(-0.1, {"sts3215"}), (std::vector<std::int64_t>{-1}));
    EXPECT_EQ(convert_degrees_to_steps(std::vector<double>{180.0, -45.05}, {"sts3215", "scs_series"}),
              (std::vector<std::int64_t>{2048, -512}));
}

TEST(CalibrationModeNames, OnlyTheExactMemberNames) {
    EXPECT_EQ(calibration_mode_from_name("DEGREE"), CalibrationMode::DEGREE);
    EXPECT_EQ(calibration_mode_from_name("LINEAR"), CalibrationMode::LINEAR);
    EXPECT_THROW(calibration_mode_from_name("degree"), LookupError);
    EXPECT_EQ(static_cast<int>(TorqueMode::ENABLED), 1);
    EXPECT_EQ(static_cast<int>(DriveMode::INVERTED), 1);
}

TEST(Clock, TimestampIsUtcAndBusyWaitWaits) {
    const auto text = format_timestamp_utc(capture_timestamp_utc());
    // The offset takes six of the 32 characters, which leaves 26, the length of a date and time
    // with six decimals of a second.
    EXPECT_EQ(text.size(), 32u) << text;
    EXPECT_TRUE(text.ends_with("+00:00")) << text;
    const auto start = std::chrono::steady_clock::now();
    busy_wait(0.02);
    // Only the lower bound is checked, since a loaded machine may take longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    busy_wait(-1.0);  // returns at once
}

TEST(ProgressBar, RendersDoneOverTotal) {
    EXPECT_EQ(ConsoleProgressBar::render("scan", 5, 10, 10), "scan: [#####-----] 5/10");
    // A total of zero must not lead to a division by zero; the bar is drawn full instead.
    EXPECT_EQ(ConsoleProgressBar::render("scan", 0, 0, 4), "scan: [####] 0/0");
}

}  // namespace
}  // namespace velkor
