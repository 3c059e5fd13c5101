// The calibration wizard on the leader arm, through the real program over two virtual servo
// buses: the user chooses the leader's port, the wizard measures it with its torque off and
// saves leader.json, the follower and its file stay as they were, and teleoperation then maps
// the leader's joints through the new file; files written on two scales map step for step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { auditMotion } from '../lib/motion_audit.js';
import { startSim } from '../lib/sim.js';
import { FOLLOWER_CALIBRATION, NO_ARM, degreesOf, stepsOf } from './arms.js';

// Where the leader is moved for each joint's two ends, in steps.
const LEADER_ENDS = [[1000, 3000], [1200, 2800], [stepsOf(90), stepsOf(150)], [900, 3100], [800, 3200], [1500, 2500]];

const post = (server, path, body) => api(server, 'POST', `/api/calibration/wizard${path}`, body);
const torques = async (sim) => Promise.all([1, 2, 3, 4, 5, 6].map((id) => sim.reg(id, 'Torque_Enable')));

test('the wizard measures the leader on its own port and saves leader.json; teleoperation maps through it', async () => {
  const follower = await startSim();
  const leader = await startSim();
  for (let id = 1; id <= 6; id += 1) {
    await follower.move(id, 1500);
    await leader.move(id, 1600);
  }
  const server = await startServer({
    env: { ROBOT_PORT: NO_ARM, TELEOP_RAMP_S: '0.2' },
    files: { 'data/calibration/calibration.json': FOLLOWER_CALIBRATION },
  });
  const calibrationDir = join(server.runTree, 'data', 'calibration');
  try {
    assert.equal((await api(server, 'POST', '/api/connect', { port: follower.port })).json.ok, true);
    assert.equal((await api(server, 'GET', '/api/teleop')).json.leader_calibrated, false);
    const followerTorque = await torques(follower);
    const followerLimits = (await api(server, 'GET', '/api/state')).json.joint_limits;

    // Choosing: the follower's own port and an unknown arm are refused.
    const same = await post(server, '/arm', { arm: 'leader', leader_port: follower.port });
    assert.equal(same.status, 400);
    assert.equal(same.json.detail, `The leader cannot use the follower's port ${follower.port}`);
    assert.equal((await post(server, '/arm', { arm: 'both' })).status, 400);
    const chosen = await post(server, '/arm', { arm: 'leader', leader_port: leader.port });
    assert.equal(chosen.status, 200, chosen.text);
    assert.equal(chosen.json.arm, 'leader');
    assert.equal(chosen.json.file, join(calibrationDir, 'leader.json'));
    assert.match(chosen.json.message, /leader arm on .* saves leader\.json/);
    const status = (await api(server, 'GET', '/api/calibration/wizard/arm')).json;
    assert.deepEqual([status.arm, status.leader_port, status.file], ['leader', leader.port, chosen.json.file]);

    await follower.clearRecord();
    const first = await post(server, '/step');
    assert.equal(first.status, 200, first.text);
    assert.equal(first.json.step, 2);
    assert.deepEqual(await torques(leader), [0, 0, 0, 0, 0, 0]);

    // While the leader is measured nothing else may take it, and the choice is fixed.
    const teleop = await api(server, 'POST', '/api/teleop/start', { leader_port: leader.port });
    assert.equal(teleop.status, 409);
    assert.match(teleop.json.detail, /measuring the leader arm/);
    assert.equal((await post(server, '/arm', { arm: 'follower' })).status, 409);
    const connect = await api(server, 'POST', '/api/connect', { port: leader.port });
    assert.equal(connect.status, 409);
    assert.match(connect.json.detail, /leader arm's port in the calibration wizard/);
    const servoCheck = await api(server, 'POST', '/api/setup/check-motor-id', { port: leader.port });
    assert.equal(servoCheck.status, 409);
    assert.match(servoCheck.json.detail, /calibration wizard is measuring the leader arm there/);

    // Each joint by hand: the buttons for most, the tracked extremes for shoulder_lift.
    for (const [index, [low, high]] of LEADER_ENDS.entries()) {
      const id = index + 1;
      if (index === 1) {
        for (const steps of [low, 2000, high, 1900]) {
          await leader.move(id, steps);
          await api(server, 'GET', '/api/calibration/wizard/realtime');
        }
        assert.equal((await post(server, '/auto-record')).status, 200);
        continue;
      }
      await leader.move(id, low);
      assert.equal((await post(server, '/record-min')).status, 200);
      await leader.move(id, high);
      const recorded = await post(server, '/record-max');
      assert.equal(recorded.status, 200, recorded.text);
    }
    assert.equal((await post(server, '/step')).json.step, 3);
    const saved = await post(server, '/step');
    assert.equal(saved.json.status, 'success', saved.text);
    assert.equal(saved.json.step, 0);
    // The leader's own words: the follower's "ready to use" is not said of a limp leader.
    assert.match(saved.json.message, /^Leader calibration saved to leader\.json: teleoperation now maps/);
    assert.doesNotMatch(saved.json.message, /ready to use/);
    assert.match(saved.json.message, /shoulder_pan: /);

    assert.equal((await api(server, 'GET', '/api/teleop')).json.leader_calibrated, true);
    const leaderFile = JSON.parse(readFileSync(join(calibrationDir, 'leader.json'), 'utf8'));
    for (const [index, [low, high]] of LEADER_ENDS.entries()) {
      assert.ok(Math.abs(leaderFile.joint_ranges.min[index] - degreesOf(low)) < 1e-6, `min of joint ${index + 1}`);
      assert.ok(Math.abs(leaderFile.joint_ranges.max[index] - degreesOf(high)) < 1e-6, `max of joint ${index + 1}`);
    }
    // The follower, its limits and its file are untouched; the leader stays limp.
    assert.equal(readFileSync(join(calibrationDir, 'calibration.json'), 'utf8'), FOLLOWER_CALIBRATION);
    assert.deepEqual((await api(server, 'GET', '/api/state')).json.joint_limits, followerLimits);
    assert.deepEqual(await torques(follower), followerTorque);
    for (let id = 1; id <= 6; id += 1) assert.deepEqual(await follower.goals(id), [], `no goal for follower servo ${id}`);
    assert.deepEqual(await torques(leader), [0, 0, 0, 0, 0, 0]);

    // The wizard closed the leader's port: teleoperation opens it and maps through leader.json.
    // Leader elbow at 120° of its 90°..150° is the middle of the follower's 120°..160°.
    await leader.move(3, stepsOf(120));
    const started = await api(server, 'POST', '/api/teleop/start', { leader_port: leader.port });
    assert.equal(started.status, 200, started.text);
    await waitFor(async () => Math.abs((await follower.goals(3)).at(-1) - stepsOf(140)) <= 1,
      { what: 'follower elbow goal mapped through both calibrations' });
    assert.equal((await api(server, 'POST', '/api/teleop/stop')).status, 200);
    // Each follower joint went from 1500 towards the leader's mapped pose: no goal ran further
    // ahead of where its servo stood than that whole way.
    const asked = {};
    for (let id = 1; id <= 6; id += 1) asked[id] = Math.max(...(await follower.goals(id)).map((goal) => Math.abs(goal - 1500)));
    await auditMotion(follower, asked);

    assert.equal((await post(server, '/arm', { arm: 'follower' })).json.arm, 'follower');
    assert.equal((await api(server, 'GET', '/api/calibration/wizard/arm')).json.arm, 'follower');
  } finally {
    await server.stop();
    await follower.stop();
    await leader.stop();
  }
});

test('the leader is calibrated without a follower, and the program does not take its port for the follower', async () => {
  const leader = await startSim();
  // Detection would find the leader: it is the only arm plugged in.
  const server = await startServer({ env: { ROBOT_PORT: leader.port } });
  try {
    await waitFor(async () => (await api(server, 'GET', '/api/state')).json.connected === true, { what: 'auto-connect' });
    assert.equal((await api(server, 'POST', '/api/disconnect')).status, 200);
    assert.equal((await post(server, '/arm', { arm: 'leader', leader_port: leader.port })).status, 200);
    const first = await post(server, '/step');
    assert.equal(first.status, 200, first.text);
    assert.equal(first.json.step, 2);
    // Connecting there is refused; asking to connect also ends the pause of the automatic
    // connection that the disconnect above began, so the periodic scan looks again.
    assert.equal((await api(server, 'POST', '/api/connect', { port: leader.port })).status, 409);
    // Longer than the periodic scan: the follower stays away from the leader's port.
    await sleep(6000);
    assert.equal((await api(server, 'GET', '/api/state')).json.connected, false);
    assert.match(server.output(), /Not connecting to .*: the calibration wizard has it as the leader arm's port/);
    assert.deepEqual(await torques(leader), [0, 0, 0, 0, 0, 0]);

    // Reset closes the port; choosing the follower again gives the port back to the scan.
    assert.equal((await post(server, '/reset')).status, 200);
    assert.equal((await post(server, '/arm', { arm: 'follower' })).status, 200);
    await waitFor(async () => (await api(server, 'GET', '/api/state')).json.connected === true,
      { timeoutMs: 8000, what: 'the scan connects the arm again' });
    assert.equal(existsSync(join(server.runTree, 'data', 'calibration', 'leader.json')), false);
  } finally {
    await server.stop();
    await leader.stop();
  }
});

// Both arms calibrated over the same servo ranges by a program that wrote the two files on
// different scales: the leader's on the servo's turn, the follower's in its bus's readings,
// which move a turn lower past 270°. wrist_roll over steps 100..4000, the gripper over
// 2000..3400.
const LEADER_FILE_BEFORE = JSON.stringify({
  joint_offsets: [0, 0, 0, 0, 0, 0],
  joint_ranges: {
    min: [90, 90, 90, 90, 8.7890625, 175.78125],
    max: [250, 250, 250, 250, 351.5625, 298.828125],
    middle: [170, 170, 170, 170, 180.17578125, 237.3046875],
  },
});
const FOLLOWER_FILE_BEFORE = JSON.stringify({
  joint_offsets: [0, 0, 0, 0, 0, 0],
  joint_ranges: {
    min: [90, 90, 90, 90, 8.7890625, 175.78125],
    max: [250, 250, 250, 250, -8.4375, -61.171875],
    middle: [170, 170, 170, 170, 0.17578125, 57.3046875],
  },
});

test('identical arms over ranges past 270°, with files from before the scale was named, mirror step for step', async () => {
  const follower = await startSim();
  const leader = await startSim();
  const followerStart = [1500, 1500, 1500, 1500, 2000, 2600];
  const leaderStart = [1600, 1600, 1600, 1600, 2048, 2700];
  for (let id = 1; id <= 6; id += 1) {
    await follower.move(id, followerStart[id - 1]);
    await leader.move(id, leaderStart[id - 1]);
  }
  const server = await startServer({
    env: { ROBOT_PORT: NO_ARM, TELEOP_RAMP_S: '0.2' },
    files: { 'data/calibration/calibration.json': FOLLOWER_FILE_BEFORE, 'data/calibration/leader.json': LEADER_FILE_BEFORE },
  });
  const lastGoal = async (id) => (await follower.goals(id)).at(-1);
  try {
    assert.equal((await api(server, 'POST', '/api/connect', { port: follower.port })).json.ok, true);
    // The follower's limits are read on the servo's turn, as its positions are.
    const state = (await api(server, 'GET', '/api/state')).json;
    assert.deepEqual(state.joint_limits.slice(4), [[8.7890625, 351.5625], [175.78125, 298.828125]]);
    assert.equal(state.joint_positions[5], degreesOf(2600));

    await follower.clearRecord();
    const started = await api(server, 'POST', '/api/teleop/start', { leader_port: leader.port });
    assert.equal(started.status, 200, started.text);
    await waitFor(async () => (await lastGoal(5)) === 2048 && (await lastGoal(6)) === 2700,
      { what: 'wrist_roll and gripper goals at the leader\'s steps' });
    for (let id = 1; id <= 4; id += 1) assert.equal(await lastGoal(id), 1600, `servo ${id} keeps the leader's step`);

    // Past 270° on both arms.
    await leader.move(5, 3990);
    await leader.move(6, 3300);
    await waitFor(async () => (await lastGoal(5)) === 3990 && (await lastGoal(6)) === 3300,
      { what: 'goals past 270° at the leader\'s steps' });
    await waitFor(async () => (await follower.reg(5, 'Present_Position')) === 3990, { what: 'follower wrist at 3990' });
    assert.equal((await api(server, 'POST', '/api/teleop/stop')).status, 200);
    await auditMotion(follower, { 1: 100, 2: 100, 3: 100, 4: 100, 5: 3990 - 2000, 6: 3300 - 2600 });

    // The follower's wrist stands at step 3990: the state shows it inside its range, where the
    // wizard and the file put it, and a move from there is judged against the same limits.
    await waitFor(async () => (await api(server, 'GET', '/api/state')).json.joint_positions[4] === degreesOf(3990),
      { what: 'wrist_roll read on the servo\'s turn' });
    const beyond = await api(server, 'POST', '/api/joint/move', { joint_index: 4, delta_deg: 5 });
    assert.equal(beyond.status, 400);
    const back = await api(server, 'POST', '/api/joint/move', { joint_index: 4, delta_deg: -5 });
    assert.equal(back.status, 200, back.text);
    assert.equal(await lastGoal(5), 3990 - stepsOf(5));
  } finally {
    await server.stop();
    await follower.stop();
    await leader.stop();
  }
});
