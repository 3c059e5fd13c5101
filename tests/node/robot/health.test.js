// The arm looking after itself, through the real program and the virtual servo bus: a pulled
// cable and its return, a servo that does not answer, a joint turned by hand across its
// servo's seam or moved while unread, the servos' health report, and protection (heat,
// stall, gripper force, supply). The simulator's record is the witness that no goal was
// written that nobody asked for.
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
const START_STEPS = [1024, 1048, 3072, 2047, 2068, 1000];
const NO_ARM = '/dev/velkor-test-no-arm';


async function armAndServer({ env = {}, simArgs = [], files = {} } = {}) {
  const sim = await startSim({ args: simArgs });
  for (let id = 1; id <= 6; id += 1) await sim.move(id, START_STEPS[id - 1]);
  let server;
  let page;
  try {
    server = await startServer({ env: { ROBOT_PORT: NO_ARM, ...env }, files });
    page = await client(server);
  } catch (error) {
    if (server) await server.stop();
    await sim.stop();
    throw error;
  }
  return {
    sim,
    server,
    page,
    async connect() {
      const answer = await api(server, 'POST', '/api/connect', { port: sim.port });
      assert.equal(answer.json.ok, true, answer.text);
    },
    async stop() {
      page.close();
      await server.stop();
      await sim.stop();
    },
  };
}

// The latest protection event of `kind` for `joint`, once it has come.
function protectionEvent(page, joint, kind, action) {
  return waitFor(() => page.named('robot:protection').find((e) => e.joint === joint && e.kind === kind && e.action === action),
    { timeoutMs: 10000, what: `${action} ${kind} of ${joint}` });
}

async function lastGoal(sim, id) {
  await sim.settle();
  return (await sim.goals(id)).at(-1);
}

const everything = (server) => [...server.stdout, ...server.stderr].join('\n');
const diagnosticsOf = async (server) => (await api(server, 'GET', '/api/diagnostics')).json;
const stateOf = async (server) => (await api(server, 'GET', '/api/state')).json;

test('a pulled cable: "connected": false with its reason, logged once, and back by itself with no jump', async (t) => {
  const link = join(tmpdir(), `velkor-arm-${process.pid}-${Date.now()}`);
  const arm = await armAndServer({ env: { ROBOT_PORT: link }, simArgs: ['--link', link] });
  const { sim, server, page } = arm;
  try {
    await waitFor(() => page.latestState()?.connected === true, { timeoutMs: 15000, what: 'automatic connection' });

    await sim.unplug();
    const pulledAt = Date.now();
    await waitFor(() => page.latestState()?.connected !== true, { timeoutMs: 5000, what: 'the arm reported lost' });
    t.diagnostic(`unplug -> "connected": false in ${Date.now() - pulledAt} ms`);
    const lost = await waitFor(() => page.named('robot:lost')[0], { what: 'robot:lost' });
    assert.equal(lost.port, link);
    assert.match(lost.reason, /is gone|no servo answered/);
    assert.equal((await api(server, 'GET', '/api/state')).json.connected, false);
    const diagnostics = (await api(server, 'GET', '/api/diagnostics')).json;
    assert.deepEqual(diagnostics.connection.lost, { port: link, reason: lost.reason, kind: lost.kind });
    assert.ok(['port_gone', 'no_answer'].includes(lost.kind), lost.kind);
    await waitFor(() => page.named('health:update').some((h) => h.connection?.lost), { what: 'lost state in health:update' });

    await sim.command('set 3 Torque_Enable 0');  // its power glitched...
    await sim.move(3, 3000);  // ...and it was turned by hand while the cable was out
    await sleep(1000);
    const log = server.stderr.join('\n');  // the log, where a console is attached
    assert.ok(log.split('Error reading positions').length - 1 <= 1, 'the read error is logged once per change of state');
    assert.equal(log.split('Arm lost on').length - 1, 1);

    await sim.plug();
    const pluggedAt = Date.now();
    await waitFor(() => page.latestState()?.connected === true, { timeoutMs: 15000, what: 'reconnection' });
    t.diagnostic(`plug -> connected in ${Date.now() - pluggedAt} ms`);
    assert.equal(await lastGoal(sim, 3), 3000, 'torque came back holding where the hand left the joint');
    await auditMotion(sim);
  } finally {
    await arm.stop();
  }
});

