// The motor setup wizard through the real program: the endpoints over HTTP, the servo id
// operations against the virtual servo bus in its bench mode, and the arm kept off the
// port while the setup runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, symlink } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

// The automatic connection must not find anything by itself unless a test wants it to.
const NO_ARM = '/dev/velkor-test-no-arm';
const MOTORS = [
  { name: 'gripper', id: 6, description: 'Gripper motor' },
  { name: 'wrist_roll', id: 5, description: 'Wrist roll motor' },
  { name: 'wrist_flex', id: 4, description: 'Wrist flex motor' },
  { name: 'elbow_flex', id: 3, description: 'Elbow flex motor' },
  { name: 'shoulder_lift', id: 2, description: 'Shoulder lift motor' },
  { name: 'shoulder_pan', id: 1, description: 'Shoulder pan motor' },
];
const IDLE_RECORD = {
  status: 'idle', port: null, robot_type: null, current_motor_index: 0, total_motors: 0,
  current_motor: null, error: null, motors: [],
};
const pyList = (names) => `[${names.map((name) => `'${name}'`).join(', ')}]`;

async function withServer(env, body) {
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM, ...env } });
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

async function withBench(servos, body, args = []) {
  const sim = await startSim({ bench: true, servos, args });
  try {
    await withServer({}, (server) => body(server, sim));
  } finally {
    await sim.stop();
  }
}

test('wizard state: start, status and reset', async () => {
  await withServer({}, async (server) => {
    let answer = await api(server, 'GET', '/api/setup/status');
    assert.deepEqual(answer.json, { ok: true, is_configured: false, configured_count: 0, ...IDLE_RECORD });
    assert.equal(answer.text.indexOf('"configured_count"') < answer.text.indexOf('"status"'), true);

    answer = await api(server, 'POST', '/api/setup/start', { robot_type: 'follower' });
    assert.equal(answer.status, 200);
    assert.deepEqual(answer.json, {
      ok: true,
      robot_type: 'follower',
      motors: MOTORS,
      message: 'Motor setup started for follower. Robot connection has been disconnected to avoid port conflicts.',
    });
    answer = await api(server, 'GET', '/api/setup/status');
    assert.deepEqual(answer.json, {
      ok: true, is_configured: false, configured_count: 0, ...IDLE_RECORD,
      robot_type: 'follower', total_motors: 6, current_motor: MOTORS[0], motors: MOTORS,
    });

    answer = await api(server, 'POST', '/api/setup/start', { robot_type: 'Leader2' });
    assert.deepEqual(answer.json.motors, []);
    answer = await api(server, 'GET', '/api/setup/status');
    assert.equal(answer.json.robot_type, 'Leader2');
    assert.equal(answer.json.total_motors, 0);

    answer = await api(server, 'POST', '/api/setup/reset');
    assert.deepEqual(answer.json, { ok: true, message: 'Motor setup reset' });
    answer = await api(server, 'GET', '/api/setup/status');
    assert.deepEqual(answer.json, { ok: true, is_configured: false, configured_count: 0, ...IDLE_RECORD });

    for (const [path, body] of [
      ['/api/setup/start', {}],
      ['/api/setup/find-port', {}],
      ['/api/setup/motor', { port: NO_ARM }],
      ['/api/setup/reset-motor', { port: NO_ARM, target_id: 'two' }],
      ['/api/setup/check-motor-id', { baudrate: 1000000 }],
    ]) {
      answer = await api(server, 'POST', path, body);
      assert.equal(answer.status, 422, `${path}: ${answer.text}`);
    }
  });
});

test('port finding by unplugging', async (t) => {
  await withServer({}, async (server) => {
    const listed = await api(server, 'GET', '/api/setup/ports-before');
    assert.equal(listed.json.ok, true);
    assert.ok(Array.isArray(listed.json.ports));
    const present = listed.json.ports;

    // A name that is gone by the time the ports are listed again is the unplugged adapter.
    const adapter = '/dev/velkor-test-unplugged-adapter';
    let answer = await api(server, 'POST', '/api/setup/find-port', { ports_before: [...present, adapter] });
    if (answer.json?.method === 'pid') {
      t.skip('this machine has a bus adapter that is found by its product id');
      return;
    }
    assert.deepEqual(answer.json, {
      ok: true, port: adapter, method: 'disconnect', message: `Port found by disconnect method: ${adapter}`,
    });
    answer = await api(server, 'GET', '/api/setup/status');
    assert.equal(answer.json.status, 'port_found');
    assert.equal(answer.json.port, adapter);

    answer = await api(server, 'POST', '/api/setup/find-port', { ports_before: [] });
    assert.equal(answer.status, 500);
    assert.equal(answer.json.detail,
      'Could not detect the port. No difference was found. This usually means:\n'
      + '1. The USB cable was not disconnected\n'
      + '2. Another device was connected at the same time\n'
      + '3. The port is still in use by another process\n'
      + `Before: [], After: ${pyList(present)}`);

    answer = await api(server, 'POST', '/api/setup/find-port', { ports_before: ['/dev/velkor-a', '/dev/velkor-b'] });
    assert.equal(answer.status, 500);
    assert.match(answer.json.detail,
      /^Could not detect the port\. More than one port was found: \[.*\]\nThis usually means multiple USB devices were disconnected\. Please disconnect only the MotorsBus USB cable\.$/);
    assert.ok(answer.json.detail.includes("'/dev/velkor-a'") && answer.json.detail.includes("'/dev/velkor-b'"));

    // A failed search leaves what the earlier one found.
    answer = await api(server, 'GET', '/api/setup/status');
    assert.equal(answer.json.port, adapter);
  });
});

