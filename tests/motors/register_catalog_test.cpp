/*
 * Checks the catalog that describes each register, and the rule that decides which registers may
 * be written and with what values. The catalog has to match the control table row by row, so a
 * register added to one needs its entry in the other. The write check takes a name and a value and
 * returns a verdict with a message; these tests call it without a bus.
 */
#include <gtest/gtest.h>

#include "velkor_tandrel/robot/motors/control_table.hpp"
#include "velkor_tandrel/robot/motors/register_catalog.hpp"

namespace velkor {
namespace {

TEST(RegisterCatalog, DescribesEveryRegisterOfTheControlTable) {
    const auto& catalog = register_catalog();
    // The sizes have to agree before the loop, which uses one index for both lists and so also
    // requires the same order.
    ASSERT_EQ(catalog.size(), SCS_SERIES_CONTROL_TABLE.size());
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& [name, reg] = SCS_SERIES_CONTROL_TABLE.rows()[i];
        EXPECT_EQ(catalog[i].name, name);
        EXPECT_EQ(catalog[i].address, reg.address);
        EXPECT_EQ(catalog[i].bytes, reg.bytes);
    }
    EXPECT_EQ(find_register_info("Max_Torque_Limit")->memory, RegisterMemory::Eeprom);
    EXPECT_EQ(find_register_info("Torque_Enable")->memory, RegisterMemory::Ram);
    EXPECT_EQ(find_register_info("Present_Current")->memory, RegisterMemory::Ram);
    // This register lies above RAM registers such as Present_Position at address 56, so memory
    // kind cannot be told from one address limit.
    EXPECT_EQ(find_register_info("Maximum_Acceleration")->memory, RegisterMemory::Eeprom);  // address 85
    EXPECT_TRUE(find_register_info("Present_Position")->read_only);
    EXPECT_EQ(find_register_info("Present_Voltage")->unit, "0.1 V");
}

TEST(RegisterCatalog, OnlyTheSafeSetMayBeWrittenWithinItsRange) {
    struct Case {
        const char* name;
        std::int64_t value;
        RegisterWriteVerdict verdict;
    };
    // The pairs sit on both sides of a limit, 254 and 255 or 70 and 71, to catch a bound that is
    // off by one. Refused registers are given ordinary values, which shows that the name alone
    // decides there.
    const Case cases[] = {
        {"P_Coefficient", 16, RegisterWriteVerdict::Allowed},
        {"P_Coefficient", 254, RegisterWriteVerdict::Allowed},
        {"P_Coefficient", 255, RegisterWriteVerdict::OutOfRange},
        {"Torque_Limit", -1, RegisterWriteVerdict::OutOfRange},
        {"Max_Temperature_Limit", 70, RegisterWriteVerdict::Allowed},
        {"Max_Temperature_Limit", 71, RegisterWriteVerdict::OutOfRange},  // hotter than protection allows
        {"Max_Temperature_Limit", 100, RegisterWriteVerdict::OutOfRange},
        {"Acceleration", 0, RegisterWriteVerdict::Allowed},
        {"ID", 3, RegisterWriteVerdict::Refused},               // the setup wizard's
        {"Baud_Rate", 0, RegisterWriteVerdict::Refused},
        {"Goal_Position", 2048, RegisterWriteVerdict::Refused},  // would move the joint
        {"Torque_Enable", 1, RegisterWriteVerdict::Refused},
        {"Lock", 0, RegisterWriteVerdict::Refused},
        {"Present_Position", 0, RegisterWriteVerdict::Refused},
        {"Nonexistent", 0, RegisterWriteVerdict::UnknownRegister},
        {"p_coefficient", 1, RegisterWriteVerdict::UnknownRegister},
    };
    for (const Case& c : cases) {
        const auto check = check_register_write(c.name, c.value);
        EXPECT_EQ(check.verdict, c.verdict) << c.name << " = " << c.value << ": " << check.message;
        // The message is empty exactly when the write is allowed, so a caller can count on a text
        // with each other verdict.
        EXPECT_EQ(check.message.empty(), c.verdict == RegisterWriteVerdict::Allowed) << c.name;
    }
    EXPECT_EQ(check_register_write("ID", 3).message, "ID is changed by the motor setup wizard only");
    EXPECT_EQ(check_register_write("Nonexistent", 0).message, "Register 'Nonexistent' not found");
}

}  // namespace
}  // namespace velkor
