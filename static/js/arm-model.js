// The arm's geometry for the 3D view, in millimetres and radians, and the mapping from the
// dashboard's degrees to the model's angles. Kept free of three.js so it can be checked alone.

// Per joint: origin relative to the frame before it, and its rotation (roll, pitch, yaw)
// applied as Rz(yaw)·Ry(pitch)·Rx(roll); every joint turns about its own z axis.
const SO101 = [
  { name: 'shoulder_pan', xyz: [38.8353, 0, 62.4], rpy: [Math.PI, 0, -Math.PI] },
  { name: 'shoulder_lift', xyz: [-30.3992, -18.2778, -54.2], rpy: [-Math.PI / 2, -Math.PI / 2, 0] },
  { name: 'elbow_flex', xyz: [-112.57, -28.0, 0], rpy: [0, 0, Math.PI / 2] },
  { name: 'wrist_flex', xyz: [-134.9, 5.2, 0], rpy: [0, 0, -Math.PI / 2] },
  { name: 'wrist_roll', xyz: [0, -61.1, 18.1], rpy: [Math.PI / 2, 0.0486795, Math.PI] },
  { name: 'gripper', xyz: [20.2, 18.8, -23.4], rpy: [Math.PI / 2, 0, 0] },
];

// The SO-100's lift axis sits 2.4 mm higher and its wrist_roll origin 1 mm closer.
export function jointChain(model) {
  const chain = SO101.map((joint) => ({ ...joint, xyz: [...joint.xyz] }));
  if (model === 'so100') {
    chain[0].xyz[2] += 2.4;
    chain[4].xyz[1] += 1.0;
  }
  return chain;
}

// Model angle (degrees, within one turn) of a dashboard reading: sign × (reading − zero).
export function modelAngle(dashboardDeg, zeroDeg, sign) {
  let angle = (sign * (dashboardDeg - zeroDeg)) % 360;
  if (angle > 180) angle -= 360;
  if (angle <= -180) angle += 360;
  return angle;
}

export function modelAngles(dashboard, kinematics) {
  return dashboard.slice(0, 6).map((deg, i) => modelAngle(deg, kinematics.zeros_deg[i], kinematics.signs[i]));
}

// A joint's allowed model range from its dashboard limits, low first; null for limits that
// span a whole turn (never recorded).
export function modelRange(limits, zeroDeg, sign) {
  if (!Array.isArray(limits) || Math.abs(limits[1] - limits[0]) >= 360) return null;
  const a = modelAngle(limits[0], zeroDeg, sign);
  const b = modelAngle(limits[1], zeroDeg, sign);
  return [Math.min(a, b), Math.max(a, b)];
}

// Degrees left to the nearer end of the range (negative beyond it).
export function marginToLimit(angle, range) {
  return Math.min(angle - range[0], range[1] - angle);
}

export const NEAR_LIMIT_DEG = 10;
