// Leader-follower teleoperation through the real program over two virtual servo buses:
// the follower connected as the arm, the leader opened by the teleoperation endpoints.
// Recording, the episode files and their download, replay, every way the loop stops, and
// the other ways to move the follower refused while the loop drives it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { framesIn } from '../lib/motion_audit.js';
import { degreesOf, NO_ARM, startArms, stepsOf } from './arms.js';

const near = (a, b) => Math.abs(a - b) < 0.1;

const lastGoal = async (sim, id) => (await sim.goals(id)).at(-1);

// After a stop the follower holds: every goal is where its joint stands.
async function assertHolding(sim) {
  await sim.settle();
  for (let id = 1; id <= 6; id += 1) {
    assert.equal(await sim.reg(id, 'Goal_Position'), await sim.reg(id, 'Present_Position'), `servo ${id} holds`);
  }
}

test('refusals: no follower, no leader, the follower\'s port, a wizard, replay while teleoperating, bad names', async () => {
  const lonely = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  try {
    const answer = await api(lonely, 'POST', '/api/teleop/start', { leader_port: '/dev/null' });
    assert.equal(answer.status, 400);
    assert.match(answer.json.detail, /No follower arm/);
  } finally {
    await lonely.stop();
  }
  const arms = await startArms();
  try {
    const same = await arms.start({ leader_port: arms.follower.port });  // the link's target
    assert.equal(same.status, 400);
    assert.equal(same.json.detail, `The leader cannot use the follower's port ${arms.followerPort}`);
    const absent = await arms.start({ leader_port: '/dev/velkor-no-leader' });
    assert.equal(absent.status, 400);
    assert.match(absent.json.detail, /^Leader arm on \/dev\/velkor-no-leader does not answer: /);
    assert.equal((await arms.start({ rate_hz: 5000 })).status, 400);

    assert.equal((await api(arms.server, 'POST', '/api/calibration/wizard/step')).status, 200);
    const during = await arms.start();
    assert.equal(during.status, 409);
    assert.match(during.json.detail, /calibration wizard is running/);
    await api(arms.server, 'POST', '/api/calibration/wizard/reset');

    assert.equal((await api(arms.server, 'POST', '/api/episodes/start', { name: 'x' })).json.detail,
      'Recording needs teleoperation: start it first');
    assert.equal((await arms.start()).status, 200);
    for (const name of ['../up', 'a/b', 'a\\b', '.hidden']) {
      const refused = await api(arms.server, 'POST', '/api/episodes/start', { name });
      assert.equal(refused.status, 400, name);
      assert.match(refused.json.detail, /path characters/);
    }
    assert.equal((await api(arms.server, 'DELETE', '/api/episodes/..%2Fcalibration%2Fcalibration')).status, 400);
    assert.equal((await api(arms.server, 'POST', '/api/episodes/none/replay', { speed: 1 })).status, 409);
    assert.equal((await arms.start()).status, 409);
  } finally {
    await arms.stop();
  }
});

test('the follower ramps to the leader, then follows a hand-turned leader joint inside its limits', async () => {
  const arms = await startArms({ ramp: '1' });
  const ghosts = [];
  arms.socket.on('arm:goals', (event) => ghosts.push(event.joint_goals));
  try {
    await arms.follower.clearRecord();
    const started = await arms.start({ rate_hz: 100 });
    assert.equal(started.status, 200, started.text);
    assert.equal(started.json.status.leader_port, arms.leader.port);
    for (let id = 1; id <= 6; id += 1) assert.equal(await arms.leader.reg(id, 'Torque_Enable'), 0);

    // The ramp: goals pass between where the follower stood (1500) and the leader (1600).
    await waitFor(async () => (await lastGoal(arms.follower, 1)) === 1600, { what: 'ramp end' });
    const ramp = await arms.follower.goals(1);
    assert.equal(ramp[0] < 1530, true, `first goal ${ramp[0]} is near the start, not a jump`);
    assert.equal(ramp.filter((g) => g > 1500 && g < 1600).length > 20, true, 'many steps between');
    for (let i = 1; i < ramp.length; i += 1) assert.equal(ramp[i] >= ramp[i - 1], true, 'never back');
    // elbow_flex is held inside the follower's 120°..160°: the leader's 140.6° passes.
    assert.equal(await lastGoal(arms.follower, 3), 1600);

    await arms.leader.move(2, 1300);
    await waitFor(async () => (await lastGoal(arms.follower, 2)) === 1300, { what: 'follower goal after leader move' });
    await arms.leader.move(3, stepsOf(175));
    await waitFor(async () => (await lastGoal(arms.follower, 3)) === stepsOf(160), { what: 'goal held at the limit' });
    await sleep(100);
    assert.equal(Math.max(...(await arms.follower.goals(3))) <= stepsOf(160), true, 'never past the limit');
    // The 3D view's ghost follows the loop's goals, a few times a second rather than every cycle.
    await waitFor(() => ghosts.some((g) => near(g[2], 160) && near(g[1], degreesOf(1300))), { what: 'ghost at the goals' });

    const status = await waitFor(() => arms.updates.findLast((u) => u.running && u.cycles > 50));
    assert.equal(status.mode, 'teleop');
    assert.equal(status.measured_rate_hz > 0, true);
    assert.equal(typeof status.jitter_p99_ms, 'number');
    assert.deepEqual(status.leader_positions.length, 6);
    assert.equal((await api(arms.server, 'GET', '/api/state')).json.joint_positions.length, 6);
  } finally {
    await arms.stop();
  }
});

