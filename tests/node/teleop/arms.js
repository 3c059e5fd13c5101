// What the teleoperation tests share: the port no arm is at, the servos' degree scale,
// follower calibrations with every joint's range recorded, and two virtual arms with the
// program connected to the follower.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

export const NO_ARM = '/dev/velkor-test-no-arm';
export const stepsOf = (degrees) => Math.round((degrees * 4096) / 360);
export const degreesOf = (steps) => (steps * 360) / 4096;

// A follower calibration file: every joint's range recorded, 10° to 350° unless `ranges`
// ({joint index: [min, max]}) says otherwise.
export function followerCalibration(ranges = {}) {
  const min = [10, 10, 10, 10, 10, 10];
  const max = [350, 350, 350, 350, 350, 350];
  for (const [index, [low, high]] of Object.entries(ranges)) {
    min[index] = low;
    max[index] = high;
  }
  const middle = min.map((low, i) => (low + max[i]) / 2);
  return JSON.stringify({ joint_offsets: [0, 0, 0, 0, 0, 0], joint_ranges: { scale: 'servo_degrees', min, max, middle } });
}

// elbow_flex (servo 3) recorded between 120° and 160°.
export const FOLLOWER_CALIBRATION = followerCalibration({ 2: [120.0, 160.0] });
// wrist_roll (servo 5) recorded from -157.2° to 162.8°: its range straddles the servo's
// 0/4095 seam, as a wrist_roll zeroed near the middle of its range does.
export const SEAM_CALIBRATION = followerCalibration({ 4: [-157.2, 162.8] });

// Two virtual arms, the follower's joints at `followerSteps` and the leader's at
// `leaderSteps` (per servo id, 1500 and 1600 unless given), the program with the follower
// connected, and a live channel collecting "teleop:update". The follower is reached through
// a link that goes with its cable: a program that lost it retries that path, never a
// pseudo-terminal number another test may have taken since.
export async function startArms({ ramp = '0.5', files = { 'data/calibration/calibration.json': FOLLOWER_CALIBRATION },
  followerSteps = {}, leaderSteps = {} } = {}) {
  const followerPort = join(tmpdir(), `velkor-follower-${process.pid}-${Date.now()}`);
  const follower = await startSim({ args: ['--link', followerPort] });
  const leader = await startSim();
  for (let id = 1; id <= 6; id += 1) {
    await follower.move(id, followerSteps[id] ?? 1500);
    await leader.move(id, leaderSteps[id] ?? 1600);
  }
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM, TELEOP_RAMP_S: ramp }, files });
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const updates = [];
  socket.on('teleop:update', (status) => updates.push(status));
  await new Promise((resolve, reject) => { socket.once('server:hello', resolve); socket.once('connect_error', reject); });
  const connected = await api(server, 'POST', '/api/connect', { port: followerPort });
  assert.equal(connected.json.ok, true, connected.text);
  return {
    follower, followerPort, leader, server, socket, updates,
    start: (body = {}) => api(server, 'POST', '/api/teleop/start', { leader_port: leader.port, ...body }),
    status: async () => (await api(server, 'GET', '/api/teleop')).json,
    async stop() {
      socket.close();
      await server.stop();
      await follower.stop();
      await leader.stop();
    },
  };
}

// The follower's torque, servos 1 to 6.
export const torques = async (sim) => Promise.all([1, 2, 3, 4, 5, 6].map((id) => sim.reg(id, 'Torque_Enable')));
