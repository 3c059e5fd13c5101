#include "velkor_tandrel/robot/kinematics/arm_kinematics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

namespace velkor::kinematics {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRadPerDeg = kPi / 180.0;
// A closed-form solution that does not land this close to its target is not given out.
constexpr double kSolutionCheckMm = 0.05;

struct JointOrigin {
    Vec3 xyz_mm;
    Vec3 rpy_rad;
};

// The SO-101's joint origins, each relative to the frame of the joint before it.
constexpr std::array<JointOrigin, ARM_JOINT_COUNT> kSo101Origins{{
    {{38.8353, 0.0, 62.4}, {kPi, 0.0, -kPi}},                  // shoulder_pan
    {{-30.3992, -18.2778, -54.2}, {-kPi / 2, -kPi / 2, 0.0}},  // shoulder_lift
    {{-112.57, -28.0, 0.0}, {0.0, 0.0, kPi / 2}},              // elbow_flex
    {{-134.9, 5.2, 0.0}, {0.0, 0.0, -kPi / 2}},                // wrist_flex
    {{0.0, -61.1, 18.1}, {kPi / 2, 0.0486795, kPi}},           // wrist_roll
}};
// The tip between the jaws, in the wrist_roll frame.
constexpr Vec3 kSo101ToolInRollFrame{-7.9, -0.218, -98.1274};

// The SO-100 differs only where its parts do: the lift axis sits 2.4 mm higher and the
// wrist_roll origin 1 mm closer to wrist_flex. It has no defined tip.
std::array<JointOrigin, ARM_JOINT_COUNT> origins_of(ArmModel model) {
    auto origins = kSo101Origins;
    if (model == ArmModel::SO100) {
        origins[0].xyz_mm.z += 2.4;
        origins[4].xyz_mm.y += 1.0;
    }
    return origins;
}

constexpr Vec3 kSo100DefaultTool{100.0, 0.0, 0.0};

Vec3 minus(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double planar_length(Vec3 v) { return std::hypot(v.x, v.z); }
double planar_angle_deg(Vec3 v) { return std::atan2(v.z, v.x) / kRadPerDeg; }
double distance(Vec3 a, Vec3 b) {
    const Vec3 d = minus(a, b);
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Into (-180, 180], so that a joint never takes the long way to an angle.
double wrapped_deg(double degrees) {
    double wrapped = std::remainder(degrees, 360.0);
    return wrapped <= -180.0 ? wrapped + 360.0 : wrapped;
}

}  // namespace

std::string model_name(ArmModel model) { return model == ArmModel::SO100 ? "so100" : "so101"; }

std::optional<ArmModel> model_from_name(const std::string& name) {
    if (name == "so101") return ArmModel::SO101;
    if (name == "so100") return ArmModel::SO100;
    return std::nullopt;
}

std::array<std::array<double, 2>, ARM_JOINT_COUNT> ArmKinematics::joint_ranges(ArmModel) {
    return {{{-110.0, 110.0}, {-100.0, 100.0}, {-96.8, 96.8}, {-95.0, 95.0}, {-157.2, 162.8}}};
}

ArmKinematics::Frame ArmKinematics::compose(const Frame& a, const Frame& b) {
    Frame out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.r[i * 3 + j] = a.r[i * 3] * b.r[j] + a.r[i * 3 + 1] * b.r[3 + j] + a.r[i * 3 + 2] * b.r[6 + j];
    const Vec3 turned = rotated(a, b.t);
    out.t = {turned.x + a.t.x, turned.y + a.t.y, turned.z + a.t.z};
    return out;
}

// Trans(xyz) · Rz(yaw) · Ry(pitch) · Rx(roll).
ArmKinematics::Frame ArmKinematics::joint_origin(Vec3 xyz_mm, Vec3 rpy_rad) {
    const double cr = std::cos(rpy_rad.x), sr = std::sin(rpy_rad.x);
    const double cp = std::cos(rpy_rad.y), sp = std::sin(rpy_rad.y);
    const double cy = std::cos(rpy_rad.z), sy = std::sin(rpy_rad.z);
    Frame frame;
    frame.r = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
               sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
               -sp,     cp * sr,                cp * cr};
    frame.t = xyz_mm;
    return frame;
}

Vec3 ArmKinematics::rotated(const Frame& frame, Vec3 v) {
    const auto& r = frame.r;
    return {r[0] * v.x + r[1] * v.y + r[2] * v.z, r[3] * v.x + r[4] * v.y + r[5] * v.z,
            r[6] * v.x + r[7] * v.y + r[8] * v.z};
}

Vec3 ArmKinematics::rotated_back(const Frame& frame, Vec3 v) {
    const auto& r = frame.r;
    return {r[0] * v.x + r[3] * v.y + r[6] * v.z, r[1] * v.x + r[4] * v.y + r[7] * v.z,
            r[2] * v.x + r[5] * v.y + r[8] * v.z};
}

ArmKinematics::Frame ArmKinematics::turn_about_z(double degrees) {
    const double c = std::cos(degrees * kRadPerDeg), s = std::sin(degrees * kRadPerDeg);
    Frame frame;
    frame.r = {c, -s, 0, s, c, 0, 0, 0, 1};
    return frame;
}

Vec3 ArmKinematics::default_tool_point_mm(ArmModel model) { return ArmKinematics(model).tool_point_offset_mm(); }

ArmKinematics::ArmKinematics(ArmModel model, std::optional<Vec3> tool_point_mm) : model_(model) {
    const auto origins = origins_of(model);
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) origins_[i] = joint_origin(origins[i].xyz_mm, origins[i].rpy_rad);