test('a 2 s episode at 100 Hz: about 200 frames with rising times and the moves, listed, downloaded, renamed, replayed, deleted', async () => {
  const arms = await startArms({ ramp: '0.2' });
  try {
    assert.equal((await arms.start({ rate_hz: 100 })).status, 200);
    await sleep(400);  // past the ramp
    const cyclesBefore = (await arms.status()).cycles;
    const recording = await api(arms.server, 'POST', '/api/episodes/start', { name: 'wave 1' });
    assert.equal(recording.status, 200, recording.text);
    for (const [ms, steps] of [[500, 1400], [1000, 1200], [1500, 1450]]) {
      await sleep(ms - (ms === 500 ? 0 : 500));
      await arms.leader.move(1, steps);
    }
    await sleep(500);
    const cycles = (await arms.status()).cycles - cyclesBefore;
    const stopped = await api(arms.server, 'POST', '/api/episodes/stop');
    assert.equal(stopped.status, 200, stopped.text);
    const sidecar = stopped.json.episode;
    assert.equal(sidecar.name, 'wave 1');
    assert.equal(sidecar.rate_hz, 100);
    // A frame for every cycle of the loop while it recorded: about 200 when it holds 100 Hz,
    // fewer on a machine too busy to hold it.
    assert.equal(sidecar.duration_s > 1.8 && sidecar.duration_s < 3, true, `${sidecar.duration_s} s`);
    const perCycle = sidecar.frames / cycles;
    assert.equal(perCycle > 0.85 && perCycle < 1.1, true, `${sidecar.frames} frames in ${cycles} cycles`);
    assert.deepEqual(Object.keys(sidecar.arms), ['leader', 'follower']);
    assert.equal(typeof sidecar.version, 'string');

    const csv = readFileSync(join(arms.server.runTree, 'data/records/wave 1.csv'), 'utf8').trim().split('\n');
    assert.match(csv[0], /^t_s,leader_shoulder_pan_deg,.*,goal_shoulder_pan_deg,.*,present_gripper_deg$/);
    const rows = csv.slice(1).map((line) => line.split(',').map(Number));
    assert.equal(rows.length, sidecar.frames);
    assert.equal(rows[0][0], 0);
    for (let i = 1; i < rows.length; i += 1) assert.equal(rows[i][0] > rows[i - 1][0], true, `time rises at row ${i}`);
    const goals = new Set(rows.map((r) => Math.round(r[7] * 4096 / 360)));
    for (const steps of [1400, 1200, 1450]) assert.equal(goals.has(steps), true, `goal ${steps} recorded`);

    const listed = (await api(arms.server, 'GET', '/api/episodes')).json.episodes;
    assert.deepEqual(listed.map((e) => e.id), ['wave 1']);
    const download = await fetch(`${arms.server.url}/api/episodes/wave%201/download`);
    assert.equal(download.headers.get('content-type'), 'application/zip');
    assert.match(download.headers.get('content-disposition'), /filename="wave 1.zip"/);
    const zip = Buffer.from(await download.arrayBuffer());
    assert.equal(zip.subarray(0, 2).toString(), 'PK');
    assert.equal(zip.includes('wave 1.csv') && zip.includes('wave 1.json'), true);

    assert.equal((await api(arms.server, 'POST', '/api/episodes/wave%201/rename', { name: 'wave' })).status, 200);
    assert.equal((await api(arms.server, 'POST', '/api/episodes/wave/replay', { speed: 1 })).status, 409);
    assert.equal((await api(arms.server, 'POST', '/api/teleop/stop')).json.stopped, true);
    assert.equal((await api(arms.server, 'POST', '/api/episodes/wave/replay', { speed: 2 })).status, 400);

    // Replay at half speed: the recorded goals come back in order, stretched in time.
    await arms.follower.clearRecord();
    const replay = await api(arms.server, 'POST', '/api/episodes/wave/replay', { speed: 0.5 });
    assert.equal(replay.status, 200, replay.text);
    assert.equal(replay.json.status.replaying, true);
    await waitFor(() => arms.updates.findLast((u) => u.replaying && u.replay_progress > 0.2), { what: 'progress' });
    const done = await waitFor(() => arms.updates.findLast((u) => !u.running && u.last_stop?.reason === 'finished'),
      { timeoutMs: 15000, what: 'replay end' });
    assert.equal(done.replaying, false);
    const frames = (await arms.follower.frames()).filter((f) => f.dir === 'in' && f.instr === 0x83);
    const written = [];
    for (const f of frames) {
      const bytes = f.bytes.split(' ').map((h) => parseInt(h, 16));
      if (bytes[5] !== 42) continue;  // Goal_Position
      written.push({ t: Number(f.mono_ns) / 1e9, steps: bytes[8] | (bytes[9] << 8) });
    }
    const changed = written.filter((w, i) => i === 0 || w.steps !== written[i - 1].steps);
    const changes = changed.map((w) => w.steps);
    const order = [1400, 1200, 1450].map((steps) => changes.lastIndexOf(steps));
    assert.equal(order[0] < order[1] && order[1] < order[2], true, `replayed in order: ${changes.join(',')}`);
    // When each recorded goal was first written in the replay (the ramp may pass the same steps).
    const at = (steps) => changed[changes.lastIndexOf(steps)].t;
    const recordedSpan = rows.find((r) => Math.round(r[7] * 4096 / 360) === 1450)[0]
      - rows.find((r) => Math.round(r[7] * 4096 / 360) === 1400)[0];
    const replayedSpan = at(1450) - at(1400);
    assert.equal(Math.abs(replayedSpan - recordedSpan / 0.5) < 0.25, true, `${replayedSpan} s against ${recordedSpan / 0.5} s`);

    assert.equal((await api(arms.server, 'DELETE', '/api/episodes/wave')).status, 200);
    assert.deepEqual((await api(arms.server, 'GET', '/api/episodes')).json.episodes, []);
    assert.equal((await api(arms.server, 'DELETE', '/api/episodes/wave')).status, 404);
  } finally {
    await arms.stop();
  }
});

