// Cartesian changes and gripper openings turned into joint goals in dashboard degrees, over
// joints whose zeros and signs differ from the model's, and the file record of that frame.
#include "velkor_tandrel/robot/kinematics/goal_planning.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkor::kinematics {
namespace {

using Json = nlohmann::ordered_json;

// Bounds far outside one turn, so that a plan checked against them is not refused for a joint's
// limits.
constexpr DashboardLimits kWide{{{-1000, 1000}, {-1000, 1000}, {-1000, 1000}, {-1000, 1000}, {-1000, 1000}, {-1000, 1000}}};

// A zeroed arm whose servos read 2048-ish numbers and two of whose horns were mounted the
// other way round; it stands a little away from the zero pose.
ArmSetup zeroed_setup() {
    ArmSetup setup;
    // A model angle is the sign times the reading's distance from its zero. For kPresent, 10
    // degrees from each zero, this gives 10, 10, 10, -10 and 10 for the arm's joints: the second
    // reading is below its zero but has sign -1.
    setup.zeros_deg = {181.0, 175.5, 190.0, 178.0, 182.0, 30.0};
    setup.signs = {1, -1, 1, -1, 1, 1};
    setup.zero_set = true;
    return setup;
}
const DashboardAngles kPresent{191.0, 165.5, 200.0, 188.0, 192.0, 40.0};

// Overwrites the arm's joints with their goals and leaves any reading beyond them, such as the
// gripper's, as it was. The result is what the dashboard would read once the arm has arrived.
DashboardAngles with_goals(const DashboardAngles& present, const ArmGoals& goals) {
    DashboardAngles moved = present;
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) moved[i] = goals[i];
    return moved;
}

// Goes from readings to a pose by the forward direction, so a plan is checked by where it really
// puts the tool and not by the inverse that produced it.
ToolPose pose_at(const ArmSetup& setup, const DashboardAngles& dashboard) {
    return setup.kinematics().forward(setup.arm_model_angles(dashboard));
}

ArmGoals planned(const ArmSetup& setup, const DashboardAngles& present, const CartesianDelta& delta,
                 const DashboardLimits& limits = kWide) {
    const auto result = plan_cartesian_delta(setup, present, delta, limits);
    // ADD_FAILURE records the refusal's text without ending the test; the std::get after it then
    // throws on a Refusal, which ends it. Without this line the reason would be lost behind a bad
    // variant access.
    if (const auto* refusal = std::get_if<Refusal>(&result)) ADD_FAILURE() << refusal->message;
    return std::get<ArmGoals>(result);
}

TEST(CartesianPlanning, TranslationMovesTheToolPointByTheChangeAndKeepsThePitch) {
    const ArmSetup setup = zeroed_setup();
    const ToolPose before = pose_at(setup, kPresent);
    // A change holds x, y and z in mm, then roll, pitch and yaw in degrees, in that order.
    const CartesianDelta deltas[] = {{-20, 0, -20, 0, 0, 0}, {5, 0, 0, 0, 0, 0}, {0, -5, 0, 0, 0, 0}, {0, 0, 5, 0, 0, 0}};
    for (const auto& delta : deltas) {
        // Each change starts from kPresent again and not from the previous result, so the cases do
        // not depend on their order.
        const ToolPose after = pose_at(setup, with_goals(kPresent, planned(setup, kPresent, delta)));
        EXPECT_NEAR(after.position_mm.x - before.position_mm.x, delta[0], 1e-6);
        EXPECT_NEAR(after.position_mm.y - before.position_mm.y, delta[1], 1e-6);
        EXPECT_NEAR(after.position_mm.z - before.position_mm.z, delta[2], 1e-6);
        EXPECT_NEAR(after.pitch_deg, before.pitch_deg, 1e-6);
        EXPECT_NEAR(after.roll_deg, before.roll_deg, 1e-6);
    }
}

TEST(CartesianPlanning, RotationsTurnTheirOwnJoints) {
    const ArmSetup setup = zeroed_setup();
    const ToolPose before = pose_at(setup, kPresent);

    // Roll turns wrist_roll alone; yaw turns the pan alone (counter-clockwise seen from above,
    // so the pan's model angle falls); pitch turns the gripper about the tool point.
    const ArmGoals rolled = planned(setup, kPresent, {0, 0, 0, 0.5, 0, 0});
    // The four joints before wrist_roll must keep their readings: a pure roll may not be spread
    // over the arm.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(rolled[i], kPresent[i], 1e-9);
    EXPECT_NEAR(rolled[4], kPresent[4] + 0.5, 1e-9);

    const ArmGoals swung = planned(setup, kPresent, {0, 0, 0, 0, 0, 10});
    // The pan's sign is +1 here, so the fall of its model angle shows unchanged in the reading:
    // 191 becomes 181.
    EXPECT_NEAR(swung[0], kPresent[0] - 10.0, 1e-6);
    for (int i = 1; i < 5; ++i) EXPECT_NEAR(swung[i], kPresent[i], 1e-6);

    const ToolPose pitched = pose_at(setup, with_goals(kPresent, planned(setup, kPresent, {0, 0, 0, 0, -0.5, 0})));
    EXPECT_NEAR(pitched.pitch_deg, before.pitch_deg - 0.5, 1e-6);
    // The distance in space between the two tool points must vanish, so the other joints have to
    // make up for the turn of the gripper.
    EXPECT_NEAR(std::hypot(pitched.position_mm.x - before.position_mm.x, pitched.position_mm.y - before.position_mm.y,
                           pitched.position_mm.z - before.position_mm.z),
                0.0, 1e-6);
}