test('a fresh servo is configured, checked and reset', async () => {
  await withBench([{ id: 1, baud: 1000000 }], async (server, sim) => {
    let answer = await api(server, 'POST', '/api/setup/motor', { port: sim.port, motor_id: 6, baudrate: 0 });
    assert.deepEqual(answer.json, {
      ok: true, motor_id: 6, found_index: 1, baudrate: 1000000, message: 'Motor 6 configured successfully',
    });
    await waitFor(async () => (await sim.reg(6, 'Maximum_Acceleration')) === 254, { what: 'Maximum_Acceleration 254' });
    const [servo] = await sim.servos();
    assert.equal(servo.id, 6);
    assert.equal(servo.baud, 1000000);

    answer = await api(server, 'POST', '/api/setup/check-motor-id', { port: sim.port, baudrate: 500000 });
    assert.deepEqual(answer.json, { ok: true, motor_id: 6, baudrate: 1000000, motors: null, warning: null });

    answer = await api(server, 'POST', '/api/setup/reset-motor', { port: sim.port, target_id: 6, reset_to_id: 0 });
    assert.deepEqual(answer.json, { ok: true, old_id: 6, new_id: 1, message: 'Motor ID reset from 6 to 1' });
    assert.deepEqual((await sim.servos()).map((s) => s.id), [1]);

    // The operations leave the wizard's state alone.
    answer = await api(server, 'GET', '/api/setup/status');
    assert.equal(answer.json.status, 'idle');
    assert.equal(answer.json.port, null);
  });
});

test('the servo configured a moment ago, left on the bench, is recognised and the next motor asked for', async () => {
  await withBench([{ id: 1, baud: 1000000 }], async (server, sim) => {
    const configure = (motorId) => api(server, 'POST', '/api/setup/motor', { port: sim.port, motor_id: motorId });
    assert.equal((await api(server, 'POST', '/api/setup/start', { robot_type: 'follower' })).status, 200);
    assert.equal((await configure(6)).json.found_index, 1);

    const again = await configure(5);
    assert.deepEqual([again.status, again.json], [500, {
      detail: 'The motor on the bus is gripper (ID 6), configured earlier in this setup, not a new motor: nothing was '
        + 'changed. Unplug it, connect the next motor, wrist_roll (ID 5), alone and press Configure again.',
    }]);
    assert.deepEqual((await sim.servos()).map((s) => s.id), [6]);
    // The gripper configured once more is still the gripper.
    assert.equal((await configure(6)).json.found_index, 6);

    // The next, factory-fresh servo gets the next id.
    await sim.command('remove 6');
    await sim.command('add id=1');
    const next = await configure(5);
    assert.deepEqual([next.json.ok, next.json.found_index], [true, 1]);
    assert.deepEqual((await sim.servos()).map((s) => s.id), [5]);

    // A new setup remembers nothing of the last one.
    assert.equal((await api(server, 'POST', '/api/setup/reset')).status, 200);
    assert.equal((await api(server, 'POST', '/api/setup/start', { robot_type: 'leader' })).status, 200);
    assert.equal((await configure(4)).json.found_index, 5);
  });
});

test('a reset whose target id does not answer fails and reports no rename', async () => {
  await withBench([{ id: 2, baud: 1000000 }], async (server, sim) => {
    const answer = await api(server, 'POST', '/api/setup/reset-motor', { port: sim.port, target_id: 7, reset_to_id: 2 });
    assert.deepEqual([answer.status, answer.json], [500, {
      detail: 'No motor answers at ID 7 at any baud rate. The motor on the bus has ID 2: use that as the target ID.',
    }]);
    assert.deepEqual((await sim.servos()).map((s) => s.id), [2]);
  });
});

