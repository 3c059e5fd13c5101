// Driving the arm through the real program and the virtual servo bus, as the page does:
// HTTP connection and joint endpoints, the state stream, keyboard and slider over Socket.IO.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventClient as client } from '../lib/channel.js';
import { auditMotion } from '../lib/motion_audit.js';

const STEP = 180 / 2048;
const deg = (steps) => steps * STEP;
const steps = (degrees) => Math.round(degrees / STEP);
// Steps the virtual arm stands at before each test: distinct so a swapped joint shows.
const START_STEPS = [1024, 1048, 3072, 2047, 2068, 1000];
// The automatic connection must not find the virtual arm by itself in these tests.
const NO_ARM = '/dev/velkor-test-no-arm';


async function setup({ connect = true, env = {} } = {}) {
  const sim = await startSim();
  for (let id = 1; id <= 6; id += 1) await sim.move(id, START_STEPS[id - 1]);
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM, ...env } });
  const clients = [];
  const stop = async () => {
    for (const c of clients) c.close();
    await server.stop();
    await sim.stop();
  };
  try {
    if (connect) {
      const answer = await api(server, 'POST', '/api/connect', { port: sim.port });
      assert.equal(answer.json.ok, true, answer.text);
    }
  } catch (error) {
    await stop();
    throw error;
  }
  return {
    sim,
    server,
    stop,
    async client() {
      const c = await client(server);
      clients.push(c);
      return c;
    },
  };
}

// Waits until servo `id`'s register `name` holds `value` (writes get no reply, so the
// simulator may act on them just after the program answered).
function registerBecomes(sim, id, name, value) {
  return waitFor(async () => (await sim.reg(id, name)) === value, { timeoutMs: 10000, what: `${name} ${value} of servo ${id}` });
}

// Waits until servo `id`'s latest goal is `value`.
function goalBecomes(sim, id, value) {
  return waitFor(async () => (await sim.goals(id)).at(-1) === value, { timeoutMs: 10000, what: `goal ${value} of servo ${id}` });
}

test('connect by HTTP: answer, state stream in degrees, state and voltage endpoints', async () => {
  const sim = await startSim();
  for (let id = 1; id <= 6; id += 1) await sim.move(id, START_STEPS[id - 1]);
  for (let id = 1; id <= 6; id += 1) await sim.setVoltage(id, 118 + (id % 2) * 4);  // 11.8 V and 12.2 V
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  const page = await client(server);
  try {
    const before = await api(server, 'GET', '/api/state');
    assert.deepEqual(before.json.joint_positions, [0, 0, 0, 0, 0, 0]);
    assert.equal(before.json.connection, null);
    assert.equal((await api(server, 'GET', '/api/voltage')).json.detail, 'Robot not connected');
    assert.deepEqual(await waitFor(() => page.latestState()), { status: 'Disconnected', connection: null });

    const answer = await api(server, 'POST', '/api/connect', { port: sim.port, host: 'arm.local', baudrate: 0 });
    assert.equal(answer.status, 200);
    assert.equal(answer.text, JSON.stringify({
      ok: true, details: { port: sim.port, host: 'arm.local', baudrate: 115200, status: 'Connected' },
    }));
    for (let id = 1; id <= 6; id += 1) await registerBecomes(sim, id, 'Torque_Enable', 1);

    const expected = START_STEPS.map(deg);
    const state = await waitFor(() => page.latestState()?.connected && page.latestState());
    assert.deepEqual(Object.keys(state), ['connected', 'joint_positions', 'joint_names', 'joint_limits', 'connection']);
    assert.deepEqual(state.joint_positions, expected);
    assert.deepEqual(state.connection, { port: sim.port, baudrate: 115200, virtual: false });

    const full = await api(server, 'GET', '/api/state');
    assert.deepEqual(Object.keys(full.json), ['connected', 'joint_positions', 'joint_names', 'joint_limits', 'control', 'connection']);
    assert.deepEqual(full.json.joint_positions, expected);
    assert.deepEqual(full.json.control, { mode: 'joint', estop_active: false, speed_multiplier: 1, step_size: 5, running: false });

    const voltage = await api(server, 'GET', '/api/voltage');
    assert.equal(voltage.status, 200);
    assert.deepEqual(Object.keys(voltage.json), ['ok', 'detected_voltage', 'motor_voltages', 'average_voltage']);
    assert.equal(voltage.json.ok, true);
    assert.equal(voltage.json.detected_voltage, 12);
    assert.deepEqual(voltage.json.motor_voltages, [12.2, 11.8, 12.2, 11.8, 12.2, 11.8]);
    assert.ok(Math.abs(voltage.json.average_voltage - 12) < 1e-9, String(voltage.json.average_voltage));

    const ports = await api(server, 'GET', '/api/ports');
    assert.equal(ports.json.ok, true);
    assert.ok(Array.isArray(ports.json.ports));

    assert.equal((await api(server, 'POST', '/api/connect')).status, 422);  // no body at all
    const wrongType = await api(server, 'POST', '/api/connect', { port: 5 });
    assert.equal(wrongType.status, 422);
    const onlyHost = await api(server, 'POST', '/api/connect', { host: 'arm.local' });
    assert.equal(onlyHost.status, 400);
    assert.equal(onlyHost.json.detail, 'TCP/IP connection not supported with SOArm100AdapterV2');
    assert.equal((await api(server, 'GET', '/api/state')).json.connected, true);  // none of them touched the arm
  } finally {
    page.close();
    await server.stop();
    await sim.stop();
  }
});

