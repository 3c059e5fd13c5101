/*
 * Simulates a servo on demand: nothing happens between calls, and a read or write first moves the
 * shaft over the time since the last one. The register memory is the meeting point: writes leave
 * the goal, limits and torque there, advance turns them into motion and heat, and refresh_present
 * puts the outcome back into the present registers. Advancing comes before a change, so that the
 * elapsed time counts under the old settings. A second image holds the EEPROM bytes that a power
 * cycle restores.
 */
#include "sim/servo.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::sim {

Servo::Servo(const ServoSpec& servo_spec, Clock::time_point now)
    : shaft_(std::clamp(servo_spec.position, 0, 4095)),
      speed_(servo_spec.speed),
      voltage_(servo_spec.voltage),
      temperature_(servo_spec.temperature),
      last_(now) {
  memory_ = factory_memory(static_cast<int>(shaft_));
  put(reg::kId, 1, servo_spec.id & 0xFF);
  put(reg::kBaudRate, 1, servo_spec.baud_index & 0xFF);
  // Copied after the spec's id and rate are in, so both survive a power cycle without an unlocked
  // write.
  kept_ = memory_;
  put(reg::kLock, 1, servo_spec.lock);
  put(reg::kTorqueEnable, 1, servo_spec.torque ? 1 : 0);
  refresh_present();
}

int Servo::baud() const {
  int index = baud_index();
  return index < kBaudRateCount ? kBaudRates[index] : 0;
}

int Servo::get(int address, int width) const {
  int v = 0;
  for (int i = 0; i < width; ++i) v |= memory_[address + i] << (8 * i);
  return v;
}

void Servo::put(int address, int width, int value) {
  for (int i = 0; i < width; ++i) memory_[address + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
}

int Servo::target() const {
  int goal = get(reg::kGoalPosition, 2);
  int lo = get(reg::kMinAngleLimit, 2), hi = get(reg::kMaxAngleLimit, 2);
  // Limits count only when the upper exceeds the lower: 1000..2000 turns a goal of 3000 into 2000,
  // while 0..0 leaves it alone.
  if (hi > lo) goal = std::clamp(goal, lo, hi);
  return std::clamp(goal, 0, 4095);
}

void Servo::advance(Clock::time_point now) {
  double dt = std::chrono::duration<double>(now - last_).count();
  // Moves on even with torque off, or the idle time would later count as motion.
  last_ = now;
  velocity_ = 0;
  if (dt > 0 && memory_[reg::kTorqueEnable] != 0) {
    double speed = speed_;
    // Bit 15 is dropped, and 0 sets no limit. The register can only slow the servo: 4000 with a
    // speed_ of 3000 gives 3000.
    int goal_speed = get(reg::kGoalSpeed, 2) & 0x7FFF;
    if (goal_speed > 0) speed = std::min(speed, static_cast<double>(goal_speed));
    double to_go = target() - shaft_;
    double step = speed * dt;
    if (blocked_) {
      // held by an obstacle: the shaft stays, the servo keeps pushing
    } else if (std::abs(to_go) <= step) {
      // The last stretch is averaged over the interval: 20 steps to go in 10 ms give 2000 steps/s,
      // though 3000 was possible.
      if (to_go != 0) velocity_ = to_go / dt;
      shaft_ = target();
    } else {
      shaft_ += to_go > 0 ? step : -step;
      velocity_ = to_go > 0 ? speed : -speed;
    }
  }
  // Uses load_ as of the last refresh, the load during the elapsed interval, so it has to come
  // before refresh_present.
  heat(dt);
  refresh_present();
}

// Full load heats the motor by 1 degree C a second; up to a tenth of full load (holding)
// it keeps its temperature. It never cools by itself: `temperature` sets it.
void Servo::heat(double seconds) {
  if (seconds <= 0) return;
  // A load of 1000 gives 1 degree a second, 250 gives about 0.17, and 100 or less gives 0.
  double excess = std::max(0.0, load_ - 100.0) / 900.0;
  temperature_ = std::min(temperature_ + excess * seconds, 255.0);
}

// Load follows the work: none without torque, a little to hold, more while turning (more the
// faster), full against an obstacle.
double Servo::load_for(bool torque, bool moving) const {
  if (!torque) return 0;
  if (!moving) return 24;
  if (blocked_) return 1000;
  return 100 + std::min(std::abs(velocity_) / 3000.0, 1.0) * 150.0;
}

void Servo::refresh_present() {
  int position = static_cast<int>(std::lround(shaft_));
  put(reg::kPresentPosition, 2, std::clamp(position, 0, 4095));
  bool torque = memory_[reg::kTorqueEnable] != 0;
  // Compares the rounded position, so less than half a step short counts as arrived.
  bool moving = torque && position != target();
  int speed = static_cast<int>(std::lround(std::abs(velocity_)));
  // Sign-magnitude: bit 15 marks motion toward lower steps.
  put(reg::kPresentSpeed, 2, std::min(speed, 0x7FFF) | (velocity_ < 0 ? 0x8000 : 0));
  load_ = load_for(torque, moving);
  // Sign-magnitude: bit 10 of the load and bit 15 of the speed and current mark the drive
  // toward lower steps. Current follows the load: full load is about 2.7 A (415 x 6.5 mA).
  bool lower = position > target();
  int load = static_cast<int>(std::lround(load_));
  int current = static_cast<int>(std::lround(load_ * 0.415));
  put(reg::kPresentLoad, 2, load | (lower && load != 0 ? 0x400 : 0));
  put(reg::kPresentCurrent, 2, current | (lower && current != 0 ? 0x8000 : 0));
  put(reg::kPresentVoltage, 1, std::clamp(voltage_, 0, 255));
  // The fraction is cut off here but not in error_byte: at 70.5 with a limit of 70 the register
  // reads 70 and the error bit is set.
  put(reg::kPresentTemperature, 1, static_cast<int>(std::clamp(temperature_, 0.0, 255.0)));
  put(reg::kStatus, 1, error_byte());
  put(reg::kMoving, 1, moving ? 1 : 0);
}

std::uint8_t Servo::error_byte() const {
  int e = 0;
  if (voltage_ < memory_[reg::kMinVoltageLimit] || voltage_ > memory_[reg::kMaxVoltageLimit]) e |= error_bit::kVoltage;
  if (temperature_ > memory_[reg::kMaxTemperatureLimit]) e |= error_bit::kTemperature;
  return static_cast<std::uint8_t>(e);
}

std::vector<std::uint8_t> Servo::read(int address, int count, Clock::time_point now) {
  advance(now);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max(count, 0)), 0);
  for (int i = 0; i < count; ++i) {
    int a = address + i;
    if (a >= 0 && a < kMemorySize) out[i] = memory_[a];
  }
  return out;
}

