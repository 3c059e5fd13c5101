// Calibration through the real program: the wizard with the virtual arm moved by hand, the
// file it writes, limits in the state stream, homing, the full run and the status flags.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { auditMotion } from '../lib/motion_audit.js';
import { startSim } from '../lib/sim.js';

const STEP = 180 / 2048;
const deg = (steps) => steps * STEP;
const calibrationPath = (server) => join(server.runTree, 'data', 'calibration', 'calibration.json');

// A server connected to a fresh virtual arm, with a Socket.IO client collecting events.
async function connectedSetup({ files, prepare } = {}) {
  const sim = await startSim();
  if (prepare) await prepare(sim);  // the arm as it stands before the program connects
  const server = await startServer({ env: { ROBOT_PORT: sim.port }, files });
  await server.waitForLine('Auto-connected to robot on', 20000);
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const logs = [];
  const states = [];
  socket.on('calibration:log', (line) => logs.push(line));
  socket.on('state:update', (state) => states.push(state));
  await new Promise((resolve, reject) => {
    socket.once('server:hello', resolve);
    socket.once('connect_error', reject);
  });
  const stop = async () => {
    socket.close();
    await server.stop();
    await sim.stop();
  };
  return { sim, server, socket, logs, states, stop };
}

async function post(server, path) {
  return api(server, 'POST', path);
}

// Waits until the simulator's servo `id` has been written `steps` as its latest goal.
function latestGoal(sim, id, steps) {
  return waitFor(async () => (await sim.goals(id)).at(-1) === steps, { timeoutMs: 10000, what: `goal ${steps} of servo ${id}` });
}