test('a joint turned by hand across its servo\'s seam: the long way is refused with advice, the short way goes', async () => {
  const arm = await armAndServer();
  const { sim, server } = arm;
  try {
    await arm.connect();
    await sim.command('set 5 Torque_Enable 0');
    await sim.move(5, 4000);
    await sleep(300);  // the state broadcast reads it there...
    await sim.move(5, 100);  // ...and then past the seam
    await waitFor(async () => Math.abs((await api(server, 'GET', '/api/state')).json.joint_positions[4] - 8.7890625) < 1e-6,
      { what: 'wrist_roll unwrapped past the seam' });
    const goalsBefore = (await sim.goals(5)).length;

    const refused = await api(server, 'POST', '/api/joint/move', { joint_index: 4, delta_deg: -10 });
    assert.equal(refused.status, 400);
    assert.match(refused.json.detail, /across the servo's 0\/4095 seam/);
    assert.match(refused.json.detail, /Turn the joint back by hand past its seam, or zero the servo/);
    await sim.settle();
    assert.equal((await sim.goals(5)).length, goalsBefore, 'nothing was written');
    assert.equal(await sim.reg(5, 'Torque_Enable'), 0);

    const allowed = await api(server, 'POST', '/api/joint/move', { joint_index: 4, delta_deg: 10 });
    assert.equal(allowed.status, 200, allowed.text);
    assert.equal(await lastGoal(sim, 5), 100 + steps(10), 'the goal goes out in the turn the shaft stands in');

    const outOfLimits = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 400 });
    assert.equal(outOfLimits.json.detail, 'Move rejected (limits or connection)');
    await auditMotion(sim, { 5: steps(10) });
  } finally {
    await arm.stop();
  }
});

