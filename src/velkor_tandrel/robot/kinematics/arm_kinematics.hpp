#pragma once
// Forward and inverse kinematics of the five arm joints (shoulder_pan, shoulder_lift,
// elbow_flex, wrist_flex, wrist_roll) in model angles: degrees, zero in the arm's zero pose,
// positive in the model's own sense of each joint.
//
// Base frame: x forward (the arm's reach), y left, z up, origin on the table under the base;
// lengths in millimetres. The gripper's pitch is 0 when it points horizontally, positive
// when it points up; its roll is the wrist_roll angle.
//
// Threads: immutable after construction; any thread may call it.
#include <array>
#include <optional>
#include <string>
#include <variant>

namespace velkor::kinematics {

inline constexpr int ARM_JOINT_COUNT = 5;
using ModelAngles = std::array<double, ARM_JOINT_COUNT>;  // degrees, joint order

struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};

enum class ArmModel { SO101, SO100 };
std::string model_name(ArmModel model);                       // "so101", "so100"
std::optional<ArmModel> model_from_name(const std::string& name);

struct ToolPose {
    Vec3 position_mm;
    double pitch_deg = 0.0;
    double roll_deg = 0.0;
};

// Where a target cannot be reached, in the words the user reads.
struct Refusal {
    std::string message;
};

class ArmKinematics {
public:
    // `tool_point_mm`: the tool point's offset from the wrist_roll axis origin, measured in
    // the zero pose along the base frame's x (forward), y (left) and z (up); absent takes
    // the model's own (SO-101: the tip between the jaws; SO-100: 100 mm straight ahead).
    explicit ArmKinematics(ArmModel model = ArmModel::SO101, std::optional<Vec3> tool_point_mm = std::nullopt);

    ArmModel model() const { return model_; }
    double pan_axis_x() const { return pan_axis_x_; }  // where the pan axis meets the x axis, mm
    Vec3 tool_point_offset_mm() const { return tool_offset_zero_pose_; }
    // The model's own tool point offset (see the constructor).
    static Vec3 default_tool_point_mm(ArmModel model);
    // Mechanical range of each arm joint in model degrees, [low, high].
    static std::array<std::array<double, 2>, ARM_JOINT_COUNT> joint_ranges(ArmModel model);

    ToolPose forward(const ModelAngles& angles) const;
    // The model angles that put the tool point at `target` with its pitch and roll; the
    // elbow stays above the line from shoulder to wrist, as in the zero pose. Refused when
    // out of reach or outside a joint's mechanical range.
    std::variant<ModelAngles, Refusal> inverse(const ToolPose& target) const;

private:
    struct Frame {  // rotation (row major) and translation, millimetres
        std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};
        Vec3 t;
    };
    static Frame compose(const Frame& a, const Frame& b);
    static Frame joint_origin(Vec3 xyz_mm, Vec3 rpy_rad);
    static Frame turn_about_z(double degrees);
    static Vec3 rotated(const Frame& frame, Vec3 v);       // frame's rotation applied to v
    static Vec3 rotated_back(const Frame& frame, Vec3 v);  // its inverse
    Frame wrist_roll_frame(const ModelAngles& angles) const;  // the frame turned by wrist_roll

    ArmModel model_;
    std::array<Frame, ARM_JOINT_COUNT> origins_;
    Vec3 tool_in_roll_frame_;    // the tool point in the wrist_roll frame
    Vec3 tool_offset_zero_pose_;
    // Planar numbers read off the chain in the zero pose, for the closed-form inverse.
    double pan_axis_x_ = 0.0;
    double lift_r_ = 0.0, lift_z_ = 0.0;  // lift axis, radial from the pan axis and height
    double upper_arm_ = 0.0, forearm_ = 0.0;
    double upper_arm_zero_deg_ = 0.0, forearm_zero_deg_ = 0.0;  // link directions at q = 0
};

}  // namespace velkor::kinematics