    // The tool point is given in the zero pose's base axes and carried by the wrist_roll frame.
    const Frame roll_zero = wrist_roll_frame({});
    if (tool_point_mm) {
        tool_offset_zero_pose_ = *tool_point_mm;
        tool_in_roll_frame_ = rotated_back(roll_zero, *tool_point_mm);
    } else if (model == ArmModel::SO101) {
        tool_in_roll_frame_ = kSo101ToolInRollFrame;
        tool_offset_zero_pose_ = rotated(roll_zero, kSo101ToolInRollFrame);
    } else {
        tool_offset_zero_pose_ = kSo100DefaultTool;
        tool_in_roll_frame_ = rotated_back(roll_zero, kSo100DefaultTool);
    }

    // The planar numbers of the closed-form inverse, read off the chain in the zero pose.
    Frame frame;
    std::array<Vec3, ARM_JOINT_COUNT> axis_points{};
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) {
        frame = compose(frame, origins_[i]);
        axis_points[i] = frame.t;
    }
    pan_axis_x_ = axis_points[0].x;
    lift_r_ = axis_points[1].x - pan_axis_x_;
    lift_z_ = axis_points[1].z;
    upper_arm_ = planar_length(minus(axis_points[2], axis_points[1]));
    forearm_ = planar_length(minus(axis_points[3], axis_points[2]));
    upper_arm_zero_deg_ = planar_angle_deg(minus(axis_points[2], axis_points[1]));
    forearm_zero_deg_ = planar_angle_deg(minus(axis_points[3], axis_points[2]));
}

ArmKinematics::Frame ArmKinematics::wrist_roll_frame(const ModelAngles& angles) const {
    Frame frame;
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) frame = compose(compose(frame, origins_[i]), turn_about_z(angles[i]));
    return frame;
}

ToolPose ArmKinematics::forward(const ModelAngles& angles) const {
    Frame tool;
    tool.t = tool_in_roll_frame_;
    const Frame at_tool = compose(wrist_roll_frame(angles), tool);
    // lift, elbow and wrist_flex turn about parallel axes: the gripper's pitch is their sum,
    // with the sign that makes pointing up positive.
    return ToolPose{at_tool.t, -(angles[1] + angles[2] + angles[3]), angles[4]};
}