test('the wizard records joints moved by hand, writes the file and leaves the arm held where it stands', async () => {
  const { sim, server, logs, states, stop } = await connectedSetup();
  try {
    const first = await post(server, '/api/calibration/wizard/step');
    assert.equal(first.status, 200);
    assert.equal(first.json.ok, true);
    assert.equal(first.json.status, 'in_progress');
    assert.equal(first.json.step, 2);
    assert.equal(first.json.max_steps, 2);
    assert.match(first.json.message, /^Step 1\/2: 조인트 범위 측정\n\n📋 현재 측정 중: shoulder_pan \(조인트 1\/6\)/);
    await sim.settle();  // the torque write gets no answer: it may still be on its way
    for (let id = 1; id <= 6; id += 1) assert.equal(await sim.reg(id, 'Torque_Enable'), 0, `torque of servo ${id}`);

    const realtime = async () => (await api(server, 'GET', '/api/calibration/wizard/realtime')).json.status;
    // Turns a joint by hand a few hundred steps between two polls, as a hand moves while the
    // page polls (a jump of half a turn between two reads counts as a wrap-around).
    const sweep = async (id, from, to) => {
      let live;
      for (let at = from; at !== to;) {
        at = to > at ? Math.min(to, at + 400) : Math.max(to, at - 400);
        await sim.move(id, at);
        live = await realtime();
      }
      return live;
    };
    // shoulder_pan: moved by hand between polls, then auto-recorded.
    await sweep(1, 2048, 1000);
    const live = await sweep(1, 1000, 3000);
    assert.equal(live.realtime_min_positions[0], deg(1000));
    assert.equal(live.realtime_max_positions[0], deg(3000));
    assert.deepEqual(live.joint_names, ['shoulder_pan', 'shoulder_lift', 'elbow_flex', 'wrist_flex', 'wrist_roll', 'gripper']);
    const auto = await post(server, '/api/calibration/wizard/auto-record');
    assert.equal(auto.json.message, 'Auto-recorded min/max positions');
    assert.equal(auto.json.status.current_joint_index, 1);

    // shoulder_lift: by the buttons.
    await sim.move(2, 1500);
    assert.equal((await post(server, '/api/calibration/wizard/record-min')).json.message, 'Minimum position recorded');
    await sim.move(2, 2500);
    const max = await post(server, '/api/calibration/wizard/record-max');
    assert.equal(max.json.status.recorded_max[1], deg(2500));
    assert.equal(max.json.status.current_joint_index, 2);

    // The other four by polling and auto-record.
    const ranges = [[1200, 2900], [1800, 2200], [100, 3000], [2000, 2600]];
    for (const [offset, [low, high]] of ranges.entries()) {
      await sweep(offset + 3, 2048, low);
      await sweep(offset + 3, low, high);
      assert.equal((await post(server, '/api/calibration/wizard/auto-record')).status, 200);
    }
    const done = await post(server, '/api/calibration/wizard/auto-record');
    assert.deepEqual([done.status, done.json], [400, { detail: 'Cannot auto-record at this step' }]);

    // Lines logged on the event loop reach the page.
    await waitFor(() => logs.length >= 3, { what: 'calibration:log lines' });
    assert.deepEqual(logs.slice(0, 3), [
      { message: 'shoulder_pan auto-recorded: 87.89° ~ 263.67°', level: 'info' },
      { message: 'shoulder_lift minimum position recorded: 131.84° (current position)', level: 'info' },
      { message: 'shoulder_lift maximum position recorded: 219.73° (current position)', level: 'info' },
    ]);

    const save = await post(server, '/api/calibration/wizard/step');
    assert.equal(save.json.step, 3);
    assert.match(save.json.message, /  - shoulder_pan: 87\.9° ~ 263\.7°\n/);

    const resting = [2000, 2100, 2200, 1900, 1500, 2500];
    for (let id = 1; id <= 6; id += 1) await sim.move(id, resting[id - 1]);
    const finish = await post(server, '/api/calibration/wizard/step');
    assert.equal(finish.status, 200);
    assert.deepEqual([finish.json.ok, finish.json.status, finish.json.step], [true, 'success', 0]);
    assert.match(finish.json.message, /^Calibration completed successfully!/);

    await sim.settle();
    for (let id = 1; id <= 6; id += 1) {
      assert.equal(await sim.reg(id, 'Torque_Enable'), 1, `torque of servo ${id}`);
      assert.equal((await sim.goals(id)).at(-1), resting[id - 1], `goal of servo ${id} before torque on`);
    }
    await sleep(300);
    for (let id = 1; id <= 6; id += 1) assert.equal(await sim.reg(id, 'Present_Position'), resting[id - 1]);

    const mins = [1000, 1500, 1200, 1800, 100, 2000].map(deg);
    const maxs = [3000, 2500, 2900, 2200, 3000, 2600].map(deg);
    const file = JSON.parse(readFileSync(calibrationPath(server), 'utf8'));
    assert.deepEqual(file.joint_ranges.min, mins);
    assert.deepEqual(file.joint_ranges.max, maxs);
    assert.deepEqual(Object.keys(file), ['joint_offsets', 'tcp_offset', 'home_pose', 'joint_ranges']);

    const expectedLimits = mins.map((low, i) => [low, maxs[i]]);
    states.length = 0;
    const state = await waitFor(() => states.find((s) => s.connected), { what: 'a state:update' });
    assert.deepEqual(state.joint_limits, expectedLimits);

    const beyond = await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: deg(3000) + 5 });
    assert.equal(beyond.status, 400);
    assert.equal((await sim.goals(1)).at(-1), resting[0]);
    const within = await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: deg(2500) });
    assert.equal(within.status, 200);
    await latestGoal(sim, 1, 2500);
  } finally {
    await stop();
  }
});

