// Cartesian control and the gripper through the real program and the virtual servo bus:
// the tool point computed from the simulator's positions moves as asked, refusals write
// nothing, the "c" key opens and closes the gripper, and the model setup is validated.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const STEP = 180 / 2048;
const deg = (steps) => steps * STEP;
const rad = (degrees) => (degrees * Math.PI) / 180;
const NO_ARM = '/dev/velkor-test-no-arm';
const SYNC_WRITE = 0x83;
const GOAL_POSITION = 42;

// Recorded ranges wide enough for the arm to move about its zero pose; the gripper's from
// 150° (closed) to 200° (open).
const CALIBRATION = JSON.stringify({
  joint_offsets: [0, 0, 0, 0, 0, 0],
  joint_ranges: { min: [60, 60, 60, 60, 60, 150], max: [300, 300, 300, 300, 300, 200], middle: [180, 180, 180, 180, 180, 175] },
  kept_by_the_user: { note: 'unknown keys survive' },
});

// The tool point of the planar model of the arm's geometry, independent of the program's
// own kinematics: angles are model degrees (wrist_roll 0).
function toolPoint([pan, lift, elbow, flex]) {
  const a1 = rad(76.03 - lift);
  const a2 = rad(2.21 - lift - elbow);
  const a3 = rad(-lift - elbow - flex);
  const r = 30.39 + 116.0 * Math.cos(a1) + 135.0 * Math.cos(a2) + 159.23 * Math.cos(a3) + 7.9 * Math.sin(a3);
  const z = 116.6 + 116.0 * Math.sin(a1) + 135.0 * Math.sin(a2) + 159.23 * Math.sin(a3) - 7.9 * Math.cos(a3);
  return { x: 38.84 + r * Math.cos(rad(pan)), y: -r * Math.sin(rad(pan)), z, pitch: -(lift + elbow + flex) };
}

// Model angles from the simulator's positions, the zero pose having been taken at 2048.
async function poseOfSim(sim) {
  const servos = (await sim.servos());
  return toolPoint(servos.slice(0, 4).map((s) => deg(s.position) - 180));
}

async function settled(sim) {
  await sim.settle();
  await waitFor(async () => (await sim.servos()).every((s) => s.position === s.goal),
    { timeoutMs: 10000, what: 'the joints at their goals' });
}

async function setup() {
  const sim = await startSim();
  const server = await startServer({
    env: { ROBOT_PORT: NO_ARM },
    files: { 'data/calibration/calibration.json': CALIBRATION },
  });
  const stop = async () => {
    await server.stop();
    await sim.stop();
  };
  try {
    assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
    // The zero pose where every joint reads 2048; then a pose off the zero, as a user's.
    assert.equal((await api(server, 'POST', '/api/calibration/zero')).status, 200);
    for (const [joint, target] of [[1, 195], [2, 165], [3, 190]])
      assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: joint, target_deg: target })).status, 200);
    await settled(sim);
  } catch (error) {
    await stop();
    throw error;
  }
  return { sim, server, stop };
}

const syncGoalWrites = (frames) => frames.filter((f) => f.dir === 'in' && f.instr === SYNC_WRITE)
  .map((f) => f.bytes.split(' ').map((b) => parseInt(b, 16)))
  .filter((bytes) => bytes[5] === GOAL_POSITION)
  .map((bytes) => (bytes[3] - 4) / (bytes[6] + 1));  // servos in the write

test('a cartesian move shifts the tool point by the change, keeps the pitch, in one sync write', async () => {
  const { sim, server, stop } = await setup();
  try {
    const before = await poseOfSim(sim);
    await sim.clearRecord();
    const moved = await api(server, 'POST', '/api/cartesian/move', { delta: [-20, 0, -20, 0, 0, 0] });
    assert.deepEqual([moved.status, moved.json], [200, { ok: true }]);
    await settled(sim);
    const after = await poseOfSim(sim);
    assert.ok(Math.abs(after.x - before.x + 20) < 1, `x moved ${after.x - before.x}`);
    assert.ok(Math.abs(after.y - before.y) < 1, `y moved ${after.y - before.y}`);
    assert.ok(Math.abs(after.z - before.z + 20) < 1, `z moved ${after.z - before.z}`);
    assert.ok(Math.abs(after.pitch - before.pitch) < 0.5, `pitch moved ${after.pitch - before.pitch}`);
    assert.deepEqual(syncGoalWrites((await sim.frames())), [5]);
    assert.deepEqual(await sim.goals(6), [], 'the gripper is not part of a cartesian move');

    // The view reports the positions the state broadcast read last: it agrees from the next read on.
    const view = await waitFor(async () => {
      const answer = (await api(server, 'GET', '/api/kinematics')).json;
      const agrees = Math.abs(answer.tool_point_mm[0] - after.x) < 0.5 && Math.abs(answer.tool_point_mm[2] - after.z) < 0.5;
      return agrees && answer;
    }, { timeoutMs: 3000, what: `the view's tool point at x ${after.x}, z ${after.z}` });
    assert.equal(view.zero_set, true);
    assert.deepEqual(view.zeros_deg, [180, 180, 180, 180, 180, 180]);
  } finally {
    await stop();
  }
});

