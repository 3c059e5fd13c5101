// The simulator's own copy of the servo's memory layout (STS3215 class): register names,
// addresses and widths, which bytes are EEPROM and which are read-only, and the factory
// contents. Kept apart from the program's protocol layer on purpose, so that a
// misunderstanding shared by both cannot hide.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::sim {

struct Register {
  std::string_view name;
  int address;
  int width;  // bytes, low byte first on the wire and in memory
};

// All 46 rows, in the order of the control table.
extern const std::array<Register, 46> kControlTable;

std::optional<Register> find_register(std::string_view name);

// Size of a servo's memory image.
inline constexpr int kMemorySize = 128;

// Addresses of the registers the simulator gives behaviour to.
namespace reg {
inline constexpr int kFirmwareMajor = 0;
inline constexpr int kFirmwareMinor = 1;
inline constexpr int kModel = 3;
inline constexpr int kId = 5;
inline constexpr int kBaudRate = 6;
inline constexpr int kReturnDelay = 7;
inline constexpr int kResponseStatusLevel = 8;
inline constexpr int kMinAngleLimit = 9;
inline constexpr int kMaxAngleLimit = 11;
inline constexpr int kMaxTemperatureLimit = 13;
inline constexpr int kMaxVoltageLimit = 14;
inline constexpr int kMinVoltageLimit = 15;
inline constexpr int kMaxTorqueLimit = 16;
inline constexpr int kTorqueEnable = 40;
inline constexpr int kAcceleration = 41;
inline constexpr int kGoalPosition = 42;
inline constexpr int kGoalTime = 44;
inline constexpr int kGoalSpeed = 46;
inline constexpr int kTorqueLimit = 48;
inline constexpr int kLock = 55;
inline constexpr int kPresentPosition = 56;
inline constexpr int kPresentSpeed = 58;
inline constexpr int kPresentLoad = 60;
inline constexpr int kPresentVoltage = 62;
inline constexpr int kPresentTemperature = 63;
inline constexpr int kStatus = 65;
inline constexpr int kMoving = 66;
inline constexpr int kPresentCurrent = 69;
inline constexpr int kMaximumAcceleration = 85;
}  // namespace reg

// STS3215 model number as held in Model.
inline constexpr int kModelNumber = 777;

// EEPROM area: 0..39 (identity, limits, offsets, gains) and 80..127 (factory settings,
// Maximum_Acceleration). RAM: 40..79.
constexpr bool is_eeprom(int address) { return address < 40 || address >= 80; }
// Read-only: firmware and model (0..4) and the present values and status (56..79).
constexpr bool is_read_only(int address) {
  return address < reg::kId || (address >= reg::kPresentPosition && address < 80);
}

// Error bits of a status packet (and of the Status register).
namespace error_bit {
inline constexpr int kVoltage = 1 << 0;
inline constexpr int kAngle = 1 << 1;
inline constexpr int kTemperature = 1 << 2;
inline constexpr int kCurrent = 1 << 3;
inline constexpr int kOverload = 1 << 5;
}  // namespace error_bit

// A memory image with the factory contents (id 1, Baud_Rate 0, Lock 1, torque off) and the
// shaft at `position`.
std::array<std::uint8_t, kMemorySize> factory_memory(int position);

}  // namespace velkor::sim
