/*
 * Describes the registers of the control table and decides which writes the dashboard may make.
 * The catalog is derived from the table on first use, adding memory area, read-only flag and unit
 * to each row. A write check looks the name up in that catalog first and then in a short list of
 * permitted registers with their ranges. Both lists stay unchanged once built, so pointers into
 * them remain valid.
 */
#include "velkor_tandrel/robot/motors/register_catalog.hpp"

#include "velkor_tandrel/robot/motors/control_table.hpp"

#include <fmt/format.h>

#include <map>

namespace velkor {
namespace {

// The servo keeps addresses 0..39 in EEPROM (protected by Lock), 40..79 in RAM, and the
// extended registers from 80 on (Maximum_Acceleration) in EEPROM again.
constexpr int kFirstRamAddress = 40;
constexpr int kFirstExtendedAddress = 80;
// The hottest cut-off the program's own protection takes (PROTECTION_TEMP_OFF_C at most):
// a servo limit above it would let a servo run hotter than the program ever allows.
constexpr std::int64_t kHottestProtectedLimit_c = 70;

// Both bounds matter: 39 gives EEPROM, 40 and 79 give RAM, and 80 gives EEPROM again.
RegisterMemory memory_at(int address) {
    return address >= kFirstRamAddress && address < kFirstExtendedAddress ? RegisterMemory::Ram : RegisterMemory::Eeprom;
}

// Decided by name alone. A new feedback register that matches none of these would be shown as
// writable, though check_register_write still refuses it unless it is on the permitted list.
bool is_read_only(std::string_view name) {
    return name == "Model" || name.starts_with("Present_") || name == "Status" || name == "Moving";
}

const std::map<std::string_view, std::string_view>& units() {
    static const std::map<std::string_view, std::string_view> table{
        {"Return_Delay", "2 µs"},          {"Min_Angle_Limit", "step"},      {"Max_Angle_Limit", "step"},
        {"Max_Temperature_Limit", "°C"},   {"Max_Voltage_Limit", "0.1 V"},   {"Min_Voltage_Limit", "0.1 V"},
        {"Max_Torque_Limit", "0.1 %"},     {"Offset", "step"},               {"Acceleration", "100 step/s²"},
        {"Goal_Position", "step"},         {"Goal_Time", "ms"},              {"Goal_Speed", "step/s"},
        {"Torque_Limit", "0.1 %"},         {"Present_Position", "step"},     {"Present_Speed", "step/s"},
        {"Present_Load", "0.1 %"},         {"Present_Voltage", "0.1 V"},     {"Present_Temperature", "°C"},
    };
    return table;
}

std::vector<RegisterInfo> build_catalog() {
    std::vector<RegisterInfo> catalog;
    for (const auto& [name, reg] : SCS_SERIES_CONTROL_TABLE.rows()) {
        // A register without an entry in the unit table is still listed, with an empty unit.
        const auto unit = units().find(name);
        catalog.push_back(RegisterInfo{name, reg.address, reg.bytes, memory_at(reg.address), is_read_only(name),
                                       unit == units().end() ? "" : std::string(unit->second)});
    }
    return catalog;
}

const SafeRegister* find_safe(std::string_view name) {
    for (const SafeRegister& safe : safe_write_registers()) {
        if (safe.name == name) return &safe;
    }
    return nullptr;
}

std::string safe_names() {
    std::string names;
    for (const SafeRegister& safe : safe_write_registers()) names += (names.empty() ? "" : ", ") + std::string(safe.name);
    return names;
}

}  // namespace

const std::vector<RegisterInfo>& register_catalog() {
    // Initialised once, even when several threads make the first call together.
    static const std::vector<RegisterInfo> catalog = build_catalog();
    return catalog;
}

const RegisterInfo* find_register_info(std::string_view name) {
    for (const RegisterInfo& info : register_catalog()) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

const std::vector<SafeRegister>& safe_write_registers() {
    // Both bounds are permitted values. A name must also exist in the control table, or the check
    // reports it as unknown before this list is consulted.
    static const std::vector<SafeRegister> registers{
        {"P_Coefficient", 0, 254},    {"D_Coefficient", 0, 254},         {"I_Coefficient", 0, 254},
        {"Max_Torque_Limit", 0, 1000}, {"Max_Temperature_Limit", 0, kHottestProtectedLimit_c}, {"Torque_Limit", 0, 1000},
        {"Acceleration", 0, 254},
    };
    return registers;
}

// The order of the tests decides which reason the user reads. Torque_Limit with 1000 is allowed
// and with 1001 is out of range. The info pointer is null just for an unknown name.
RegisterWriteCheck check_register_write(std::string_view name, std::int64_t value) {
    const RegisterInfo* info = find_register_info(name);
    if (!info) return {RegisterWriteVerdict::UnknownRegister, fmt::format("Register '{}' not found", name), nullptr};
    // These two are absent from the permitted list anyway; testing them here gives a message that
    // points to the wizard.
    if (name == "ID" || name == "Baud_Rate")
        return {RegisterWriteVerdict::Refused,
                fmt::format("{} is changed by the motor setup wizard only", name), info};
    if (info->read_only) return {RegisterWriteVerdict::Refused, fmt::format("{} is read-only", name), info};
    const SafeRegister* safe = find_safe(name);
    if (!safe)
        return {RegisterWriteVerdict::Refused,
                fmt::format("{} is not in the set the dashboard may write: {}", name, safe_names()), info};
    if (value < safe->minimum || value > safe->maximum)
        return {RegisterWriteVerdict::OutOfRange,
                fmt::format("{} takes values from {} to {}, got {}", name, safe->minimum, safe->maximum, value), info};
    return {RegisterWriteVerdict::Allowed, "", info};
}

}  // namespace velkor