test('health report, and protection that only stops a joint where it is or takes one servo\'s torque', async () => {
  const arm = await armAndServer();
  const { sim, server, page } = arm;
  try {
    await sim.command('set 2 Max_Voltage_Limit 80');  // a 7.4 V part on this 12 V supply
    await arm.connect();
    const health = await waitFor(() => page.named('health:update').find((h) => h.servos.length === 6), { what: 'health' });
    assert.deepEqual(Object.keys(health), ['servos', 'bus', 'supply', 'protection', 'connection']);
    assert.deepEqual(Object.keys(health.servos[0]), ['id', 'name', 'answering', 'voltage', 'voltage_min',
      'temperature', 'load', 'current_ma', 'speed', 'moving', 'torque', 'status']);
    assert.deepEqual(health.supply, { nominal: 12, low: 10.5, high: 12.9 });
    assert.deepEqual(Object.keys(health.bus), ['reads', 'failed_reads', 'retries', 'timeouts', 'bad_checksums',
      'last_error', 'state_rate_hz', 'read_p50_ms', 'read_p99_ms']);
    const { active, ...settings } = health.protection;
    assert.deepEqual(settings, { enabled: true, temperature_warning_c: 60, temperature_off_c: 65,
      stall_load_percent: 90, stall_time_ms: 2000, gripper_load_percent: 60 });
    assert.deepEqual(active.map((e) => [e.joint, e.kind, e.action]), [['shoulder_lift', 'voltage', 'warn']]);
    assert.match(active[0].message, /outside its own limits of 4.0 to 8.0 V/);
    assert.equal(health.servos[5].name, 'gripper');
    assert.equal(health.servos[0].voltage, 12);
    const diagnostics = (await api(server, 'GET', '/api/diagnostics')).json;
    assert.equal(diagnostics.servos.length, 6);
    assert.ok(diagnostics.bus.reads > 0);
    const state = page.latestState();
    assert.deepEqual(Object.keys(state), ['connected', 'joint_positions', 'joint_names', 'joint_limits', 'connection']);

    // heat: a warning, then torque off for exactly that servo
    await sim.setTemperature(4, 61);
    await protectionEvent(page, 'wrist_flex', 'temperature', 'warn');
    await sim.setTemperature(4, 66);
    const cut = await protectionEvent(page, 'wrist_flex', 'temperature', 'torque_off');
    assert.equal(cut.value, 66);
    assert.match(cut.message, /torque was switched off/);
    await sim.settle();
    for (let id = 1; id <= 6; id += 1) assert.equal(await sim.reg(id, 'Torque_Enable'), id === 4 ? 0 : 1, `torque of ${id}`);
    assert.ok(server.output().includes('[Protection] wrist_flex (servo 4) reached 66 °C'));
    await waitFor(async () => (await api(server, 'GET', '/api/diagnostics')).json.protection.active.some((e) => e.action === 'torque_off'));
    // a move while it is still hot is refused with the reason: nothing switches it on again
    const refused = await api(server, 'POST', '/api/joint/move', { joint_index: 3, delta_deg: 0 });
    assert.equal(refused.status, 400);
    assert.match(refused.json.detail, /^wrist_flex \(servo 4\) is at 66 °C, past its cut-off of 65 °C/);
    await sim.settle();
    assert.equal(await sim.reg(4, 'Torque_Enable'), 0);

    // stall: a shoulder pushed against an obstacle stops pushing where it stands
    await sim.block(2);
    assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 1, delta_deg: 20 })).status, 200);
    const stall = await protectionEvent(page, 'shoulder_lift', 'stall', 'hold');
    assert.ok(stall.value >= 90);
    assert.equal(await lastGoal(sim, 2), await sim.reg(2, 'Present_Position'));

    // gripper: closing on an object stops at the cap
    await sim.block(6);
    assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 5, delta_deg: 10 })).status, 200);
    await protectionEvent(page, 'gripper', 'gripper_force', 'hold');
    assert.equal(await lastGoal(sim, 6), await sim.reg(6, 'Present_Position'));

    // supply: judged against this arm's 12 V class; a sag that would suit a 7.4 V or 5 V
    // supply stays a sag, and its lowest reading stays shown after it is over
    await sim.setVoltage(1, 95);
    assert.match((await protectionEvent(page, 'shoulder_pan', 'voltage', 'warn')).message,
      /reads 9\.5 V, below the 12 V supply this arm was connected on \(10\.5 to 12\.9 V\)/);
    for (const decivolts of [80, 60, 55]) {
      await sim.setVoltage(1, decivolts);
      await waitFor(async () => (await diagnosticsOf(server)).servos[0].voltage === decivolts / 10, { what: `${decivolts / 10} V read` });
    }
    await sleep(500);
    assert.equal(page.named('robot:protection').filter((e) => e.joint === 'shoulder_pan' && e.kind === 'voltage').length, 1,
      'one warning for the whole sag, and no clear');
    assert.ok((await diagnosticsOf(server)).protection.active.some((e) => e.joint === 'shoulder_pan' && e.kind === 'voltage'));
    await sim.setVoltage(1, 120);
    await protectionEvent(page, 'shoulder_pan', 'voltage', 'clear');
    const after = (await diagnosticsOf(server)).servos[0];
    assert.equal(after.voltage, 12);
    assert.equal(after.voltage_min, 5.5, 'the sag of the last seconds');

    await auditMotion(sim, { 2: steps(20), 6: steps(10) });
  } finally {
    await arm.stop();
  }
});

