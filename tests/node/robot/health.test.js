// The arm looking after itself, through the real program and the virtual servo bus: a pulled
// cable and its return, a joint turned by hand across its servo's seam, the servos' health
// report, and protection (heat, stall, gripper force, supply). The simulator's record is the
// witness that no goal was written that nobody asked for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { auditMotion } from '../lib/motion_audit.js';

const STEP = 180 / 2048;
const steps = (degrees) => Math.round(degrees / STEP);
const START_STEPS = [1024, 1048, 3072, 2047, 2068, 1000];
const NO_ARM = '/dev/velkor-test-no-arm';

async function client(server) {
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const events = [];
  socket.onAny((name, payload) => events.push({ name, payload, at: Date.now() }));
  await new Promise((resolve, reject) => {
    socket.once('server:hello', resolve);
    socket.once('connect_error', reject);
  });
  return {
    events,
    named: (name) => events.filter((e) => e.name === name).map((e) => e.payload),
    latestState: () => events.filter((e) => e.name === 'state:update').at(-1)?.payload,
    close: () => socket.close(),
  };
}

async function armAndServer({ env = {}, simArgs = [] } = {}) {
  const sim = await startSim({ args: simArgs });
  for (let id = 1; id <= 6; id += 1) await sim.move(id, START_STEPS[id - 1]);
  let server;
  let page;
  try {
    server = await startServer({ env: { ROBOT_PORT: NO_ARM, ...env } });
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
    assert.deepEqual(diagnostics.connection.lost, { port: link, reason: lost.reason });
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
    assert.deepEqual(Object.keys(health), ['servos', 'bus', 'protection', 'connection']);
    assert.deepEqual(Object.keys(health.servos[0]),
      ['id', 'name', 'voltage', 'temperature', 'load', 'current_ma', 'speed', 'moving', 'torque', 'status']);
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

    // supply: no class, then outside the servo's own limits, then fine again
    await sim.setVoltage(1, 95);
    assert.match((await protectionEvent(page, 'shoulder_pan', 'voltage', 'warn')).message, /matches no supply/);
    await sim.setVoltage(1, 120);
    await protectionEvent(page, 'shoulder_pan', 'voltage', 'clear');

    await auditMotion(sim, { 2: steps(20), 6: steps(10) });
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