test('a failed connect answers with the port list, says why on the console and leaves the arm disconnected', async () => {
  const { server, stop } = await setup({ connect: false });
  try {
    const notSerial = join(server.runTree, 'templates', 'index.html');
    for (const [port, reason] of [
      ['/dev/velkor-no-such-port', 'No such file or directory'],
      [notSerial, 'not a serial port'],
    ]) {
      const answer = await api(server, 'POST', '/api/connect', { port });
      assert.equal(answer.status, 200);
      assert.equal(answer.json.ok, false);
      assert.equal(answer.json.error, 'Connection failed');
      assert.ok(Array.isArray(answer.json.ports));
      await waitFor(() => server.stderr.concat(server.stdout).some((line) => line.includes(`Port '${port}' could not be opened: ${reason}`)),
        { what: `the reason for ${port}` });
    }
    assert.equal((await api(server, 'GET', '/api/state')).json.connected, false);
  } finally {
    await stop();
  }
});

test('joint endpoints write goal steps within the limits and refuse everything else with no write', async () => {
  const { sim, server, stop } = await setup();
  try {
    const move = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: -10 });
    assert.deepEqual([move.status, move.json], [200, { ok: true }]);
    await goalBecomes(sim, 1, steps(90 - 10));

    const set = await api(server, 'POST', '/api/joint/set', { joint_index: 1, target_deg: 90 });
    assert.deepEqual([set.status, set.json], [200, { ok: true }]);
    await goalBecomes(sim, 2, 1024);

    const goalsBefore = await Promise.all([1, 2, 3, 4, 5, 6].map((id) => sim.goals(id)));
    const refusals = [
      ['/api/joint/move', { joint_index: 2, delta_deg: 1 }, 400, 'Move rejected (limits or connection)'],  // 270 deg stands outside
      ['/api/joint/move', { joint_index: 0, delta_deg: 101 }, 400, 'Move rejected (limits or connection)'],
      ['/api/joint/move', { joint_index: 6, delta_deg: 1 }, 400, 'Move rejected (limits or connection)'],
      ['/api/joint/move', { joint_index: -1, delta_deg: 1 }, 400, 'Move rejected (limits or connection)'],
      ['/api/joint/set', { joint_index: 3, target_deg: 180.01 }, 400, 'Set rejected (limits or connection)'],
      // inside the limits, but below the servo's first step: the low bits would turn it the long way
      ['/api/joint/set', { joint_index: 5, target_deg: -10 }, 400,
        /^The goal for 'gripper' lies across the servo's 0\/4095 seam .*shaft at step 1000, goal at step 3982 .*Turn the joint back by hand past its seam/],
      ['/api/joint/move', { joint_index: 0, delta_deg: -100 }, 400, /^The goal for 'shoulder_pan' lies across the servo's 0\/4095 seam/],
      ['/api/joint/set', { joint_index: 6, target_deg: 0 }, 400, 'Invalid joint index'],
      ['/api/joint/set', { joint_index: -1, target_deg: 0 }, 400, 'Invalid joint index'],
      ['/api/joint/move', { joint_index: 1.5, delta_deg: 1 }, 422],
      ['/api/joint/move', { joint_index: 'one', delta_deg: 1 }, 422],
      ['/api/joint/move', { joint_index: 1, delta_deg: [1] }, 422],
      ['/api/joint/move', { joint_index: 1 }, 422],
      ['/api/joint/set', { joint_index: 1, target_deg: 'ninety' }, 422],
    ];
    for (const [path, body, status, detail] of refusals) {
      const answer = await api(server, 'POST', path, body);
      assert.equal(answer.status, status, `${path} ${JSON.stringify(body)}: ${answer.text}`);
      if (detail instanceof RegExp) assert.match(answer.json.detail, detail, `${path} ${JSON.stringify(body)}`);
      else if (detail) assert.equal(answer.json.detail, detail, `${path} ${JSON.stringify(body)}`);
    }
    // A later accepted move reaches the simulator, so the refused ones would have too.
    await api(server, 'POST', '/api/joint/set', { joint_index: 4, target_deg: 100 });
    await goalBecomes(sim, 5, steps(100));
    const goalsAfter = await Promise.all([1, 2, 3, 4, 6].map((id) => sim.goals(id)));
    assert.deepEqual(goalsAfter, [0, 1, 2, 3, 5].map((i) => goalsBefore[i]));

    await api(server, 'POST', '/api/disconnect');
    const disconnected = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 1 });
    assert.deepEqual([disconnected.status, disconnected.json.detail], [400, 'Robot not connected']);
    const setDisconnected = await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: 1 });
    assert.deepEqual([setDisconnected.status, setDisconnected.json.detail], [400, 'Robot not connected']);
  } finally {
    await stop();
  }
});