// Joints turned by hand past 270° and across the servo's seam, where the bus's readings jump
// by a turn: the wizard follows each joint in steps, refuses what no joint can do with the
// reason, and the file, the limits, the positions and the moves all use the servo's turn.
test('ranges past 270° and across the seam are measured in steps; a joint that never moved or went more than a turn is refused', async () => {
  const { sim, server, stop } = await connectedSetup();
  const realtime = async () => (await api(server, 'GET', '/api/calibration/wizard/realtime')).json.status;
  // Each position by hand, the page polling after each one.
  const turn = async (id, ...positions) => {
    let live;
    for (const steps of positions) {
      await sim.move(id, steps);
      live = await realtime();
    }
    return live;
  };
  try {
    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 2);

    // shoulder_pan: both ends at one place, then 2000..3400 (the bus reads 3400 as -61.2°).
    assert.equal((await post(server, '/api/calibration/wizard/record-min')).status, 200);
    const still = await post(server, '/api/calibration/wizard/record-max');
    assert.deepEqual([still.status, still.json.detail], [400, 'shoulder_pan was not recorded: the joint did not move '
      + '(both ends at 180.0°). Move it from one end of its range to the other, then record again.']);
    const live = await turn(1, 2000, 2400, 2800, 3200, 3400);
    assert.deepEqual([live.realtime_min_positions[0], live.realtime_max_positions[0]], [deg(2000), deg(3400)]);
    assert.equal((await post(server, '/api/calibration/wizard/auto-record')).status, 200);

    // shoulder_lift by the buttons; elbow_flex from 3900 on across the seam to 200.
    await sim.move(2, 1500);
    await post(server, '/api/calibration/wizard/record-min');
    await sim.move(2, 2500);
    await post(server, '/api/calibration/wizard/record-max');
    await turn(3, 2400, 2800, 3200, 3600, 3900);
    await post(server, '/api/calibration/wizard/record-min');
    await turn(3, 4095, 200);
    assert.equal((await post(server, '/api/calibration/wizard/record-max')).status, 200);
    for (const id of [4, 5]) {
      await turn(id, 1800, 2200);
      assert.equal((await post(server, '/api/calibration/wizard/auto-record')).status, 200);
    }

    // gripper: more than a turn, refused and tracked again; then 300..700 by the buttons.
    await turn(6, 1700, 1300, 900, 500, 100, 500, 900, 1300, 1700, 2100, 2500, 2900, 3300, 3700, 4000, 300);
    const wide = await post(server, '/api/calibration/wizard/auto-record');
    assert.deepEqual([wide.status, wide.json.detail], [400, 'gripper was not recorded: its ends lie 377.6° apart, one '
      + 'full turn of the servo or more, which no joint can move. Move the joint only between its two ends, then '
      + 'record again.']);
    assert.equal((await realtime()).realtime_min_positions[5], deg(4096 + 300));
    await post(server, '/api/calibration/wizard/record-min');
    await sim.move(6, 700);
    assert.equal((await post(server, '/api/calibration/wizard/record-max')).status, 200);

    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 3);
    const finish = await post(server, '/api/calibration/wizard/step');
    assert.equal(finish.json.status, 'success', finish.text);
    assert.match(finish.json.message, /^Calibration completed successfully!/);

    const ranges = { scale: 'servo_degrees',
      min: [deg(2000), deg(1500), deg(3900), deg(1800), deg(1800), deg(300)],
      max: [deg(3400), deg(2500), deg(4096 + 200), deg(2200), deg(2200), deg(700)] };
    const file = JSON.parse(readFileSync(calibrationPath(server), 'utf8')).joint_ranges;
    assert.deepEqual([file.scale, file.min, file.max], [ranges.scale, ranges.min, ranges.max]);
    const state = (await api(server, 'GET', '/api/state')).json;
    assert.deepEqual(state.joint_limits, ranges.min.map((low, i) => [low, ranges.max[i]]));
    // Each joint reads where its range says: shoulder_pan 298.8°, elbow_flex past 360°.
    assert.deepEqual([state.joint_positions[0], state.joint_positions[2]], [deg(3400), deg(4096 + 200)]);

    await sim.clearRecord();
    assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 10 })).status, 400);
    assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: -10 })).status, 200);
    await latestGoal(sim, 1, 3400 - 114);
    await auditMotion(sim, { 1: 114 });
  } finally {
    await stop();
  }
});

