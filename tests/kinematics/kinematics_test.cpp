// The arm's forward kinematics against the geometry's reference points, and the inverse
// against the forward over the workspace.
#include "velkor_tandrel/robot/kinematics/arm_kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velkor::kinematics {
namespace {

double distance(Vec3 a, Vec3 b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

// The expected tool point is in the base's frame, in mm.
struct ForwardCase {
    const char* name;
    ModelAngles angles;
    Vec3 tool_mm;
    double pitch_deg;
};

// Reference points of the SO-101, and two poses that check each joint's sense of turning.
const ForwardCase kForwardCases[] = {
    {"zero pose", {0, 0, 0, 0, 0}, {391.36, 0.0, 226.47}, 0.0},
    // Positive pan swings the arm toward -y: a quarter turn puts the tool on the -y side.
    {"pan a quarter turn", {90, 0, 0, 0, 0}, {38.84, -352.52, 226.47}, 0.0},
    // Wrist straight down: the tool point hangs 159.23 mm under the wrist_flex axis, 7.9 mm back.
    {"wrist pitched down", {0, 0, 0, 90, 0}, {232.13 - 7.9, 0.0, 234.37 - 159.23}, -90.0},
};

TEST(ArmKinematics, ForwardMatchesReferencePoints) {
    const ArmKinematics so101;
    for (const auto& c : kForwardCases) {
        SCOPED_TRACE(c.name);
        const ToolPose pose = so101.forward(c.angles);
        // The reference points are given to hundredths of a millimetre, hence the 0.05 mm
        // allowance; the pitch follows directly from the angles and is held to 1e-9.
        EXPECT_LT(distance(pose.position_mm, c.tool_mm), 0.05);
        EXPECT_NEAR(pose.pitch_deg, c.pitch_deg, 1e-9);
    }
}

TEST(ArmKinematics, ForwardAgreesWithThePlanarModelWhileRollIsZero) {
    const ArmKinematics so101;
    for (double lift = -60; lift <= 60; lift += 30)
        for (double elbow = -45; elbow <= 90; elbow += 45)
            for (double flex = -60; flex <= 60; flex += 60) {
                const double rad = M_PI / 180.0;
                // Angles of the three links above the horizontal. The first two links already
                // stand at 76.03 and 2.21 degrees in the zero pose, and each joint's angle lowers
                // its own link and those after it, so the terms add up along the arm.
                const double a1 = (76.03 - lift) * rad, a2 = (2.21 - lift - elbow) * rad, a3 = (-lift - elbow - flex) * rad;
                // r is the distance from the pan axis and z the height. In the zero pose r is
                // about 30.39 + 28.00 + 134.90 + 159.23 = 352.52, which with the pan axis at x =
                // 38.84 gives the reference x of 391.36. The 7.9 terms are the tool's offset at
                // right angles to the gripper.
                const double r = 30.39 + 116.0 * std::cos(a1) + 135.0 * std::cos(a2) + 159.23 * std::cos(a3) + 7.9 * std::sin(a3);
                const double z = 116.60 + 116.0 * std::sin(a1) + 135.0 * std::sin(a2) + 159.23 * std::sin(a3) - 7.9 * std::cos(a3);
                // The pan of 30 degrees turns the planar reach about the axis at x = 38.84,
                // towards -y.
                const Vec3 planar{38.84 + r * std::cos(30 * rad), -r * std::sin(30 * rad), z};
                EXPECT_LT(distance(so101.forward({30, lift, elbow, flex, 0}).position_mm, planar), 0.05)
                    << lift << " " << elbow << " " << flex;
            }
}

TEST(ArmKinematics, RollMovesTheToolOnlyThroughItsOffset) {
    const ArmKinematics so101;
    const Vec3 straight = so101.forward({0, 0, 0, 0, 0}).position_mm;
    const Vec3 rolled = so101.forward({0, 0, 0, 0, 90}).position_mm;
    // A quarter turn carries the tool point round a circle of radius 7.9 mm, so it moves by the
    // chord, 7.9 * √2 or about 11.17 mm.
    EXPECT_NEAR(distance(straight, rolled), 7.9 * std::sqrt(2.0), 0.05);
    EXPECT_NEAR(rolled.x, straight.x, 0.01);  // the roll axis points along x in the zero pose
}

// Goes from angles to a pose, back through the inverse and forward again, for both models. The
// poses are compared and not the angles, because other angles may reach the same pose.
TEST(ArmKinematics, InverseOfForwardOverTheWorkspace) {
    for (const ArmModel model : {ArmModel::SO101, ArmModel::SO100}) {
        const ArmKinematics arm(model);
        int solved = 0;
        for (double pan = -100; pan <= 100; pan += 25)
            for (double lift = -90; lift <= 90; lift += 15)
                for (double elbow = -60; elbow <= 90; elbow += 15)
                    for (double flex = -90; flex <= 90; flex += 30)
                        for (double roll = -150; roll <= 150; roll += 75) {
                            const ModelAngles angles{pan, lift, elbow, flex, roll};
                            // The projection below measures how far the tool lies from the pan
                            // axis along the direction the arm faces, which is (cos pan, -sin pan)
                            // because a positive pan turns towards -y.
                            const ToolPose pose = arm.forward(angles);
                            // Poses with the tool behind the pan axis are the other branch of the arm.
                            const double ahead = (pose.position_mm.x - arm.pan_axis_x()) * std::cos(pan * M_PI / 180) -
                                                 pose.position_mm.y * std::sin(pan * M_PI / 180);
                            // The 30 mm margin also leaves out poses close to the axis, where the
                            // direction of the tool no longer settles the pan.
                            if (ahead < 30.0) continue;
                            const auto result = arm.inverse(pose);
                            // ASSERT ends the whole test at the first failure, so one fault does
                            // not print thousands of messages.
                            ASSERT_TRUE(std::holds_alternative<ModelAngles>(result))
                                << std::get<Refusal>(result).message << " at " << pan << " " << lift << " " << elbow;
                            const ToolPose again = arm.forward(std::get<ModelAngles>(result));
                            ASSERT_LT(distance(again.position_mm, pose.position_mm), 0.1);
                            ASSERT_NEAR(again.pitch_deg, pose.pitch_deg, 1e-6);
                            ++solved;
                        }
        // The grid has 9 * 13 * 11 * 7 * 5 = 45,045 poses per model. This floor makes sure that
        // the skipping above does not leave the loop with little to check.
        EXPECT_GT(solved, 10000) << model_name(model);
    }
}

struct RefusedCase {
    const char* name;
    ToolPose target;
    const char* reason;
};

TEST(ArmKinematics, UnreachableAndOutOfRangeTargetsAreRefusedWithTheReason) {
    // In the folded case the wrist would be at r = 233 - 38.84 - 159.23 = 34.93 and z = 109 + 7.9
    // = 116.9, about 4.5 mm from the lift axis, while links of 116 and 135 mm cannot fold closer
    // than 19 mm. In the far case the same sum puts it about 480 mm away, against the 251 mm of
    // both links stretched.
    const RefusedCase cases[] = {
        {"far beyond the reach", {{700.0, 0.0, 200.0}, 0.0, 0.0}, "Out of reach"},
        {"on the base's axis", {{38.84, 0.0, 300.0}, 0.0, 0.0}, "Out of reach"},
        {"folded closer than the links allow", {{233.0, 0.0, 109.0}, 0.0, 0.0}, "closer than the arm can fold"},
        {"behind the arm", {{-250.0, 0.0, 150.0}, 0.0, 0.0}, "shoulder_pan"},
        {"gripper pitched past the wrist's range", {{300.0, 0.0, 250.0}, 80.0, 0.0}, "wrist_flex"},
        {"roll past its end", {{391.36, 0.0, 226.47}, 0.0, 170.0}, "wrist_roll"},
    };
    const ArmKinematics so101;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = so101.inverse(c.target);
        ASSERT_TRUE(std::holds_alternative<Refusal>(result));
        // The text must name the joint or the cause, since it is the only thing that tells these
        // refusals apart.
        EXPECT_NE(std::get<Refusal>(result).message.find(c.reason), std::string::npos) << std::get<Refusal>(result).message;
    }
}

TEST(ArmKinematics, So100HasItsOwnNumbersAndAToolPointTheUserSets) {
    const ArmKinematics so100(ArmModel::SO100);
    const ArmKinematics so101;
    // Lift axis 2.4 mm higher, wrist_roll 1 mm closer, tool 100 mm beyond the roll origin.
    const Vec3 zero = so100.forward({}).position_mm;
    // 234.37 is the SO-101's height of 226.47 without its tool's drop of 7.9 mm; the SO-100's
    // default tool point has no such drop.
    EXPECT_NEAR(zero.z, 234.37 + 2.4, 0.05);
    // 293.23 is the SO-101's roll origin, 391.36 - 98.13.
    EXPECT_NEAR(zero.x, 293.23 - 1.0 + 100.0, 0.05);

    // In the zero pose the tool's axes line up with the base's, so the difference from the default
    // of 100 mm shows directly as +20 in x and -10 in z.
    const ArmKinematics measured(ArmModel::SO100, Vec3{120.0, 0.0, -10.0});
    EXPECT_LT(distance(measured.forward({}).position_mm, Vec3{zero.x + 20.0, zero.y, zero.z - 10.0}), 1e-9);
    EXPECT_LT(distance(ArmKinematics::default_tool_point_mm(ArmModel::SO101), Vec3{98.13, 0.17, -7.90}), 0.05);
    // Passing the default tool point explicitly must give the same arm as passing none, here in a
    // pose where all five joints are turned.
    EXPECT_LT(distance(ArmKinematics(ArmModel::SO101, ArmKinematics::default_tool_point_mm(ArmModel::SO101)).forward({10, 20, 30, 40, 50}).position_mm,
                       so101.forward({10, 20, 30, 40, 50}).position_mm),
              1e-9);
}

}  // namespace
}  // namespace velkor::kinematics