test('the stop button, the emergency stop key, a lost arm and servo protection end the loop with the follower holding', async (t) => {
  const cases = [
    ['stop button', 'stopped', (arms) => api(arms.server, 'POST', '/api/teleop/stop')],
    ['emergency stop key', 'emergency_stop', (arms) => arms.socket.emit('control:key', { key: ' ', event_type: 'keydown' })],
    ['leader unplugged', 'leader_lost', (arms) => arms.leader.unplug()],
    ['follower unplugged', 'follower_lost', (arms) => arms.follower.unplug()],
    ['a follower servo past the temperature cut-off', 'protection', (arms) => arms.follower.setTemperature(3, 66)],
  ];
  for (const [what, reason, act] of cases) {
    await t.test(what, async () => {
      const arms = await startArms({ ramp: '3' });
      try {
        assert.equal((await arms.start()).status, 200);
        await sleep(500);  // mid-ramp: the follower is moving
        await act(arms);
        const ended = await waitFor(() => arms.updates.findLast((u) => !u.running && u.last_stop), { what: 'stop' });
        assert.equal(ended.last_stop.reason, reason);
        assert.equal(typeof ended.last_stop.message, 'string');
        if (reason !== 'follower_lost') await assertHolding(arms.follower);
        if (reason === 'emergency_stop') assert.equal((await arms.start()).status, 409);
        if (reason === 'protection') {
          assert.match(ended.last_stop.message, /elbow_flex|servo 3/);
          const torque = [];
          for (let id = 1; id <= 6; id += 1) torque.push(await arms.follower.reg(id, 'Torque_Enable'));
          assert.deepEqual(torque, [1, 1, 0, 1, 1, 1], 'only the hot servo loses its torque');
        }
      } finally {
        await arms.stop();
      }
    });
  }
});

// The next `event` on the socket, or a failure after `timeoutMs`.
function nextEvent(socket, event, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${event}" within ${timeoutMs} ms`)), timeoutMs);
    socket.once(event, (payload) => { clearTimeout(timer); resolve(payload); });
  });
}

const GOAL_POSITION = 42;
const WRITES = new Set([0x03, 0x04, 0x83]);  // WRITE, REG WRITE, SYNC WRITE

// The writes on the follower's bus other than the loop's goals (a SYNC WRITE at Goal_Position).
async function writesBesideGoals(sim) {
  const frames = (await sim.frames()).filter((entry) => entry.dir === 'in').flatMap((entry) => framesIn(entry.bytes));
  return frames.filter((f) => WRITES.has(f.code) && !(f.code === 0x83 && f.params[0] === GOAL_POSITION));
}

