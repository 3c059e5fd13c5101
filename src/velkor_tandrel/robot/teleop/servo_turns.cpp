/*
 * Converts between degrees, raw servo steps and an unwrapped count that goes on past a full turn,
 * and decides whether a goal shares the shaft's turn. All of it rests on turn_of, which rounds
 * down, so negative counts fall into turns as evenly as positive ones.
 */
#include "velkor_tandrel/robot/teleop/servo_turns.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velkor::teleop {
namespace {

constexpr std::int64_t kHalfTurn = STEPS_PER_TURN / 2;

std::int64_t within_turn(std::int64_t steps) { return steps - turn_of(steps) * STEPS_PER_TURN; }

}  // namespace

std::int64_t turn_of(std::int64_t steps) {
    // Plain division would round -1 up to turn 0. Here -1 gives -((1 + 4095) / 4096) = -1, and
    // -4097 gives -2.
    return steps >= 0 ? steps / STEPS_PER_TURN : -((-steps + STEPS_PER_TURN - 1) / STEPS_PER_TURN);
}

std::int64_t unwrap(std::int64_t raw, std::int64_t previous) {
    // Starts in the previous reading's turn, then shifts by at most one. With previous 4090 and
    // raw 10, the gap of 4080 exceeds 2048, so the result is 4106.
    std::int64_t steps = raw + turn_of(previous) * STEPS_PER_TURN;
    if (steps - previous > kHalfTurn) steps -= STEPS_PER_TURN;
    if (previous - steps > kHalfTurn) steps += STEPS_PER_TURN;
    return steps;
}

Steps unwrap(const Steps& raw, const Steps& previous) {
    Steps out{};
    for (std::size_t i = 0; i < JOINTS; ++i) out[i] = unwrap(raw[i], previous[i]);
    return out;
}

Steps unwrapped_steps(const Degrees& degrees) {
    Steps out{};
    for (std::size_t i = 0; i < JOINTS; ++i)
        out[i] = static_cast<std::int64_t>(std::llround(degrees[i] * static_cast<double>(STEPS_PER_TURN) / 360.0));
    return out;
}

Degrees unwrapped_degrees(const Steps& steps) {
    Degrees out{};
    for (std::size_t i = 0; i < JOINTS; ++i) out[i] = degrees_of(steps[i]);
    return out;
}

std::optional<std::int64_t> step_in_shaft_turn(std::int64_t goal, std::int64_t shaft) {
    if (turn_of(goal) != turn_of(shaft)) return std::nullopt;
    return within_turn(goal);
}

std::string across_seam_message(const std::string& joint, std::int64_t goal, std::int64_t shaft) {
    return fmt::format(
        "The goal for '{}' lies across the servo's 0/{} seam from where its shaft stands (shaft at step {}, goal at "
        "step {} of the servo's turn): the servo would turn the long way, almost a full turn",
        joint, STEPS_PER_TURN - 1, within_turn(shaft), within_turn(goal));
}

}  // namespace velkor::teleop