test('one silent servo does not blind the others: read, protected and shown; it is named and unknown', async (t) => {
  const arm = await armAndServer();
  const { sim, server, page } = arm;
  try {
    await arm.connect();
    await waitFor(() => page.named('health:update').some((h) => h.servos.length === 6), { what: 'health' });
    await sim.fault(3, 'silent');
    await sim.block(1);
    assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 20 })).status, 200);

    // servo 1 is still watched: pushed against the obstacle, it is held where it stands and
    // that becomes its goal, also the one the 3D view's ghost shows
    await protectionEvent(page, 'shoulder_pan', 'stall', 'hold');
    const held = await sim.reg(1, 'Present_Position');
    assert.equal(held, START_STEPS[0]);
    assert.equal(await lastGoal(sim, 1), held);
    await waitFor(() => page.named('arm:goals').some((g) => Math.abs(g.joint_goals[0] - held * STEP) < 1e-6),
      { what: 'arm:goals with the held position' });

    // the state shows where joint 0 stands and names the silent servo's joint
    const state = await stateOf(server);
    assert.ok(Math.abs(state.joint_positions[0] - held * STEP) < 1e-6, `joint 0 at ${state.joint_positions[0]}`);
    assert.deepEqual(state.not_answering, ['elbow_flex']);
    await waitFor(() => page.latestState()?.not_answering?.[0] === 'elbow_flex', { what: 'the state update naming it' });

    // its figures are unknown, the others' fresh; the log and the last error name it
    const diagnostics = await diagnosticsOf(server);
    const silent = diagnostics.servos[2];
    assert.equal(silent.answering, false);
    for (const key of ['voltage', 'voltage_min', 'temperature', 'load', 'current_ma', 'speed', 'moving', 'torque', 'status'])
      assert.equal(silent[key], null, key);
    const pan = diagnostics.servos[0];
    assert.equal(pan.answering, true);
    assert.ok(Math.abs(pan.temperature - await sim.reg(1, 'Present_Temperature')) <= 1, `servo 1 at ${pan.temperature} °C`);
    assert.ok(pan.temperature > 32, 'it warmed up while pushing');
    assert.match(diagnostics.bus.last_error, /servo 3 \(elbow_flex\) does not answer/);
    assert.match(everything(server), /servo 3 \(elbow_flex\) does not answer/);

    // the others keep their rate: the silent one is not waited for on every read, and the
    // reported rate is the one the page sees
    const before = diagnostics.bus;
    const updatesBefore = page.named('state:update').length;
    const started = Date.now();
    await sleep(2000);
    const updates = page.named('state:update').length - updatesBefore;
    const seenRate = updates / ((Date.now() - started) / 1000);
    const bus = (await diagnosticsOf(server)).bus;
    t.diagnostic(`state updates ${seenRate.toFixed(1)}/s, state_rate_hz ${bus.state_rate_hz.toFixed(1)}, ` +
      `time-outs ${bus.timeouts - before.timeouts}, reads ${bus.reads - before.reads}`);
    assert.ok(updates >= 4, `${updates} state updates in 2 s`);
    assert.ok(bus.timeouts - before.timeouts < updates, 'time-outs on every read: the silent servo is waited for');
    assert.ok(bus.reads > before.reads && bus.failed_reads > before.failed_reads, 'the counters go on');
    assert.ok(bus.state_rate_hz > seenRate / 2 && bus.state_rate_hz < seenRate * 2 + 5,
      `state_rate_hz ${bus.state_rate_hz} against ${seenRate} seen`);

    // back once it answers again
    await sim.clearFaults();
    await waitFor(async () => (await diagnosticsOf(server)).servos[2].answering === true, { what: 'servo 3 answering again' });
    assert.equal((await stateOf(server)).not_answering, undefined);
    assert.match(everything(server), /servo 3 \(elbow_flex\) answers again/);
    await auditMotion(sim, { 1: steps(20) });
  } finally {
    await arm.stop();
  }
});

