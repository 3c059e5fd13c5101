// One simulated servo: its register memory, the EEPROM copy kept across power cycles, and
// the shaft that torque drives toward the goal or a hand moves. Not thread-safe: the bus
// guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/control_table.hpp"
#include "sim/virtual_bus.hpp"

namespace velkor::sim {

class Servo {
 public:
  using Clock = std::chrono::steady_clock;

  Servo(const ServoSpec& servo_spec, Clock::time_point now);

  int id() const { return memory_[reg::kId]; }
  int baud_index() const { return memory_[reg::kBaudRate]; }
  // Rate the servo listens at; 0 when its Baud_Rate index is outside the table.
  int baud() const;

  // Brings the shaft and the present values up to `now`.
  void advance(Clock::time_point now);

  // Reads `count` bytes from `address` (bytes past the memory read as 0).
  std::vector<std::uint8_t> read(int address, int count, Clock::time_point now);
  // Value of a register of `width` bytes, low byte first.
  int value(int address, int width, Clock::time_point now);
  // Writes as a WRITE frame does: read-only bytes are ignored, EEPROM bytes are kept for
  // the next power-up only while Lock is 0.
  void write(int address, const std::uint8_t* data, int count, Clock::time_point now);

  void move_by_hand(int steps, Clock::time_point now);
  void set_voltage(int decivolts) { voltage_ = decivolts; }
  void set_temperature(int celsius, Clock::time_point now) {
    advance(now);
    temperature_ = celsius;
    refresh_present();
  }
  // A blocked shaft cannot turn: torque toward an unreached goal then drives at full load.
  void set_blocked(bool blocked, Clock::time_point now) {
    advance(now);
    blocked_ = blocked;
    refresh_present();
  }
  void set_speed(double steps_per_second) { speed_ = steps_per_second; }
  void power_cycle(Clock::time_point now);

  // Error byte of a status packet: voltage outside the limits, temperature over the limit.
  std::uint8_t error_byte() const;
  int return_delay_us() const { return memory_[reg::kReturnDelay] * 2; }
  int response_status_level() const { return memory_[reg::kResponseStatusLevel]; }

  Fault fault = Fault::None;
  std::chrono::milliseconds fault_delay{1500};

 private:
  int get(int address, int width) const;
  void put(int address, int width, int value);
  int target() const;
  void refresh_present();
  double load_for(bool torque, bool moving) const;
  void heat(double seconds);

  std::array<std::uint8_t, kMemorySize> memory_{};
  std::array<std::uint8_t, kMemorySize> kept_{};  // EEPROM contents at the next power-up
  double shaft_ = 2048;
  double speed_ = 3000;
  int voltage_ = 120;
  double temperature_ = 32;
  bool blocked_ = false;
  double load_ = 0;  // Present_Load magnitude, 0.1 % of duty
  double velocity_ = 0;  // signed steps/s during the last advance
  Clock::time_point last_;
};

}  // namespace velkor::sim