test('a joint at exactly 270 degrees reads 270 and only the joints past it are corrected by a turn', async () => {
  const sim = await startSim();
  const raw = [0, 1024, 3072, 3073, 3500, 4095];
  for (let id = 1; id <= 6; id += 1) await sim.move(id, raw[id - 1]);
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  try {
    assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
    const state = await api(server, 'GET', '/api/state');
    assert.deepEqual(state.json.joint_positions, [0, 90, 270, -89.912109375, -52.3828125, -0.087890625]);
    const corrections = server.stderr.filter((line) => line.startsWith('Auto-correct calibration of motor'));
    assert.deepEqual(corrections.map((line) => line.match(/motor '(\w+)'/)[1]), ['wrist_flex', 'wrist_roll', 'gripper']);
  } finally {
    await server.stop();
    await sim.stop();
  }
});

test('keyboard control over Socket.IO: start, a joint key, mode change to everyone, release', async () => {
  const { sim, server, stop, client: newClient } = await setup({ connect: false });
  try {
    const sender = await newClient();
    const other = await newClient();
    sender.socket.emit('control:key', { key: 'i' });
    await waitFor(() => sender.named('control:response').length === 1);
    assert.deepEqual(sender.named('control:response')[0], { action: 'error', message: 'Robot not connected' });
    assert.equal((await api(server, 'POST', '/api/control/start')).json.detail, 'Robot not connected');

    assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
    sender.socket.emit('control:key', { key: 'i' });  // control not started: no answer
    sender.socket.emit('control:key', { key: 'M', timestamp: 17 });
    await waitFor(() => other.named('control:response').length === 1);
    await waitFor(() => sender.named('control:response').length === 3);
    const modeChange = { action: 'mode_change', mode: 'cartesian' };
    assert.deepEqual(sender.named('control:response').slice(1), [modeChange, modeChange]);
    assert.deepEqual(other.named('control:response'), [modeChange]);
    await server.waitForLine("[Server] Received control:key event - key: 'm', event_type: 'keydown', running: False, connected: True, timestamp: 17");

    for (const mode of ['gripper', 'joint']) {  // round to joint mode, one press past the debounce at a time
      await sleep(40);
      const count = sender.named('control:response').length;
      sender.socket.emit('control:key', { key: 'm' });
      await waitFor(() => sender.named('control:response').length === count + 2);
      assert.equal(sender.named('control:response').at(-1).mode, mode);
    }

    const started = await api(server, 'POST', '/api/control/start');
    assert.equal(started.status, 200);
    assert.deepEqual(started.json, {
      ok: true, action: 'control_started', message: 'Keyboard control started',
      status: { mode: 'joint', estop_active: false, speed_multiplier: 1, step_size: 5, running: true },
    });

    const responses = sender.named('control:response').length;
    sender.socket.emit('control:key', { key: 'i' });
    await waitFor(() => sender.named('control:response').length === responses + 1);
    assert.deepEqual(sender.named('control:response').at(-1), { action: 'joint_move', joint: 0, delta: 5, success: true });
    await goalBecomes(sim, 1, steps(90 + 5));
    await server.waitForLine("[Server] Key event result: {'action': 'joint_move', 'joint': 0, 'delta': 5.0, 'success': True}");
    // Each press's console lines, in order: refused while disconnected, ignored while
    // control was off, and the path into the controller.
    const keyLines = server.stdout.filter((line) => /^\[(Server|KeyboardController)\].*'i'|KeyboardController\] (Moving|Joint 0)/.test(line));
    assert.deepEqual(keyLines.slice(0, 2), [
      "[Server] Received control:key event - key: 'i', event_type: 'keydown', running: False, connected: False, timestamp: 0",
      "[Server] Robot not connected, ignoring key 'i'",
    ]);
    assert.deepEqual(keyLines.slice(2, 4), [
      "[Server] Received control:key event - key: 'i', event_type: 'keydown', running: False, connected: True, timestamp: 0",
      "[Server] Keyboard controller not running, ignoring key 'i' (except m/space)",
    ]);
    assert.deepEqual(keyLines.slice(4, 7), [
      "[Server] Received control:key event - key: 'i', event_type: 'keydown', running: True, connected: True, timestamp: 0",
      "[Server] Calling keyboard_controller.handle_key_event('i', 'keydown')",
      '[KeyboardController] Moving joint 0 by 5.00°',
    ]);

    sender.socket.emit('control:key', { key: 'i', event_type: 'keyup' });
    sender.socket.emit('control:key', { key: 'p' });
    await server.waitForLine("[Server] Key 'p' is not in key_mapping");
    assert.equal(sender.named('control:response').length, responses + 1);

    const stopped = await api(server, 'POST', '/api/control/stop');
    assert.equal(stopped.json.action, 'control_stopped');
    assert.equal(stopped.json.status.running, false);
    assert.deepEqual((await api(server, 'GET', '/api/control/status')).json.status.running, false);
  } finally {
    await stop();
  }
});