std::variant<ModelAngles, Refusal> ArmKinematics::inverse(const ToolPose& target) const {
    // The tool point with the pan at 0 and lift and elbow at 0: its sideways offset and its
    // offset from the wrist_flex axis depend only on the pitch and the roll.
    const ModelAngles reference{0.0, 0.0, 0.0, -target.pitch_deg, target.roll_deg};
    const Vec3 tool_ref = forward(reference).position_mm;
    Frame frame;
    for (int i = 0; i < 4; ++i) frame = compose(frame, origins_[i]);
    const Vec3 wrist_ref = frame.t;  // wrist_flex axis with lift and elbow at 0
    const Vec3 wrist_to_tool = minus(tool_ref, wrist_ref);
    const double sideways = tool_ref.y;

    // Pan: turning by q swings the arm's plane toward -y.
    const double px = target.position_mm.x - pan_axis_x_;
    const double py = target.position_mm.y;
    const double horizontal_sq = px * px + py * py - sideways * sideways;
    if (horizontal_sq <= 0.0)
        return Refusal{fmt::format("Out of reach: the tool point ({:.1f}, {:.1f}, {:.1f}) mm is on the base's axis",
                                   target.position_mm.x, target.position_mm.y, target.position_mm.z)};
    const double reach = std::sqrt(horizontal_sq);
    const double pan = (std::atan2(sideways, reach) - std::atan2(py, px)) / kRadPerDeg;

    // Lift and elbow: two links from the lift axis to the wrist_flex axis.
    const double wx = pan_axis_x_ + reach - wrist_to_tool.x - (pan_axis_x_ + lift_r_);
    const double wz = target.position_mm.z - wrist_to_tool.z - lift_z_;
    const double wrist_distance = std::hypot(wx, wz);
    const double cos_fold =
        (wrist_distance * wrist_distance - upper_arm_ * upper_arm_ - forearm_ * forearm_) / (2.0 * upper_arm_ * forearm_);
    if (cos_fold > 1.0)
        return Refusal{fmt::format(
            "Out of reach: the tool point ({:.1f}, {:.1f}, {:.1f}) mm needs the wrist {:.1f} mm from the shoulder, "
            "the arm reaches {:.1f} mm",
            target.position_mm.x, target.position_mm.y, target.position_mm.z, wrist_distance, upper_arm_ + forearm_)};
    if (cos_fold < -1.0)
        return Refusal{fmt::format(
            "Out of reach: the tool point ({:.1f}, {:.1f}, {:.1f}) mm needs the wrist {:.1f} mm from the shoulder, "
            "closer than the arm can fold ({:.1f} mm)",
            target.position_mm.x, target.position_mm.y, target.position_mm.z, wrist_distance,
            std::abs(upper_arm_ - forearm_))};
    const double fold = std::acos(cos_fold);  // angle between the links' directions
    const double upper = std::atan2(wz, wx) + std::atan2(forearm_ * std::sin(fold), upper_arm_ + forearm_ * std::cos(fold));
    const double fore = upper - fold;
    const double lift = upper_arm_zero_deg_ - upper / kRadPerDeg;
    const double elbow = forearm_zero_deg_ - fore / kRadPerDeg - lift;
    const double wrist_flex = -target.pitch_deg - lift - elbow;

    ModelAngles angles{wrapped_deg(pan), wrapped_deg(lift), wrapped_deg(elbow), wrapped_deg(wrist_flex),
                       wrapped_deg(target.roll_deg)};
    static const std::array<const char*, ARM_JOINT_COUNT> names{"shoulder_pan", "shoulder_lift", "elbow_flex",
                                                                "wrist_flex", "wrist_roll"};
    const auto ranges = joint_ranges(model_);
    for (int i = 0; i < ARM_JOINT_COUNT; ++i) {
        if (angles[i] < ranges[i][0] || angles[i] > ranges[i][1])
            return Refusal{fmt::format("Outside a joint's range: {} would turn to {:.1f}° (model), beyond {:.1f}…{:.1f}°",
                                       names[i], angles[i], ranges[i][0], ranges[i][1])};
    }
    if (distance(forward(angles).position_mm, target.position_mm) > kSolutionCheckMm)
        return Refusal{"No joint angles found for this target"};
    return angles;
}

}  // namespace velkor::kinematics
