// Moves the arm must refuse or end, through the real program and the virtual servo bus: a
// servo too hot stays off whatever asks for it, the emergency stop ends motion under way, a
// user's disconnect lasts, and joints released by hand keep their torque off across a
// reconnect. The simulator's record is the witness that no goal moved a joint unasked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventClient as client } from '../lib/channel.js';
import { auditMotion } from '../lib/motion_audit.js';

const STEP = 180 / 2048;
const steps = (degrees) => Math.round(degrees / STEP);
const NO_ARM = '/dev/velkor-test-no-arm';
// Ranges wide enough to move about 180° (where the virtual joints stand), a gripper range for
// the gripper endpoint, and a home pose 30° from where the joints stand.
const CALIBRATION = JSON.stringify({
  joint_offsets: [0, 0, 0, 0, 0, 0],
  joint_ranges: { min: [60, 60, 60, 60, 60, 150], max: [300, 300, 300, 300, 300, 200], middle: [180, 180, 180, 180, 180, 175] },
  home_pose: { joints: [150, 150, 150, 150, 150, 170] },
});


// A virtual arm, the program (connected to it unless `connect` is false) and one page.
async function setup({ simArgs = [], env = { ROBOT_PORT: NO_ARM }, connect = true } = {}) {
  const sim = await startSim({ args: simArgs });
  let server;
  let page;
  const stop = async () => {
    page?.close();
    if (server) await server.stop();
    await sim.stop();
  };
  try {
    server = await startServer({ env, files: { 'data/calibration/calibration.json': CALIBRATION } });
    page = await client(server);
    if (connect) {
      const answer = await api(server, 'POST', '/api/connect', { port: sim.port });
      assert.equal(answer.json.ok, true, answer.text);
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return { sim, server, page, stop };
}

function protectionEvent(page, joint, action) {
  return waitFor(() => page.named('robot:protection').find((e) => e.joint === joint && e.kind === 'temperature' && e.action === action),
    { what: `${action} of ${joint}` });
}

async function torques(sim) {
  await sim.settle();
  return (await sim.servos()).map((s) => s.torque);
}

// Presses a key as the page does, past the controller's debounce of the previous press.
async function press(page, key) {
  await sleep(40);
  page.socket.emit('control:key', { key, event_type: 'keydown' });
}

test('a servo too hot stays off: every move of its joint is refused with the reason until it has cooled', async () => {
  const { sim, server, page, stop } = await setup();
  try {
    assert.equal((await api(server, 'POST', '/api/calibration/zero')).status, 200);  // for the cartesian move
    await sim.setTemperature(4, 66);
    await sim.setTemperature(6, 67);
    await protectionEvent(page, 'wrist_flex', 'torque_off');
    await protectionEvent(page, 'gripper', 'torque_off');
    assert.deepEqual(await torques(sim), [1, 1, 1, 0, 1, 0]);
    const hotWrist = /^wrist_flex \(servo 4\) is at 66 °C, past its cut-off of 65 °C: .*until it has cooled below 60 °C/;
    const hotGripper = /^gripper \(servo 6\) is at 67 °C, past its cut-off of 65 °C/;

    for (const [path, body, reason] of [
      ['/api/joint/set', { joint_index: 3, target_deg: 185 }, hotWrist],
      ['/api/joint/move', { joint_index: 5, delta_deg: 2 }, hotGripper],
      ['/api/cartesian/move', { delta: [0, 0, 5, 0, 0, 0] }, hotWrist],
      ['/api/gripper/set', { fraction: 1 }, hotGripper],
    ]) {
      const answer = await api(server, 'POST', path, body);
      assert.equal(answer.status, 400, `${path}: ${answer.text}`);
      assert.match(answer.json.detail, reason, path);
    }
    page.socket.emit('control:slider', { joint_index: 3, target_position: 185 });
    assert.match((await waitFor(() => page.named('robot:error')[0], { what: 'slider refusal' })).message, hotWrist);
    assert.equal((await api(server, 'POST', '/api/control/start')).status, 200);
    await press(page, 'y');  // gripper, joint mode
    const key = await waitFor(() => page.named('control:response').find((r) => r.action === 'joint_move'), { what: 'key' });
    assert.equal(key.success, false);
    assert.match(key.message, hotGripper);
    await press(page, 'c');
    const toggle = await waitFor(() => page.named('control:response').find((r) => r.action === 'gripper_toggle'), { what: 'c' });
    assert.match(toggle.message, hotGripper);

    // Torque for the whole arm leaves the hot ones off and says so.
    assert.equal((await api(server, 'POST', '/api/kinematics/hand-guide', { enabled: true })).status, 200);
    const on = await api(server, 'POST', '/api/kinematics/hand-guide', { enabled: false });
    assert.equal(on.status, 200, on.text);
    assert.match(on.json.message, /wrist_flex \(servo 4\) is at 66 °C/);
    assert.match(on.json.message, /gripper \(servo 6\) is at 67 °C/);
    assert.deepEqual(await torques(sim), [1, 1, 1, 0, 1, 0]);

    // Below the cut-off but above the warning it stays off; below the warning it moves again.
    await sim.setTemperature(4, 62);
    await sleep(500);
    assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 3, target_deg: 185 })).status, 400);
    await sim.setTemperature(4, 59);
    await protectionEvent(page, 'wrist_flex', 'clear');
    const moved = await api(server, 'POST', '/api/joint/set', { joint_index: 3, target_deg: 185 });
    assert.equal(moved.status, 200, moved.text);
    assert.deepEqual(await torques(sim), [1, 1, 1, 1, 1, 0]);
    assert.equal((await sim.goals(4)).at(-1), steps(185));
    await auditMotion(sim, { 4: steps(5) });
  } finally {
    await stop();
  }
});

