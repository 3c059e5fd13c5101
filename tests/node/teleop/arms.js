// What the teleoperation tests share: the port no arm is at, the servos' degree scale and a
// follower calibration with one recorded joint range.
export const NO_ARM = '/dev/velkor-test-no-arm';
export const stepsOf = (degrees) => Math.round((degrees * 4096) / 360);
export const degreesOf = (steps) => (steps * 360) / 4096;
// The follower's calibration: elbow_flex (servo 3) recorded between 120° and 160°.
export const FOLLOWER_CALIBRATION = JSON.stringify({
  joint_offsets: [0, 0, 0, 0, 0, 0],
  joint_ranges: { min: [-180, -180, 120.0, -180, -180, -180], max: [180, 180, 160.0, 180, 180, 180], middle: [0, 0, 140, 0, 0, 0] },
});