test('a servo at another rate is moved to the requested one', async () => {
  await withBench([{ id: 3, baud: 500000 }], async (server, sim) => {
    const answer = await api(server, 'POST', '/api/setup/motor', { port: sim.port, motor_id: 3, baudrate: 115200 });
    assert.deepEqual(answer.json, {
      ok: true, motor_id: 3, found_index: 3, baudrate: 115200, message: 'Motor 3 configured successfully',
    });
    const [servo] = await sim.servos();
    assert.deepEqual([servo.id, servo.baud], [3, 115200]);
  });
});

test('two servos on the bench: configuration refused, check lists both', async () => {
  await withBench([{ id: 2 }, { id: 5 }], async (server, sim) => {
    let answer = await api(server, 'POST', '/api/setup/motor', { port: sim.port, motor_id: 1 });
    assert.equal(answer.status, 500);
    assert.deepEqual(answer.json, { detail: 'More than one motor ID detected. Please disconnect all but one motor.' });

    answer = await api(server, 'POST', '/api/setup/check-motor-id', { port: sim.port });
    assert.deepEqual(answer.json, {
      ok: true,
      motor_id: null,
      baudrate: null,
      motors: [{ id: 2, baudrate: 1000000 }, { id: 5, baudrate: 1000000 }],
      warning: 'Multiple motors detected (2). Please connect only one motor.',
    });
  });
});

test('a servo outside the scanned ids, and an unplugged bench', async () => {
  // The unplugged bench is asked for through a link that vanishes with the cable: the freed
  // /dev/pts number may be taken at once by a terminal of another process.
  const linkDir = await mkdtemp(path.join(os.tmpdir(), 'velkor-port-'));
  const port = path.join(linkDir, 'bench');
  await withBench([{ id: 12 }], async (server, sim) => {
    let answer = await api(server, 'POST', '/api/setup/motor', { port: sim.port, motor_id: 1 });
    assert.deepEqual([answer.status, answer.json],
      [500, { detail: 'No motors detected. Please ensure you have one motor connected.' }]);
    answer = await api(server, 'POST', '/api/setup/check-motor-id', { port: sim.port });
    assert.deepEqual([answer.status, answer.json], [500, { detail: 'No motors detected. Please ensure a motor is connected.' }]);

    await sim.unplug();
    const openError = { detail: `Failed to open port '${port}'.` };
    for (const [route, body] of [
      ['/api/setup/motor', { port, motor_id: 1 }],
      ['/api/setup/reset-motor', { port, target_id: 12 }],
      ['/api/setup/check-motor-id', { port }],
    ]) {
      answer = await api(server, 'POST', route, body);
      assert.deepEqual([answer.status, answer.json], [500, openError], route);
    }
  }, ['--link', port]).finally(() => rm(linkDir, { recursive: true, force: true }));
});

test('the arm stays off its port from setup start until setup reset', async () => {
  const sim = await startSim();  // the six-joint arm
  try {
    await withServer({ ROBOT_PORT: sim.port }, async (server) => {
      const connected = async () => (await api(server, 'GET', '/api/state')).json.connected;
      await waitFor(connected, { timeoutMs: 15000, what: 'the automatic connection' });

      // While the arm holds the port, an id operation there is refused, also under another
      // name of the same device (as /dev/serial/by-id/... names a USB adapter).
      const linkDir = await mkdtemp(path.join(os.tmpdir(), 'velkor-port-'));
      const link = path.join(linkDir, 'arm');
      await symlink(sim.port, link);
      let answer;
      try {
        for (const port of [sim.port, link]) {
          answer = await api(server, 'POST', '/api/setup/check-motor-id', { port });
          assert.equal(answer.status, 500, port);
          assert.match(answer.json.detail, /in use by the connected robot arm\. Please disconnect the robot first/);
        }
      } finally {
        await rm(linkDir, { recursive: true, force: true });
      }

      answer = await api(server, 'POST', '/api/setup/start', { robot_type: 'follower' });
      assert.equal(answer.json.ok, true);
      assert.equal(await connected(), false);

      // Past more than one period of the automatic connection, the arm is still off the port,
      // which the setup may use: all six servos answer.
      answer = await api(server, 'POST', '/api/setup/check-motor-id', { port: sim.port });
      assert.equal(answer.status, 200, answer.text);
      assert.match(answer.json.warning, /^Multiple motors detected \(\d\)\. Please connect only one motor\.$/);
      await sleep(6000);
      assert.equal(await connected(), false);

      await api(server, 'POST', '/api/setup/reset');
      await waitFor(connected, { timeoutMs: 15000, what: 'the reconnection after the setup' });
    });
  } finally {
    await sim.stop();
  }
});