test('the emergency stop ends a joint in flight and homing where the joints stand', async () => {
  const { sim, server, page, stop } = await setup({ simArgs: ['--speed', '200'] });
  const estop = async (active) => {
    const before = page.named('control:response').length;
    await press(page, ' ');
    const answer = await waitFor(() => page.named('control:response').slice(before).find((r) => r.action === 'estop'),
      { what: 'the emergency stop' });
    assert.equal(answer.active, active);
  };
  // Waits until servo `id` stands still, and gives where.
  const standsStill = async (id) => {
    let last = -1;
    return waitFor(async () => {
      await sleep(300);
      const { position } = (await sim.servos())[id - 1];
      const still = position === last;
      last = position;
      return still && { position };
    }, { what: `servo ${id} standing still` });
  };
  try {
    // A joint on its way from 2048 to 2844 (four seconds at 200 steps/s).
    assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: 250 })).status, 200);
    await sleep(600);
    await estop(true);
    const pan = await standsStill(1);
    assert.ok(pan.position < steps(250) - 200, `shoulder_pan went on to ${pan.position}`);
    assert.equal((await sim.goals(1)).at(-1), pan.position, 'its goal is where it stopped');
    await server.waitForLine('[Server] Emergency stop: motion stopped, every joint holds where it stands');

    // Homing: the first joint on its way to 150° when the stop comes; the others never start.
    await estop(false);
    const goalsBefore = await Promise.all([2, 3, 4, 5, 6].map((id) => sim.goals(id)));
    const homing = api(server, 'POST', '/api/calibration/home');
    await waitFor(async () => (await sim.servos())[0].position < pan.position - 20, { what: 'homing under way' });
    await estop(true);
    const answer = await homing;
    assert.equal(answer.status, 409, answer.text);
    assert.match(answer.json.detail, /^Homing stopped by the emergency stop at shoulder_pan/);
    const homed = await standsStill(1);
    assert.ok(homed.position > steps(150) + 50, `shoulder_pan went on to ${homed.position}`);
    assert.equal((await sim.goals(1)).at(-1), homed.position);
    const goalsAfter = await Promise.all([2, 3, 4, 5, 6].map((id) => sim.goals(id)));
    goalsAfter.forEach((goals, i) => {
      assert.ok(goals.slice(goalsBefore[i].length).every((goal) => goal === 2048), `servo ${i + 2}: ${goals}`);
    });
    assert.equal((await api(server, 'GET', '/api/control/status')).json.status.estop_active, true);
    await auditMotion(sim, { 1: steps(70) });
  } finally {
    await stop();
  }
});

test('a user\'s disconnect lasts until they connect; joints released by hand stay so across a reconnect', async () => {
  const link = join(tmpdir(), `velkor-stops-${process.pid}-${Date.now()}`);
  const { sim, server, page, stop } = await setup({ simArgs: ['--link', link], env: { ROBOT_PORT: link }, connect: false });
  try {
    await waitFor(() => page.latestState()?.connected === true, { timeoutMs: 15000, what: 'automatic connection' });
    assert.deepEqual((await api(server, 'POST', '/api/disconnect')).json, { ok: true });
    await waitFor(() => page.latestState()?.auto_connect === 'paused', { what: 'the paused automatic connection' });
    await sleep(6000);  // longer than the periodic scan's period
    assert.equal((await api(server, 'GET', '/api/state')).json.connected, false);
    assert.equal(page.latestState().connected, undefined);
    assert.deepEqual(await torques(sim), [0, 0, 0, 0, 0, 0]);

    const connected = await api(server, 'POST', '/api/connect', { port: link });
    assert.equal(connected.json.ok, true, connected.text);
    assert.deepEqual(await torques(sim), [1, 1, 1, 1, 1, 1]);

    // Hand guiding, then the cable out and back: the arm comes back without torque.
    assert.equal((await api(server, 'POST', '/api/kinematics/hand-guide', { enabled: true })).status, 200);
    await sim.unplug();
    await waitFor(() => page.named('robot:lost').length === 1, { what: 'the arm lost' });
    await sim.move(2, 1500);  // moved by hand meanwhile
    await sim.plug();
    const kept = await waitFor(() => page.named('robot:torque_kept_off')[0], { timeoutMs: 15000, what: 'the reconnect' });
    assert.equal(kept.reasons.length, 6);
    assert.match(kept.reasons[1], /^shoulder_lift \(servo 2\) stays without torque: it was released for hand guiding/);
    await waitFor(() => page.latestState()?.connected === true, { what: 'connected again' });
    assert.deepEqual(await torques(sim), [0, 0, 0, 0, 0, 0]);

    // Hand guiding off: torque on, each joint where the hand left it.
    assert.equal((await api(server, 'POST', '/api/kinematics/hand-guide', { enabled: false })).status, 200);
    assert.deepEqual(await torques(sim), [1, 1, 1, 1, 1, 1]);
    assert.equal((await sim.goals(2)).at(-1), 1500);
    await auditMotion(sim);
  } finally {
    await stop();
  }
});