int Servo::value(int address, int width, Clock::time_point now) {
  auto bytes = read(address, width, now);
  int v = 0;
  for (int i = 0; i < width; ++i) v |= bytes[i] << (8 * i);
  return v;
}

void Servo::write(int address, const std::uint8_t* data, int count, Clock::time_point now) {
  advance(now);
  for (int i = 0; i < count; ++i) {
    int a = address + i;
    if (a < 0 || a >= kMemorySize || is_read_only(a)) continue;
    memory_[a] = data[i];
    // Unlocking later does not save earlier changes: only bytes written while Lock is 0 reach
    // kept_.
    if (is_eeprom(a) && memory_[reg::kLock] == 0) kept_[a] = data[i];
  }
  refresh_present();
}

void Servo::move_by_hand(int steps, Clock::time_point now) {
  advance(now);
  // With torque on, the next advance drives toward the goal from here, unless the shaft is
  // blocked.
  shaft_ = std::clamp(steps, 0, 4095);
  refresh_present();
}

void Servo::power_cycle(Clock::time_point now) {
  advance(now);
  int position = get(reg::kPresentPosition, 2);
  for (int a = 0; a < kMemorySize; ++a)
    if (is_eeprom(a)) memory_[a] = kept_[a];
  put(reg::kTorqueEnable, 1, 0);
  put(reg::kAcceleration, 1, 0);
  put(reg::kGoalPosition, 2, position);
  put(reg::kGoalTime, 2, 0);
  put(reg::kGoalSpeed, 2, 0);
  // Needs the EEPROM restored first, since the limit comes from the kept Max_Torque_Limit.
  put(reg::kTorqueLimit, 2, get(reg::kMaxTorqueLimit, 2));
  put(reg::kLock, 1, 1);
  velocity_ = 0;
  refresh_present();
}

}  // namespace velkor::sim
