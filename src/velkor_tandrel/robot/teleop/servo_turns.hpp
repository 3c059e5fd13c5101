#pragma once
// Turns and the seam: a servo knows one turn, 0 to 4095 steps, and drives from where its
// shaft stands straight to the goal inside that turn; it never crosses its 0/4095 seam.
// The follower loop works in each arm's unwrapped frame, where a shaft turned across the
// seam stands in the next (or previous) turn, as the bus's position readings count it.
// Every goal the loop sends, whatever gave it (the leader, an episode, the start ramp),
// passes the one rule here: a goal in the shaft's turn goes out as its step in that turn;
// a goal in another turn lies across the seam from the shaft (the servo would turn the
// long way, almost a full turn) and is not sent.
// Thread: functions of values; any thread.
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velkor::teleop {

inline constexpr std::int64_t STEPS_PER_TURN = 4096;

// The turn a step count of the unwrapped frame lies in: 0 for 0..4095, 1 for 4096..8191,
// -1 for -4096..-1.
std::int64_t turn_of(std::int64_t steps);

// A raw reading (0..4095) put in the turn that brings it nearest `previous` (unwrapped): a
// reading that jumps by more than half a turn has crossed the seam.
std::int64_t unwrap(std::int64_t raw, std::int64_t previous);
Steps unwrap(const Steps& raw, const Steps& previous);

// Degrees of the unwrapped frame (the bus's scale, 4096 steps a turn) as their nearest
// steps, in whatever turn they lie; and back.
Steps unwrapped_steps(const Degrees& degrees);
Degrees unwrapped_degrees(const Steps& steps);

// The seam rule for one goal: its step in the servo's own turn (0..4095), or nothing when
// it lies in another turn than `shaft` (both unwrapped).
std::optional<std::int64_t> step_in_shaft_turn(std::int64_t goal, std::int64_t shaft);

// Why `joint`'s goal is not sent: "The goal for 'wrist_roll' lies across the servo's 0/4095
// seam from where its shaft stands (shaft at step 4000, goal at step 57 of the servo's turn):
// the servo would turn the long way, almost a full turn".
std::string across_seam_message(const std::string& joint, std::int64_t goal, std::int64_t shaft);

}  // namespace velkor::teleop