TEST(CartesianPlanning, JointsAcrossTheWholeTurnGoTheShortWay) {
    // The pan reads 175° against a zero of -170°: one model degree of 345, that is -15.
    ArmSetup setup = zeroed_setup();
    setup.zeros_deg[0] = -170.0;
    DashboardAngles present = kPresent;
    present[0] = 175.0;
    const ArmGoals goals = planned(setup, present, {0, 0, 0, 0, 0, 2});
    // A yaw of +2 lowers the model angle from -15 to -17, which is -170 - 17 = -187 on the
    // dashboard. The goal must be given as the equal angle 173, beside the present 175; -187 would
    // send the joint round the whole turn.
    EXPECT_NEAR(goals[0], 173.0, 1e-6);
}

TEST(CartesianPlanning, RefusalsNameTheReason) {
    const ArmSetup setup = zeroed_setup();
    DashboardLimits tight = kWide;
    // The elbow reads 200 in kPresent, so it starts inside the band and has one degree on either
    // side. The 20 mm descent needs more than that.
    tight[2] = {199.0, 201.0};  // elbow_flex, held in a narrow band
    struct Case {
        const char* name;
        ArmSetup setup;
        CartesianDelta delta;
        DashboardLimits limits;
        const char* reason;
    };
    ArmSetup not_zeroed = setup;
    not_zeroed.zero_set = false;
    // Each case spoils one thing and keeps the rest valid, so the expected reason is not hidden by
    // another refusal.
    const Case cases[] = {
        {"before the zero pose was taken", not_zeroed, {5, 0, 0, 0, 0, 0}, kWide, "zero pose"},
        {"out of reach", setup, {400, 0, 0, 0, 0, 0}, kWide, "Out of reach"},
        {"beyond a joint's recorded limits", setup, {0, 0, -20, 0, 0, 0}, tight, "elbow_flex"},
        {"not a number", setup, {NAN, 0, 0, 0, 0, 0}, kWide, "finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = plan_cartesian_delta(c.setup, kPresent, c.delta, c.limits);
        ASSERT_TRUE(std::holds_alternative<Refusal>(result));
        // Looks for a telling part of the message, so its wording can change as long as it still
        // names the reason.
        EXPECT_NE(std::get<Refusal>(result).message.find(c.reason), std::string::npos) << std::get<Refusal>(result).message;
    }
}

TEST(GripperPlanning, OpeningAndGoalFollowTheRecordedRangeAndTheSign) {
    struct Case {
        int sign;
        std::array<double, 2> limits;
        double present;
        double opening;
        double goal_half_open;
        double goal_closed;
    };
    // The opening is the distance from the closed end over the range: (30 - 10) / 80 = 0.25 with
    // sign +1. With sign -1 the closed end is 90, so the same reading gives (90 - 30) / 80 = 0.75.
    // The half-open goal is 50 in both directions, so only the closed goal and the opening reveal
    // the sign.
    const Case cases[] = {
        {+1, {10.0, 90.0}, 30.0, 0.25, 50.0, 10.0},
        {+1, {90.0, 10.0}, 30.0, 0.25, 50.0, 10.0},  // a range recorded in reverse order
        {-1, {10.0, 90.0}, 30.0, 0.75, 50.0, 90.0},  // a horn mounted the other way closes upward
    };
    for (const auto& c : cases) {
        ArmSetup setup;
        setup.zeros_deg[5] = 10.0;
        setup.signs[5] = c.sign;
        EXPECT_NEAR(*gripper_opening(setup, c.limits, c.present), c.opening, 1e-9);
        // std::get<double> throws when the answer is a Refusal, so a refused goal fails the test
        // as well.
        EXPECT_NEAR(std::get<double>(gripper_goal(setup, c.limits, 0.5)), c.goal_half_open, 1e-9);
        EXPECT_NEAR(std::get<double>(gripper_goal(setup, c.limits, 0.0)), c.goal_closed, 1e-9);
    }
}

TEST(GripperPlanning, WithoutARecordedRangeOrWithABadFractionItIsRefused) {
    const ArmSetup setup;
    // Limits of the full -180 to 180 count as no recorded range, so there is no closed end to
    // measure an opening from.
    EXPECT_FALSE(gripper_opening(setup, {-180.0, 180.0}, 0.0).has_value());
    EXPECT_NE(std::get<Refusal>(gripper_goal(setup, {-180.0, 180.0}, 1.0)).message.find("no recorded range"),
              std::string::npos);
    // The range is valid here, so the refusal comes from the fraction: 1.5 is refused, not cut
    // down to 1.
    EXPECT_NE(std::get<Refusal>(gripper_goal(setup, {10.0, 90.0}, 1.5)).message.find("between 0"), std::string::npos);
}

TEST(ArmSetupRecord, RoundTripsAndToleratesMissingOrMalformedMembers) {
    ArmSetup setup = zeroed_setup();
    setup.model = ArmModel::SO100;
    setup.tool_point_mm = Vec3{110.0, 0.0, -5.0};
    const Json record = to_json(setup);
    // The texts are compared, and ordered_json keeps the order of insertion, so the members' order
    // has to survive as well as their values.
    EXPECT_EQ(record.dump(), to_json(arm_setup_from_json(record)).dump());

    const ArmSetup defaults;
    EXPECT_EQ(to_json(arm_setup_from_json(Json::object())).dump(), to_json(defaults).dump());
    // Four kinds of damage: an unknown model, too few signs, text in place of a list and a number
    // in place of a bool. Each such member falls back to its default and none makes the reading
    // throw.
    const Json malformed = {{"model", "so999"}, {"signs", {1, -1}}, {"zeros_deg", "none"}, {"zero_set", 1}};
    EXPECT_EQ(to_json(arm_setup_from_json(malformed)).dump(), to_json(defaults).dump());
}

}  // namespace
}  // namespace velkor::kinematics
