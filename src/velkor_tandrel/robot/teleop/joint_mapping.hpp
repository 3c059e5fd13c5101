#pragma once
// From the leader's six joint angles to the follower's six goals, through both arms'
// calibrations, with the follower's limits always holding.
// Thread: values without shared state; any thread.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace velkor::teleop {

inline constexpr int JOINTS = 6;
using Degrees = std::array<double, JOINTS>;
using Steps = std::array<std::int64_t, JOINTS>;

// One arm's calibration as the mapping needs it: its limits (smaller end first) and, per
// joint, the range the calibration wizard recorded (as recorded, so a reversed range maps
// a mirrored joint), absent for a joint the wizard did not measure. Ranges and limits are
// on the calibration files' scale, degrees of the servo's turn (calibration_scale.hpp): a
// range across the servo's seam runs past 360.
struct ArmCalibration {
    std::array<std::array<double, 2>, JOINTS> limits{};
    std::array<std::optional<std::array<double, 2>>, JOINTS> ranges{};

    // Limits [-180, 180] and no ranges, as an arm without a calibration file.
    static ArmCalibration uncalibrated();
    // From calibration data as the calibration file holds it: "joint_ranges" gives the
    // limits and the recorded ranges; a joint at the unrecorded -180/180 has no range.
    // Data from before the files named their scale is read on the scale (the ends folded
    // into one turn). Data without usable "joint_ranges" gives `uncalibrated()`.
    static ArmCalibration from_data(const nlohmann::ordered_json& data);
};

class JointMapping {
public:
    JointMapping(ArmCalibration leader, ArmCalibration follower);

    // Where the follower goes for a leader pose (its servos' degrees, 0..360): a joint with
    // a recorded range on both arms maps range onto range, the leader's angle taken in the
    // turn of its range (a range across the seam continues past 360); any other joint keeps
    // its angle. Then each goal is held inside the follower's limits.
    Degrees follower_goals(const Degrees& leader) const;
    // `goals` held inside the follower's limits, each taken in the turn of its limits (a
    // servo position is the same a whole turn on) and kept in that turn: a range across the
    // servo's seam continues below 0 or past 360, so the follower loop can tell a goal across
    // the seam from one beside the shaft.
    Degrees within_follower_limits(const Degrees& goals) const;

    const ArmCalibration& leader() const { return leader_; }
    const ArmCalibration& follower() const { return follower_; }

private:
    ArmCalibration leader_;
    ArmCalibration follower_;
};

// The point `fraction` (clamped to 0..1) of the way from `from` to `to`.
Degrees blend(const Degrees& from, const Degrees& to, double fraction);

// The bus's plain degree scale of the arm: 4096 steps a turn, step 0 at 0 degrees.
double degrees_of(std::int64_t steps);
// The nearest step, held inside one turn (0..4095): a goal outside it has no meaning.
std::int64_t steps_of(double degrees);
Degrees degrees_of(const Steps& steps);
Steps steps_of(const Degrees& degrees);

}  // namespace velkor::teleop