test('a gripper key the arm refuses says why; malformed key events come back as robot:error', async () => {
  const { sim, server, stop, client: newClient } = await setup();
  try {
    const page = await newClient();
    await api(server, 'POST', '/api/control/start');
    page.socket.emit('control:key', { key: 'c' });  // no gripper range was recorded
    page.socket.emit('control:key', { key: 5 });
    page.socket.emit('control:key', 'i');
    // Null is not an absent field: it takes no default, so neither of these moves joint 0.
    page.socket.emit('control:key', { key: null });
    page.socket.emit('control:key', { key: 'i', event_type: null });
    await waitFor(() => page.named('robot:error').length === 4);
    const [wrongKey, notObject, nullKey, nullEventType] = page.named('robot:error').map((e) => e.message);
    assert.match(wrongKey, /key/);
    assert.match(notObject, /object/);
    assert.equal(nullKey, "'key' must be a string, not null");
    assert.equal(nullEventType, "'event_type' must be a string, not null");
    const gripper = await waitFor(() => page.named('control:response').find((r) => r.action === 'gripper_toggle'));
    assert.equal(gripper.success, false);
    assert.match(gripper.message, /no recorded range/);
    await sleep(40);  // past the debounce
    page.socket.emit('control:key', { key: 'k' });  // a real press afterwards is the only move
    await goalBecomes(sim, 1, steps(90 - 5));
    assert.deepEqual(await sim.goals(1), [START_STEPS[0], steps(90 - 5)]);
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
  } finally {
    await stop();
  }
});

