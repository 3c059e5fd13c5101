/*
 * Holds the register map and builds the memory image a simulated servo starts from. A lookup by
 * name scans the map and yields an address and a width for use on the raw memory. The factory
 * image does not consult the map: it is written by address through one low-byte-first helper, so a
 * register that moves or changes width must be changed in both places.
 */
#include "sim/control_table.hpp"

namespace velkor::sim {

// The array size is fixed at 46: an extra row fails to compile, while a removed one leaves an
// empty-named row at address 0. Bytes without a row, such as 0 and 1 or 50..54, can be reached by
// address only.
const std::array<Register, 46> kControlTable = {{
    {"Model", 3, 2},
    {"ID", 5, 1},
    {"Baud_Rate", 6, 1},
    {"Return_Delay", 7, 1},
    {"Response_Status_Level", 8, 1},
    {"Min_Angle_Limit", 9, 2},
    {"Max_Angle_Limit", 11, 2},
    {"Max_Temperature_Limit", 13, 1},
    {"Max_Voltage_Limit", 14, 1},
    {"Min_Voltage_Limit", 15, 1},
    {"Max_Torque_Limit", 16, 2},
    {"Phase", 18, 1},
    {"Unloading_Condition", 19, 1},
    {"LED_Alarm_Condition", 20, 1},
    {"P_Coefficient", 21, 1},
    {"D_Coefficient", 22, 1},
    {"I_Coefficient", 23, 1},
    {"Minimum_Startup_Force", 24, 2},
    {"CW_Dead_Zone", 26, 1},
    {"CCW_Dead_Zone", 27, 1},
    {"Protection_Current", 28, 2},
    {"Angular_Resolution", 30, 1},
    {"Offset", 31, 2},
    {"Mode", 33, 1},
    {"Protective_Torque", 34, 1},
    {"Protection_Time", 35, 1},
    {"Overload_Torque", 36, 1},
    {"Speed_closed_loop_P_proportional_coefficient", 37, 1},
    {"Over_Current_Protection_Time", 38, 1},
    {"Velocity_closed_loop_I_integral_coefficient", 39, 1},
    {"Torque_Enable", 40, 1},
    {"Acceleration", 41, 1},
    {"Goal_Position", 42, 2},
    {"Goal_Time", 44, 2},
    {"Goal_Speed", 46, 2},
    {"Torque_Limit", 48, 2},
    {"Lock", 55, 1},
    {"Present_Position", 56, 2},
    {"Present_Speed", 58, 2},
    {"Present_Load", 60, 2},
    {"Present_Voltage", 62, 1},
    {"Present_Temperature", 63, 1},
    {"Status", 65, 1},
    {"Moving", 66, 1},
    {"Present_Current", 69, 2},
    {"Maximum_Acceleration", 85, 2},
}};

// The match is exact and case-sensitive, so "id" finds nothing; the caller has to handle the empty
// result.
std::optional<Register> find_register(std::string_view name) {
  for (const auto& r : kControlTable)
    if (r.name == name) return r;
  return std::nullopt;
}

namespace {
// Stores the low byte first: 4095 (0x0FFF) at address 11 puts 0xFF in 11 and 0x0F in 12. The
// address is not checked, so address + width must stay within kMemorySize.
void put(std::array<std::uint8_t, kMemorySize>& m, int address, int width, int value) {
  for (int i = 0; i < width; ++i) m[address + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}
}  // namespace

std::array<std::uint8_t, kMemorySize> factory_memory(int position) {
  // Zero-filled, so registers not set below start at 0; for Goal_Speed that means the servo's own
  // speed applies.
  std::array<std::uint8_t, kMemorySize> m{};
  put(m, reg::kFirmwareMajor, 1, 3);
  put(m, reg::kFirmwareMinor, 1, 10);
  put(m, reg::kModel, 2, kModelNumber);
  put(m, reg::kId, 1, 1);
  put(m, reg::kBaudRate, 1, 0);
  put(m, reg::kReturnDelay, 1, 0);
  put(m, reg::kResponseStatusLevel, 1, 1);
  put(m, reg::kMinAngleLimit, 2, 0);
  put(m, reg::kMaxAngleLimit, 2, 4095);
  put(m, reg::kMaxTemperatureLimit, 1, 70);
  put(m, reg::kMaxVoltageLimit, 1, 140);
  put(m, reg::kMinVoltageLimit, 1, 40);
  put(m, reg::kMaxTorqueLimit, 2, 1000);
  put(m, 18, 1, 12);   // Phase
  put(m, 19, 1, 44);   // Unloading_Condition
  put(m, 20, 1, 47);   // LED_Alarm_Condition
  put(m, 21, 1, 32);   // P_Coefficient
  put(m, 22, 1, 32);   // D_Coefficient
  put(m, 23, 1, 0);    // I_Coefficient
  put(m, 24, 2, 16);   // Minimum_Startup_Force
  put(m, 26, 1, 1);    // CW_Dead_Zone
  put(m, 27, 1, 1);    // CCW_Dead_Zone
  put(m, 28, 2, 500);  // Protection_Current
  put(m, 30, 1, 1);    // Angular_Resolution
  put(m, 31, 2, 0);    // Offset
  put(m, 33, 1, 0);    // Mode: position servo
  put(m, 34, 1, 20);   // Protective_Torque
  put(m, 35, 1, 200);  // Protection_Time
  put(m, 36, 1, 80);   // Overload_Torque
  put(m, 37, 1, 10);   // Speed loop P
  put(m, 38, 1, 200);  // Over_Current_Protection_Time
  put(m, 39, 1, 200);  // Velocity loop I
  put(m, reg::kTorqueEnable, 1, 0);
  put(m, reg::kAcceleration, 1, 0);
  // Goal and present position start equal, so switching torque on does not move the shaft.
  put(m, reg::kGoalPosition, 2, position);
  put(m, reg::kTorqueLimit, 2, 1000);
  put(m, reg::kLock, 1, 1);
  put(m, reg::kPresentPosition, 2, position);
  put(m, reg::kPresentVoltage, 1, 120);
  put(m, reg::kPresentTemperature, 1, 32);
  put(m, reg::kMaximumAcceleration, 2, 0);
  return m;
}

}  // namespace velkor::sim