test('while teleoperation runs, moves from the API, connecting, keys and sliders are refused and write nothing; the emergency stop still ends it', async (t) => {
  const arms = await startArms({ ramp: '0.2' });
  const refusal = (what) => `${what} refused while teleoperation or a replay runs: stop it first`;
  try {
    // Keyboard control on, so a key that got through would move a joint.
    assert.equal((await api(arms.server, 'POST', '/api/control/start')).status, 200);
    assert.equal((await arms.start()).status, 200);
    for (let id = 1; id <= 6; id += 1) {
      await waitFor(async () => (await lastGoal(arms.follower, id)) === 1600, { what: `servo ${id} at the leader` });
    }
    await arms.follower.clearRecord();

    const cases = [
      ['joint move', '/api/joint/move', { joint_index: 0, delta_deg: 10 }, 'Joint moves are'],
      ['joint set', '/api/joint/set', { joint_index: 1, target_deg: 20 }, 'Joint moves are'],
      ['cartesian move', '/api/cartesian/move', { delta: [10, 0, 0, 0, 0, 0] }, 'Cartesian moves are'],
      ['gripper', '/api/gripper/set', { fraction: 0.2 }, 'Gripper moves are'],
      ['hand guiding', '/api/kinematics/hand-guide', { enabled: true }, 'Hand guiding is'],
      ['motor setup, which would disconnect the follower', '/api/setup/start', { robot_type: 'follower' }, 'The motor setup is'],
      ['connecting, which would close the follower\'s bus', '/api/connect', { port: arms.followerPort }, 'Connecting an arm is'],
      ['disconnecting the follower', '/api/disconnect', undefined, 'Disconnecting the arm is'],
      ['joint key', { event: 'control:key', payload: { key: 'i', event_type: 'keydown' } }, 'control:response', 'Keyboard moves are'],
      ['cartesian key', { event: 'control:key', payload: { key: 'W', event_type: 'keydown' } }, 'control:response', 'Keyboard moves are'],
      ['gripper key', { event: 'control:key', payload: { key: 'c', event_type: 'keydown' } }, 'control:response', 'Keyboard moves are'],
      ['slider', { event: 'control:slider', payload: { joint_index: 2, target_position: 30 } }, 'robot:error', 'Slider moves are'],
    ];
    for (const [name, target, bodyOrAnswer, what] of cases) {
      await t.test(name, async () => {
        if (typeof target === 'string') {
          const answer = await api(arms.server, 'POST', target, bodyOrAnswer);
          assert.equal(answer.status, 409, answer.text);
          assert.equal(answer.json.detail, refusal(what));
          return;
        }
        const answered = nextEvent(arms.socket, bodyOrAnswer);
        arms.socket.emit(target.event, target.payload);
        const answer = await answered;
        assert.equal(answer.message, refusal(what));
        if (bodyOrAnswer === 'control:response') assert.equal(answer.action, 'error');
      });
    }
    await sleep(200);  // a move that got through would have reached the bus by now
    for (let id = 1; id <= 6; id += 1) {
      assert.deepEqual((await arms.follower.goals(id)).filter((goal) => goal !== 1600), [], `servo ${id}: only the leader's goal`);
      assert.equal(await arms.follower.reg(id, 'Torque_Enable'), 1, `servo ${id} keeps its torque`);
    }
    assert.deepEqual(await writesBesideGoals(arms.follower), []);
    assert.equal((await arms.status()).running, true);

    // A speed key moves nothing and stays allowed; the emergency stop still ends the loop.
    const speed = nextEvent(arms.socket, 'control:response');
    arms.socket.emit('control:key', { key: '+', event_type: 'keydown' });
    assert.equal((await speed).action, 'speed_change');
    const estop = nextEvent(arms.socket, 'control:response');
    arms.socket.emit('control:key', { key: ' ', event_type: 'keydown' });
    assert.deepEqual(await estop, { action: 'estop', active: true });
    const ended = await waitFor(() => arms.updates.findLast((u) => !u.running && u.last_stop), { what: 'stop' });
    assert.equal(ended.last_stop.reason, 'emergency_stop');

    // With the loop ended, a joint move drives the follower again.
    await arms.follower.settle();
    const moved = await api(arms.server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 10 });
    assert.equal(moved.status, 200, moved.text);
    const goal = await lastGoal(arms.follower, 1);
    assert.equal(Math.abs(goal - 1600 - stepsOf(10)) <= 2 || Math.abs(goal - 1600 + stepsOf(10)) <= 2, true, `goal ${goal}`);
  } finally {
    await arms.stop();
  }
});