test('a refused move says why and writes nothing', async () => {
  const { sim, server, stop } = await setup();
  try {
    await sim.clearRecord();
    const cases = [
      [{ delta: [400, 0, 0, 0, 0, 0] }, 400, /^Out of reach/],
      [{ delta: [0, 0, 0, 0, 0, 150] }, 400, /shoulder_pan/],  // beyond the pan's limits
      [{ delta: [1, 2, 3] }, 422, null],
      [{ delta: 'up' }, 422, null],
    ];
    for (const [body, status, reason] of cases) {
      const answer = await api(server, 'POST', '/api/cartesian/move', body);
      assert.equal(answer.status, status, answer.text);
      if (reason) assert.match(answer.json.detail, reason);
      else assert.equal(answer.json.detail[0].loc[1], 'delta');
    }
    await sim.settle();
    for (let id = 1; id <= 6; id += 1) assert.deepEqual(await sim.goals(id), [], `goal of servo ${id}`);
  } finally {
    await stop();
  }
});

test('"c" closes an open gripper and opens a closed one; cartesian keys move 5 mm a press', async () => {
  const { sim, server, stop } = await setup();
  const page = io(server.url, { transports: ['websocket'], reconnection: false });
  try {
    const responses = [];
    page.on('control:response', (r) => responses.push(r));
    await new Promise((resolve) => page.once('server:hello', resolve));
    await api(server, 'POST', '/api/control/start');
    const press = async (key, action) => {
      const count = responses.length;
      page.emit('control:key', { key });
      return waitFor(() => responses.slice(count).find((r) => r.action === action), { what: `${action} after ${key}` });
    };

    // The gripper stands at 180°: 60% open, so the toggle closes it to 150°, then opens it to 200°.
    assert.deepEqual(await press('c', 'gripper_toggle'), { action: 'gripper_toggle', success: true });
    await settled(sim);
    assert.equal((await sim.goals(6)).at(-1), Math.round(150 / STEP));
    assert.deepEqual(await press('c', 'gripper_toggle'), { action: 'gripper_toggle', success: true });
    await settled(sim);
    assert.equal((await sim.goals(6)).at(-1), Math.round(200 / STEP));

    await press('m', 'mode_change');
    for (const [key, axis, sign] of [['w', 'x', 1], ['e', 'z', -1], ['d', 'y', 1]]) {
      const before = await poseOfSim(sim);
      const answer = await press(key, 'cartesian_move');
      assert.equal(answer.success, true, answer.message);
      await settled(sim);
      const after = await poseOfSim(sim);
      assert.ok(Math.abs(after[axis] - before[axis] - sign * 5) < 1, `${key}: ${axis} moved ${after[axis] - before[axis]}`);
    }
  } finally {
    page.close();
    await stop();
  }
});

test('the model setup is validated, saved with the calibration, and keeps unknown keys', async () => {
  const { server, stop } = await setup();
  try {
    const path = join(server.runTree, 'data', 'calibration', 'calibration.json');
    const wrong = [
      { model: 5 }, { model: 'so999' }, { signs: [1, 1, 1] }, { signs: [1, 1, 1, 1, 1, 2] },
      { tool_point_mm: [1, 2] }, { tool_point_mm: 'far' },
    ];
    const fileBefore = readFileSync(path, 'utf8');
    for (const body of wrong) {
      const answer = await api(server, 'POST', '/api/kinematics/setup', body);
      assert.equal(answer.status, 422, JSON.stringify(body));
      assert.equal(answer.json.detail[0].loc[0], 'body');
    }
    assert.equal(readFileSync(path, 'utf8'), fileBefore, 'a refused setup changes nothing');

    const setupAnswer = await api(server, 'POST', '/api/kinematics/setup',
      { model: 'so100', signs: [1, -1, 1, 1, -1, 1], tool_point_mm: [110, 0, -5] });
    assert.equal(setupAnswer.status, 200, setupAnswer.text);
    assert.deepEqual([setupAnswer.json.model, setupAnswer.json.signs, setupAnswer.json.tool_offset_mm],
      ['so100', [1, -1, 1, 1, -1, 1], [110, 0, -5]]);
    const file = JSON.parse(readFileSync(path, 'utf8'));
    assert.deepEqual(file.kept_by_the_user, { note: 'unknown keys survive' });
    assert.deepEqual(file.kinematics, {
      model: 'so100', tool_point_mm: [110, 0, -5], zeros_deg: [180, 180, 180, 180, 180, 180],
      signs: [1, -1, 1, 1, -1, 1], zero_set: true,
    });
  } finally {
    await stop();
  }
});
