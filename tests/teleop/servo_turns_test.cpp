/*
 * Checks the arithmetic that follows a servo past the 0/4095 seam of its step counter. unwrap
 * extends a raw reading to a count that runs on over several turns, turn_of tells which turn such
 * a count is in, and step_in_shaft_turn lets a goal through only in the shaft's own turn. The last
 * tests cover the message for a refused goal and the conversion between degrees and unwrapped
 * steps.
 */
#include "velkor_tandrel/robot/teleop/servo_turns.hpp"

#include <gtest/gtest.h>
#include "tests/support/case_names.hpp"

#include <utility>
#include <vector>

namespace velkor::teleop {
namespace {

// Turns are rounded down, not towards zero: step -1 belongs to turn -1, where plain integer
// division would give 0.
TEST(ServoTurns, TurnOfAStepCount) {
    for (const auto& [steps, turn] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {4095, 0}, {4096, 1}, {8191, 1}, {-1, -1}, {-4096, -1}, {-4097, -2}})
        EXPECT_EQ(turn_of(steps), turn) << steps;
}

struct UnwrapCase {
    const char* what;
    std::int64_t raw;
    std::int64_t previous;
    std::int64_t expected;
};

class Unwrap : public testing::TestWithParam<UnwrapCase> {};

TEST_P(Unwrap, AReadingThatJumpsMoreThanHalfATurnCrossedTheSeam) {
    const auto& c = GetParam();
    EXPECT_EQ(unwrap(c.raw, c.previous), c.expected) << c.what;
}

// The reading is moved by whole turns to lie near the previous count: 4000 after 100 is a jump of
// 3900, more than 2048, so it becomes 4000 - 4096 = -96. A jump of exactly 2048 stays as read.
INSTANTIATE_TEST_SUITE_P(
    Cases, Unwrap,
    testing::Values(UnwrapCase{"a small move stays in its turn", 1600, 1500, 1600},
                    UnwrapCase{"turned down across the seam", 4000, 100, -96},
                    UnwrapCase{"turned up across the seam", 30, 4090, 4126},
                    UnwrapCase{"standing in the turn below", 4000, -96, -96},
                    UnwrapCase{"back up across the seam", 100, -96, 100},
                    UnwrapCase{"two turns up", 10, 8190, 8202},
                    UnwrapCase{"half a turn exactly is no crossing", 2148, 100, 2148}),
    velkor::testing_support::NamedByWhat());

// An empty result means that the goal must not be sent.
struct SeamCase {
    const char* what;
    std::int64_t goal;
    std::int64_t shaft;
    std::optional<std::int64_t> expected;
};

class SeamRule : public testing::TestWithParam<SeamCase> {};

TEST_P(SeamRule, AGoalGoesOutOnlyInTheShaftsTurn) {
    const auto& c = GetParam();
    EXPECT_EQ(step_in_shaft_turn(c.goal, c.shaft), c.expected) << c.what;
}

// Only the turns are compared, not the distance. What goes out is the step within the turn: -50 +
// 4096 = 4046, and 8000 - 4096 = 3904.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeamRule,
    testing::Values(SeamCase{"same turn, the long way inside it is the goal asked for", 57, 4000, 57},
                    SeamCase{"shaft turned below the seam, goal above it", 57, -96, std::nullopt},
                    SeamCase{"both below the seam: sent as the servo's step", -50, -96, 4046},
                    SeamCase{"goal past the top of the turn", 4126, 4090, std::nullopt},
                    SeamCase{"both a turn up", 8000, 5000, 3904},
                    SeamCase{"the turn's last step", 4095, 10, 4095}),
    velkor::testing_support::NamedByWhat());

TEST(ServoTurns, TheSeamMessageNamesTheJointAndBothStepsInTheServosTurn) {
    EXPECT_EQ(across_seam_message("wrist_roll", 57, -96),
              "The goal for 'wrist_roll' lies across the servo's 0/4095 seam from where its shaft stands (shaft at "
              "step 4000, goal at step 57 of the servo's turn): the servo would turn the long way, almost a full turn");
}

// 360 / 4096 is 45 / 512, which a double holds exactly, so both directions can be compared for
// equality. Negative angles and those past 360 keep their turn.
TEST(ServoTurns, DegreesOfTheUnwrappedFrameKeepTheirTurn) {
    const Degrees degrees{-8.4375, 0.0, 180.0, 359.912109375, 362.63671875, 720.0};
    const Steps steps{-96, 0, 2048, 4095, 4126, 8192};
    EXPECT_EQ(unwrapped_steps(degrees), steps);
    EXPECT_EQ(unwrapped_degrees(steps), degrees);
}

}  // namespace
}  // namespace velkor::teleop