test('a servo silent at the final step: the others hold with torque on, and the answer says which one stays off', async () => {
  const { sim, server, stop } = await connectedSetup();
  try {
    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 2);
    for (let id = 1; id <= 6; id += 1) {
      await sim.move(id, 1500);
      assert.equal((await post(server, '/api/calibration/wizard/record-min')).status, 200);
      await sim.move(id, 2500);
      assert.equal((await post(server, '/api/calibration/wizard/record-max')).status, 200);
    }
    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 3);

    await sim.fault(4, 'silent');
    const finish = await post(server, '/api/calibration/wizard/step');
    assert.equal(finish.json.status, 'success', finish.text);
    assert.match(finish.json.message, /^Calibration completed successfully!/);
    assert.match(finish.json.message, /\n\n⚠️ Failed to enable torque: torque stays off for \['wrist_flex'\], which did not answer/);
    assert.ok(!server.stdout.some((line) => line.includes('Torque re-enabled')));

    await sim.clearFaults();
    await sim.settle();
    for (let id = 1; id <= 6; id += 1) {
      assert.equal(await sim.reg(id, 'Torque_Enable'), id === 4 ? 0 : 1, `torque of servo ${id}`);
      if (id !== 4) assert.equal((await sim.goals(id)).at(-1), 2500, `goal of servo ${id} where it stands`);
    }
  } finally {
    await stop();
  }
});

test('homing refuses a joint whose home angle lies outside its recorded range and homes the others', async () => {
  // shoulder_pan may not go below 90 degrees, so its home angle 0 is refused.
  const seeded = JSON.stringify({
    joint_offsets: [0, 0, 0, 0, 0, 0],
    home_pose: { joints: [0, 0, 90, 0, 0, 0] },
    joint_ranges: { min: [90.0], max: [270.0] },
  });
  const { sim, server, stop } = await connectedSetup({ files: { 'data/calibration/calibration.json': seeded } });
  try {
    await server.waitForLine('[Server] Calibration data loaded from');
    const goalsBefore = (await sim.goals(1)).length;
    const home = await post(server, '/api/calibration/home');
    assert.deepEqual([home.status, home.json], [500, { detail: 'Home movement failed' }]);
    assert.equal((await sim.goals(1)).length, goalsBefore, 'no goal for the refused joint');
    for (const [id, steps] of [[2, 0], [3, 1024], [4, 0], [5, 0], [6, 0]]) await latestGoal(sim, id, steps);
    // Pool-thread lines go to the console, not to the page.
    assert.ok(server.stdout.includes('[ERROR] Failed to move shoulder_pan to home position'), server.output());
    assert.ok(server.stdout.includes('[WARNING] Home movement completed with errors'), server.output());
  } finally {
    await stop();
  }
});

test('with a servo silent, homing, zeroing and recording refuse rather than work from the last positions read', async () => {
  const { sim, server, stop } = await connectedSetup();
  try {
    // Joint 1 is turned by hand; the last positions read are then older than the arm.
    assert.equal(await sim.command('set 1 Torque_Enable 0'), 'ok');
    await sim.move(1, 2500);
    await sim.fault(6, 'silent');
    await sim.clearRecord();
    const home = await post(server, '/api/calibration/home');
    assert.deepEqual([home.status, home.json], [500, { detail: 'Home movement failed' }]);
    const zero = await post(server, '/api/calibration/zero');
    assert.deepEqual([zero.status, zero.json], [500, { detail: 'Zero failed' }]);
    for (let id = 1; id <= 5; id += 1) assert.deepEqual(await sim.goals(id), [], `no goal for servo ${id}`);
    assert.ok(server.stdout.includes('[ERROR] Cannot move shoulder_pan to home: the joint positions could not be read'), server.output());
    assert.ok(server.stdout.includes('[ERROR] Cannot zero joints: the joint positions could not be read'), server.output());

    // Recording a joint's end would keep the old angle as a limit.
    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 2);
    const record = await post(server, '/api/calibration/wizard/record-min');
    assert.deepEqual([record.status, record.json],
      [500, { detail: 'Cannot record the position: the joint positions could not be read from the arm' }]);
    const live = (await api(server, 'GET', '/api/calibration/wizard/realtime')).json.status;
    assert.deepEqual(live.recorded_min, [null, null, null, null, null, null]);
    assert.equal((await post(server, '/api/calibration/wizard/reset')).status, 200);
  } finally {
    await sim.clearFaults();
    await stop();
  }
});