test('a joint moved while its servo went unread stays in its turn: no seam crossing is made up', async () => {
  const calibration = JSON.stringify({
    joint_offsets: [0, 0, 0, 0, 0, 0],
    joint_ranges: { min: [0, 0, 0, 0, 0, 0], max: [300, 300, 300, 300, 300, 300], middle: [150, 150, 150, 150, 150, 150] },
  });
  const arm = await armAndServer({ files: { 'data/calibration/calibration.json': calibration } });
  const { sim, server } = arm;
  try {
    await sim.move(1, 114);
    await arm.connect();
    await waitFor(async () => Math.abs((await stateOf(server)).joint_positions[0] - 114 * STEP) < 1e-6, { what: 'joint 0 at step 114' });

    // a long move (about 1.9 s at this speed), and the servo unread from just after it
    // started until after it ended
    await sim.command('speed 1 1500');
    const set = await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: 260 });
    assert.equal(set.status, 200, set.text);
    await sim.fault(1, 'silent');
    await sleep(2500);
    await sim.clearFaults();
    const goal = steps(260);
    await waitFor(async () => {
      const state = await stateOf(server);
      return state.not_answering === undefined && Math.abs(state.joint_positions[0] - goal * STEP) < 1e-6;
    }, { what: `joint 0 read at ${goal * STEP}°`, timeoutMs: 5000 });

    // a move on the same side of the seam goes out
    const back = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: -10 });
    assert.equal(back.status, 200, back.text);
    assert.equal(await lastGoal(sim, 1), goal - steps(10));
    await auditMotion(sim, { 1: goal - 114 });
  } finally {
    await arm.stop();
  }
});

test('a silent servo keeps the arm from reconnecting: it is named in the log and as the reason the page shows', async () => {
  const link = join(tmpdir(), `velkor-silent-${process.pid}-${Date.now()}`);
  const arm = await armAndServer({ env: { ROBOT_PORT: link }, simArgs: ['--link', link] });
  const { sim, server, page } = arm;
  try {
    await waitFor(() => page.latestState()?.connected === true, { timeoutMs: 15000, what: 'automatic connection' });
    await sim.unplug();
    const gone = await waitFor(() => page.named('robot:lost')[0], { what: 'robot:lost' });
    assert.ok(['port_gone', 'no_answer'].includes(gone.kind), gone.kind);

    await sim.fault(2, 'silent');
    await sim.plug();
    const named = await waitFor(() => page.named('robot:lost').find((lost) => lost.kind === 'servo_silent'),
      { timeoutMs: 15000, what: 'the lost reason naming the silent servo' });
    assert.match(named.reason, /^servo 2 \(shoulder_lift\) does not answer on /);
    assert.equal(named.port, link);
    assert.deepEqual((await diagnosticsOf(server)).connection.lost, { port: link, reason: named.reason, kind: 'servo_silent' });
    await waitFor(() => page.named('health:update').some((h) => h.connection?.lost?.kind === 'servo_silent'),
      { what: 'the new reason in health:update' });
    assert.match(everything(server), /Connection failed: servo 2 \(shoulder_lift\) does not answer/);
    assert.equal(page.named('robot:lost').filter((lost) => lost.kind === 'servo_silent').length, 1, 'told once');

    await sim.clearFaults();
    await waitFor(() => page.latestState()?.connected === true, { timeoutMs: 15000, what: 'reconnection' });
    await auditMotion(sim);
  } finally {
    await arm.stop();
  }
});

test('protection settings out of range are refused at start with a clear message', async () => {
  for (const [env, message] of [
    [{ PROTECTION_TEMP_OFF_C: '90' }, "PROTECTION_TEMP_OFF_C must be a whole number from 31 to 70, got '90'"],
    [{ PROTECTION_STALL_LOAD_PCT: 'lots' }, "PROTECTION_STALL_LOAD_PCT must be a whole number from 20 to 100, got 'lots'"],
    [{ PROTECTION_TEMP_WARN_C: '66' }, 'PROTECTION_TEMP_OFF_C (65) must be above PROTECTION_TEMP_WARN_C (66)'],
  ]) {
    const server = await startServer({ env: { ROBOT_PORT: NO_ARM, ...env }, waitReady: false });
    const { code } = await server.exited;
    assert.equal(code, 2, JSON.stringify(env));
    assert.ok(server.stderr.join('\n').includes(message), server.stderr.join('\n'));
  }
});