test('the slider moves one joint within its limits and reports every refusal to the sender only', async () => {
  const { sim, server, stop, client: newClient } = await setup();
  try {
    const page = await newClient();
    const other = await newClient();
    page.socket.emit('control:slider', { joint_index: 2, target_position: 100 });
    await goalBecomes(sim, 3, steps(100));
    await server.waitForLine('[Server] Slider control: Joint 2 moved to 100°');

    const cases = [
      [{ joint_index: 0 }, 'Missing joint_index or target_position'],
      [{ joint_index: null, target_position: 3 }, 'Missing joint_index or target_position'],
      [{ joint_index: 1, target_position: 200 }, 'Failed to move joint 1 to 200°'],
      [{ joint_index: 1, target_position: -180.5 }, 'Failed to move joint 1 to -180.5°'],
      [{ joint_index: 9, target_position: 10 }, 'Failed to move joint 9 to 10°'],
      // the bus's own refusal, with what to do, as the joint endpoints give it
      [{ joint_index: 5, target_position: -10 }, /^The goal for 'gripper' lies across the servo's 0\/4095 seam .*Turn the joint back by hand past its seam/],
      [{ joint_index: 'x', target_position: 10 }, /joint_index/],
      [{ joint_index: true, target_position: 10 }, /joint_index/],
      [{ joint_index: 1, target_position: '10' }, /target_position/],
    ];
    for (const [payload] of cases) page.socket.emit('control:slider', payload);
    await waitFor(() => page.named('robot:error').length === cases.length);
    page.named('robot:error').forEach(({ message }, i) => {
      const expected = cases[i][1];
      if (typeof expected === 'string') assert.equal(message, expected, JSON.stringify(cases[i][0]));
      else assert.match(message, expected, JSON.stringify(cases[i][0]));
    });
    assert.deepEqual(other.named('robot:error'), []);
    page.socket.emit('control:slider', { joint_index: 4, target_position: 90 });
    await goalBecomes(sim, 5, 1024);
    assert.deepEqual(await sim.goals(2), [START_STEPS[1]]);  // only the hold at connect
    await auditMotion(sim, { 3: START_STEPS[2] - steps(100), 5: START_STEPS[4] - 1024 });

    await api(server, 'POST', '/api/disconnect');
    page.socket.emit('control:slider', { joint_index: 0, target_position: 10 });
    await waitFor(() => page.named('robot:error').length === cases.length + 1);
    assert.equal(page.named('robot:error').at(-1).message, 'Robot not connected');
  } finally {
    await stop();
  }
});

test('a pulled cable makes the arm not connected and refuses moves; a fresh connect after replugging works', async () => {
  const { sim, server, stop, client: newClient } = await setup();
  try {
    const page = await newClient();
    await waitFor(() => page.latestState()?.connected && page.latestState());
    await sim.unplug();
    await waitFor(() => page.latestState()?.connected !== true, { what: 'the arm reported lost' });
    const move = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: -1 });
    assert.deepEqual([move.status, move.json.detail], [400, 'Robot not connected']);
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);

    const port = await sim.plug();
    const again = await api(server, 'POST', '/api/connect', { port });
    assert.equal(again.json.ok, true, again.text);
    const moved = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: 5 });
    assert.deepEqual([moved.status, moved.json], [200, { ok: true }]);
    await goalBecomes(sim, 1, steps(90 + 5));
  } finally {
    await stop();
  }
});

test('a fault a servo flags in its answers is logged once, and so is its end', async () => {
  const { sim, server, stop } = await setup();
  try {
    // Log lines go to standard error.
    const logged = (text) => waitFor(() => server.stderr.find((line) => line.includes(text)), { what: text });
    assert.equal(await sim.command('temperature 3 85'), 'ok');
    assert.match(await logged('Overheat error'), /WARNING +\| Servo 3 \('elbow_flex'\) reports a fault: \[ServoStatus\] Overheat error$/);
    assert.equal(await sim.command('temperature 3 40'), 'ok');
    await logged("Servo 3 ('elbow_flex') reports no fault any more");
    const told = server.stderr.filter((line) => line.includes('Overheat error'));
    assert.equal(told.length, 1, told.join('\n'));
  } finally {
    await stop();
  }
});

test('disconnect leaves torque off on all six; connecting again does not jump joints moved by hand', async () => {
  const { sim, server, stop, client: newClient } = await setup();
  try {
    const page = await newClient();
    assert.deepEqual((await api(server, 'POST', '/api/disconnect')).json, { ok: true });
    for (let id = 1; id <= 6; id += 1) await registerBecomes(sim, id, 'Torque_Enable', 0);
    await waitFor(() => page.latestState()?.status === 'Disconnected');
    const state = await api(server, 'GET', '/api/state');
    assert.equal(state.json.connected, false);
    assert.deepEqual(state.json.joint_positions, START_STEPS.map(deg));  // last known positions
    assert.deepEqual(state.json.connection, { port: sim.port, baudrate: 115200, virtual: false });

    await sim.move(2, 1500);  // by hand, while its goal is still 1048
    assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
    await registerBecomes(sim, 2, 'Torque_Enable', 1);
    assert.equal(await sim.reg(2, 'Goal_Position'), 1500);
    await sleep(200);
    assert.equal(await sim.reg(2, 'Present_Position'), 1500);
  } finally {
    await stop();
  }
});

test('the automatic connection uses ROBOT_PORT and holds the arm where it stands', async () => {
  const sim = await startSim();
  await sim.move(4, 1000);  // moved by hand: its goal is still where it started
  const server = await startServer({ env: { ROBOT_PORT: sim.port } });
  try {
    await server.waitForLine(`Auto-connected to robot on ${sim.port}`, 20000);
    const page = await client(server);
    const state = await waitFor(() => page.latestState()?.connected && page.latestState());
    assert.equal(state.joint_positions[3], deg(1000));
    page.close();
    await registerBecomes(sim, 4, 'Torque_Enable', 1);
    assert.equal(await sim.reg(4, 'Goal_Position'), 1000);
  } finally {
    await server.stop();
    await sim.stop();
  }
});