test('the full run homes and zeroes, then answers 500 with the reason when the file cannot be written', async () => {
  const { sim, server, stop } = await connectedSetup();
  try {
    const path = calibrationPath(server);
    mkdirSync(join(path, 'occupied'), { recursive: true });  // a directory where the file should go
    const run = await post(server, '/api/calibration/run');
    assert.equal(run.status, 500);
    assert.equal(run.json.detail, `[Errno 21] Is a directory: '${path}'`);
    for (let id = 1; id <= 6; id += 1) await latestGoal(sim, id, 0);
    assert.ok(server.stdout.includes('[SUCCESS] Joints zeroed successfully'), server.output());

    // With the way clear the same run writes the file, with the offsets of the home pose.
    rmSync(path, { recursive: true });
    await waitFor(async () => {
      for (let id = 1; id <= 6; id += 1) if ((await sim.reg(id, 'Present_Position')) !== 0) return false;
      return true;
    }, { what: 'the arm at home' });
    const again = await post(server, '/api/calibration/run');
    assert.equal(again.status, 200);
    assert.deepEqual(again.json, {
      ok: true, message: 'Calibration completed successfully', file: path, offsets: [-0, -0, -0, -0, -0, -0],
    });
    assert.match(readFileSync(path, 'utf8'), /"joint_offsets": \[\n    -0\.0,\n/);
  } finally {
    await stop();
  }
});

test('refusals and the calibration status flags, connected and not', async () => {
  const ranges = JSON.stringify({ joint_offsets: [0, 0, 0, 0, 0, 0], joint_ranges: { scale: 'servo_degrees', min: [-90], max: [90] } });
  const cases = [
    ['no file', null, { is_calibrated: false, has_calibration_file: false, joint_ranges_valid: false }, false],
    ['bad file', '{not json', { is_calibrated: false, has_calibration_file: true, joint_ranges_valid: false }, false],
    ['no ranges', '{"joint_offsets": []}', { is_calibrated: false, has_calibration_file: true, joint_ranges_valid: false }, null],
    ['ranges', ranges, { is_calibrated: true, has_calibration_file: true, joint_ranges_valid: true }, true],
  ];
  const check = async (server, connected) => {
    for (const [name, text, flags, validWhenConnected] of cases) {
      const path = calibrationPath(server);
      rmSync(path, { force: true });
      if (text !== null) writeFileSync(path, text);
      const status = await api(server, 'GET', '/api/calibration/status');
      assert.equal(status.status, 200, name);
      assert.deepEqual(status.json, {
        ok: true, ...flags, calibration_valid: connected ? validWhenConnected : null, robot_connected: connected,
      }, `${name}, connected ${connected}`);
    }
    assert.ok(server.stdout.some((line) => line.startsWith('[API] Warning: Could not load calibration file: ')), server.output());
  };

  const alone = await startServer({ env: { ROBOT_PORT: '/nonexistent/velkor-port' } });
  try {
    await check(alone, false);
    for (const path of ['/api/calibration/wizard/step', '/api/calibration/home', '/api/calibration/zero', '/api/calibration/run']) {
      assert.deepEqual(await post(alone, path).then((r) => [r.status, r.json]), [400, { detail: 'Robot not connected' }], path);
    }
    assert.deepEqual((await api(alone, 'GET', '/api/calibration/wizard/status')).json, { ok: true, current_step: 0, max_steps: 2 });
    const min = await post(alone, '/api/calibration/wizard/record-min');
    assert.deepEqual([min.status, min.json], [400, { detail: 'Cannot record min position at this step' }]);
    const live = await api(alone, 'GET', '/api/calibration/wizard/realtime');
    assert.deepEqual(live.json.status.realtime_current_positions, [0, 0, 0, 0, 0, 0]);
    assert.deepEqual(live.json.status.recorded_max, [null, null, null, null, null, null]);
    writeFileSync(calibrationPath(alone), ranges);
    const load = await api(alone, 'GET', '/api/calibration/load');
    assert.deepEqual([load.status, load.json], [404, { detail: 'Calibration file not found' }]);
    // A FIFO in the file's place is refused at once rather than waited on for ever.
    const fifo = join(calibrationPath(alone), '..', 'default.json');
    execFileSync('mkfifo', [fifo]);
    const fromFifo = await api(alone, 'GET', '/api/calibration/load');
    assert.equal(fromFifo.status, 500, fromFifo.text);
    assert.match(fromFifo.json.detail, /^Not a regular file: '.*default\.json'$/);
    rmSync(fifo);
    assert.equal((await api(alone, 'GET', '/api/health')).status, 200);
  } finally {
    await alone.stop();
  }

  const { server, stop } = await connectedSetup();
  try {
    await check(server, true);
  } finally {
    await stop();
  }
});

test('homing waits for each joint to arrive, refuses a second operation meanwhile, and stops at a joint that never arrives', async () => {
  const seeded = JSON.stringify({ joint_offsets: [0, 0, 0, 0, 0, 0], home_pose: { joints: [0, 0, 0, 180, 0, 0] } });
  const prepare = async (arm) => {
    for (let id = 1; id <= 6; id += 1) await arm.move(id, id === 4 ? 0 : 2048);
    assert.equal(await arm.command('speed 2 1'), 'ok');  // shoulder_lift hardly moves
  };
  const { sim, server, stop } = await connectedSetup({ files: { 'data/calibration/calibration.json': seeded }, prepare });
  try {
    await server.waitForLine('[Server] Calibration data loaded from');
    const homing = post(server, '/api/calibration/home');
    await server.waitForLine(/^\[INFO\] Moving shoulder_lift from/);
    for (const [path, name] of [['/api/calibration/zero', 'zeroing'], ['/api/calibration/run', 'the calibration run'],
      ['/api/calibration/wizard/step', 'a wizard step']]) {
      const refused = await post(server, path);
      assert.deepEqual([refused.status, refused.json], [409, {
        detail: `Cannot start ${name}: homing is still running. Please wait for it to finish and try again.`,
      }], path);
    }
    const failed = await homing;
    assert.equal(failed.status, 500);
    assert.match(failed.json.detail,
      /^shoulder_lift did not reach its home position 0\.0° within 5\.0 s: it stopped at 1\d\d\.\d°\. Homing stopped; check that nothing blocks the joint\.$/);
    assert.deepEqual(await sim.goals(3), [2048], 'elbow_flex is not started after a joint that did not arrive');
    const held = await sim.reg(2, 'Present_Position');
    assert.ok(Math.abs((await sim.goals(2)).at(-1) - held) <= 2, 'shoulder_lift is held where it stopped');

    // With shoulder_lift free and wrist_flex slow, the run zeroes only once the arm is home.
    assert.equal(await sim.command('speed 2 3000'), 'ok');
    assert.equal(await sim.command('speed 4 1000'), 'ok');  // two seconds to 180°
    const run = await post(server, '/api/calibration/run');
    assert.equal(run.status, 200, run.text);
    assert.equal(run.json.offsets[3], -Math.PI);
    for (const i of [0, 1, 2, 4, 5]) assert.ok(Object.is(run.json.offsets[i], -0), `offset ${i}: ${run.json.offsets[i]}`);
    assert.equal(await sim.reg(4, 'Present_Position'), 2048);
    assert.equal((await post(server, '/api/calibration/zero')).status, 200, 'the run let go of the arm');
  } finally {
    await stop();
  }
});

test('homing and zeroing are refused while the wizard is under way', async () => {
  const { server, stop } = await connectedSetup();
  try {
    assert.equal((await post(server, '/api/calibration/wizard/step')).json.step, 2);
    for (const [path, name] of [['/api/calibration/home', 'homing'], ['/api/calibration/zero', 'zeroing']]) {
      const refused = await post(server, path);
      assert.deepEqual([refused.status, refused.json], [409, {
        detail: `Cannot start ${name}: the calibration wizard is under way. Finish it or reset it first.`,
      }], path);
    }
    assert.equal((await post(server, '/api/calibration/wizard/reset')).status, 200);
    assert.equal((await post(server, '/api/calibration/zero')).status, 200);
  } finally {
    await stop();
  }
});

test('a loaded default file and zeroed offsets stay in force over status refreshes until the next connect', async () => {
  const ranges = (low, high) => ({ scale: 'servo_degrees', min: [low], max: [high] });
  const saved = JSON.stringify({ joint_offsets: [0, 0, 0, 0, 0, 0], joint_ranges: ranges(-90, 90) });
  const defaults = JSON.stringify({ joint_offsets: [0, 0, 0, 0, 0, 0], joint_ranges: ranges(-45.5, 45.5) });
  const { sim, server, logs, stop } = await connectedSetup({
    files: { 'data/calibration/calibration.json': saved, 'data/calibration/default.json': defaults },
  });
  const limitsOfFirstJoint = async () => (await api(server, 'GET', '/api/state')).json.joint_limits[0];
  try {
    await server.waitForLine('[Server] Calibration data loaded from');
    assert.deepEqual(await limitsOfFirstJoint(), [-90, 90]);
    const load = await api(server, 'GET', '/api/calibration/load');
    assert.deepEqual(load.json.data.joint_ranges.min, [-45.5]);
    const status = await api(server, 'GET', '/api/calibration/status');
    assert.deepEqual([status.json.is_calibrated, status.json.has_calibration_file], [true, true]);
    assert.deepEqual(await limitsOfFirstJoint(), [-45.5, 45.5], 'the status refresh put the saved limits back');

    const zero = await post(server, '/api/calibration/zero');
    assert.equal(zero.status, 200);
    const linesBefore = logs.length;
    await api(server, 'GET', '/api/calibration/status');
    assert.deepEqual(await limitsOfFirstJoint(), [-45.5, 45.5]);
    assert.ok(!logs.slice(linesBefore).some((line) => line.message === 'Joint limits updated from calibration:'),
      'the status refresh reloaded the file over the zeroed offsets');

    // A connect reads the calibration file again.
    assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
    assert.deepEqual(await limitsOfFirstJoint(), [-90, 90]);
  } finally {
    await stop();
  }
});

test('joint limits keep the numbers as the file wrote them, whole or real, in the state and the log', async () => {
  const file = JSON.stringify({
    joint_offsets: [0, 0, 0, 0, 0, 0],
    joint_ranges: { scale: 'servo_degrees', min: [-180, -90.5], max: [180, 90.5] },
  });
  const { server, logs, stop } = await connectedSetup({ files: { 'data/calibration/calibration.json': file } });
  try {
    await server.waitForLine('[Server] Calibration data loaded from');
    const state = await api(server, 'GET', '/api/state');
    assert.ok(state.text.includes('"joint_limits":[[-180,180],[-90.5,90.5],[-180,180],[-180,180],[-180,180],[-180,180]]'),
      state.text);
    await api(server, 'GET', '/api/calibration/status');  // loads the file a second time
    await waitFor(() => logs.some((line) => line.message.startsWith('  gripper: ')), { what: 'the limit lines' });
    const lines = logs.map((line) => line.message);
    assert.ok(lines.includes('  shoulder_pan: [-180, 180] -> [-180, 180]'), lines.join('\n'));
    assert.ok(lines.includes('  shoulder_lift: [-90.5, 90.5] -> [-90.5, 90.5]'), lines.join('\n'));
  } finally {
    await stop();
  }
});
