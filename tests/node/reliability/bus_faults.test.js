// Bus faults through the real binary and the virtual servo bus, as a table of fault x operation.
//
// Faults (servo 2, the shoulder_lift joint, or the bench's one servo; unless the cable is pulled): a silent servo, answers
// with a bad checksum, garbage bytes before each answer, answers too late, and the cable pulled
// in the middle of the operation and plugged back afterwards.
// Operations: the state broadcast, a joint move by HTTP, a key move over Socket.IO, the first
// calibration wizard step, homing, and the motor configuration of a servo on a bench bus.
//
// In every cell: the operation is answered within the bound of the bus's retries, the server
// keeps serving (/api/health answers), no goal is written that the operation did not ask for
// (the simulator's record), and a fresh /api/disconnect + /api/connect brings the arm back.
// The outcome of each cell is written to $VELKOR_RELIABILITY_OUT/bus_faults.json when that
// variable is set (scripts/reliability.sh puts the table into tests/reliability/RESULTS.md).
import test from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { startServer, api, sleep, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

// A read of the bus retries 20 times, each bounded by the 1 s packet time-out; an operation
// makes a few of them. Nothing may take longer than this.
const OPERATION_BOUND_MS = 90000;
const HEALTH_BOUND_MS = 10000;
const RECOVERY_BOUND_MS = 30000;
const FAULTY_ID = 2;
const STEPS_PER_DEGREE = 4096 / 360;

const FAULTS = [
  { name: 'silent servo', apply: (sim, id) => sim.fault(id, 'silent') },
  { name: 'bad checksums', apply: (sim, id) => sim.fault(id, 'checksum') },
  { name: 'garbage bytes', apply: (sim, id) => sim.fault(id, 'garbage') },
  { name: 'replies too late', apply: (sim, id) => sim.fault(id, 'delay', 1500) },
  { name: 'cable pulled mid-operation', midOperation: true, apply: (sim) => sim.unplug() },
];

// Each operation: run(ctx) gives a short text of what the user got; allowedGoal(id, goal,
// before) tells whether a goal written to servo `id` was asked for (`before` is the servo's
// position and goal before the operation).
const unchanged = (goal, before) => Math.abs(goal - before.position) <= 2 || goal === before.goal;
const jointTarget = (id, goal, before, deltaDeg) =>
  unchanged(goal, before) || (id === FAULTY_ID && Math.abs(goal - (before.position + deltaDeg * STEPS_PER_DEGREE)) <= 3);

const OPERATIONS = [
  {
    name: 'state broadcast',
    async run({ socket, fault }) {
      const seen = [];
      const onState = (state) => seen.push(state);
      socket.on('state:update', onState);
      // A servo that does not answer is named while the others are still read.
      const named = (state) => state.connected === true && state.not_answering?.includes('shoulder_lift');
      try {
        await waitFor(() => seen.length >= 2, { timeoutMs: OPERATION_BOUND_MS, intervalMs: 20, what: 'two state updates' });
        if (fault.name === 'silent servo') {
          await waitFor(() => seen.some(named), { timeoutMs: HEALTH_BOUND_MS, intervalMs: 20, what: 'the silent servo named' });
        }
      } finally {
        socket.off('state:update', onState);
      }
      const last = seen.at(-1);
      assert.ok('connected' in last || last.status === 'Disconnected', `state record: ${JSON.stringify(last)}`);
      if (seen.some(named)) return 'updates go on (connected form, shoulder_lift named as not answering)';
      return last.connected === true ? 'updates go on (connected form)' : `updates go on (${JSON.stringify(last.status ?? last.connected)})`;
    },
    allowedGoal: (id, goal, before) => unchanged(goal, before),
  },
  {
    name: 'joint move',
    async run({ server }) {
      const answer = await api(server, 'POST', '/api/joint/move', { joint_index: 1, delta_deg: -5 });
      if (answer.status === 200) {
        assert.deepEqual(answer.json, { ok: true });
        return '200 ok';
      }
      assert.deepEqual([answer.status, answer.json], [400, { detail: 'Move rejected (limits or connection)' }]);
      return '400 "Move rejected (limits or connection)"';
    },
    allowedGoal: (id, goal, before) => jointTarget(id, goal, before, -5),
  },
  {
    name: 'key move',
    async run({ socket }) {
      const reply = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no reply to the key')), OPERATION_BOUND_MS);
        const done = (kind) => (payload) => {
          clearTimeout(timer);
          socket.off('control:response', onResponse);
          socket.off('robot:error', onError);
          resolve({ kind, payload });
        };
        const onResponse = done('control:response');
        const onError = done('robot:error');
        socket.on('control:response', onResponse);
        socket.on('robot:error', onError);
        socket.emit('control:key', { key: 'l', event_type: 'keydown', timestamp: Date.now() });
      });
      assert.equal(reply.kind, 'control:response', JSON.stringify(reply));
      const { action, joint, delta, success } = reply.payload;
      assert.deepEqual({ action, joint, delta }, { action: 'joint_move', joint: 1, delta: -5 });
      return `control:response success ${success}`;
    },
    allowedGoal: (id, goal, before) => jointTarget(id, goal, before, -5),
  },
  {
    name: 'calibration wizard step',
    async run({ server }) {
      const answer = await api(server, 'POST', '/api/calibration/wizard/step');
      await api(server, 'POST', '/api/calibration/wizard/reset');
      if (answer.status === 200) {
        assert.equal(typeof answer.json.ok, 'boolean');
        assert.ok(['in_progress', 'success', 'error'].includes(answer.json.status), answer.text);
        return `200 ok ${answer.json.ok} (${answer.json.status})`;
      }
      assert.equal(answer.status, 500, answer.text);
      assert.equal(typeof answer.json?.detail, 'string', answer.text);
      return `500 "${answer.json.detail.slice(0, 90)}"`;
    },
    // The first step only switches torque off and samples.
    allowedGoal: (id, goal, before) => unchanged(goal, before),
  },
  {
    name: 'homing',
    async run({ server }) {
      const answer = await api(server, 'POST', '/api/calibration/home');
      if (answer.status === 200) return '200 ok';
      assert.equal(answer.status, 500, answer.text);
      // A joint that stops answering on its way home is not waited for past the time-out.
      if (/^\w+ did not reach its home position 0\.0° within 5\.0 s: /.test(answer.json?.detail)) {
        return `500 "${answer.json.detail.slice(0, 90)}"`;
      }
      assert.deepEqual(answer.json, { detail: 'Home movement failed' });
      return '500 "Home movement failed"';
    },
    // Homing asks every joint to 0 degrees (raw step 0), and holds one that does not arrive
    // where it stopped on its way there.
    allowedGoal: (id, goal, before) => unchanged(goal, before) || (goal >= 0 && goal <= before.position),
  },
  {
    name: 'motor configuration',
    bench: true,
    async run({ server, bench }) {
      const answer = await api(server, 'POST', '/api/setup/motor', { port: bench.port, motor_id: 3 });
      if (answer.status === 200) {
        assert.equal(answer.json.ok, true, answer.text);
        return `200 ok motor ${answer.json.motor_id}`;
      }
      assert.equal(answer.status, 500, answer.text);
      assert.equal(typeof answer.json?.detail, 'string', answer.text);
      return `500 "${answer.json.detail.slice(0, 90)}"`;
    },
    // Motor configuration writes ids and rates, never a goal.
    allowedGoal: () => false,
  },
];

function withBound(promise, ms, what) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

async function servoSnapshot(sim) {
  const servos = await sim.servos();
  const goals = {};
  for (const servo of servos) goals[servo.id] = (await sim.goals(servo.id)).length;
  return { servos: Object.fromEntries(servos.map((s) => [s.id, s])), goalCounts: goals };
}

// Goals written since `before` that the operation did not ask for.
async function unaskedGoals(sim, before, allowedGoal) {
  const unasked = [];
  for (const [id, count] of Object.entries(before.goalCounts)) {
    const goals = (await sim.goals(id)).slice(count);
    for (const goal of goals) {
      if (!allowedGoal(Number(id), goal, before.servos[id])) unasked.push({ id: Number(id), goal, before: before.servos[id].position });
    }
  }
  return unasked;
}

// /api/disconnect + /api/connect until the arm answers and carries out a small move
// (answers that a late servo still had under way may spoil the first tries); gives the
// number of tries. The move's goal is waited for on the bus, so that the next cell does not
// count it as its own.
async function connectArm(server, sim) {
  const deadline = Date.now() + RECOVERY_BOUND_MS;
  for (let attempt = 1; ; attempt += 1) {
    await api(server, 'POST', '/api/disconnect');
    const answer = await api(server, 'POST', '/api/connect', { port: sim.link ?? sim.port });
    let move = null;
    if (answer.json?.ok === true) {
      const goalsBefore = (await sim.goals(1)).length;
      // Towards mid-range: homing may have left the joint at 0 degrees, its first step.
      const standing = (await api(server, 'GET', '/api/state')).json.joint_positions?.[0] ?? 180;
      move = await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: standing > 90 ? -1 : 1 });
      if (move.status === 200) {
        await waitFor(async () => (await sim.goals(1)).length > goalsBefore, { what: 'the goal of the move after connecting' });
        await sleep(200);
        const start = await api(server, 'POST', '/api/control/start');
        assert.equal(start.status, 200, start.text);
        return attempt;
      }
    }
    assert.ok(Date.now() < deadline,
      `no fresh connect and move within ${RECOVERY_BOUND_MS} ms: ${answer.text} ${move ? move.text : ''}`);
    await sleep(1000);
  }
}

async function healthWithin(server, ms) {
  const started = Date.now();
  const answer = await withBound(api(server, 'GET', '/api/health'), ms, '/api/health');
  assert.equal(answer.status, 200);
  return Date.now() - started;
}

const outcomes = [];

test('bus faults x operations: bounded answers, no unasked goal, recovery by a fresh connect', { timeout: 900000, concurrency: FAULTS.length }, async (t) => {
  t.after(() => {
    if (process.env.VELKOR_RELIABILITY_OUT) {
      writeFileSync(join(process.env.VELKOR_RELIABILITY_OUT, 'bus_faults.json'), JSON.stringify(outcomes, null, 2));
    }
  });
  await Promise.allSettled(FAULTS.map((fault) => t.test(fault.name, async (row) => {
    // The arm is reached through a link that vanishes with the cable: the program retries a
    // lost arm's port, and a freed /dev/pts number may meanwhile belong to a parallel test.
    const link = join(tmpdir(), `velkor-faults-${process.pid}-${fault.name.replace(/\W+/g, '-')}`);
    const sim = await startSim({ args: ['--link', link] });
    sim.link = link;
    const bench = await startSim({ bench: true });
    let server;
    let socket;
    const crashes = [];
    // A fresh server (and Socket.IO client) when there is none or the last one has died, so
    // that one crash is reported in its own cell and the rest of the row still runs.
    async function ensureServer() {
      if (server) {
        const alive = await api(server, 'GET', '/api/health').then((r) => r.status === 200, () => false);
        if (alive) return;
        const ended = await Promise.race([server.exited, sleep(5000).then(() => ({ signal: 'no answer' }))]);
        crashes.push(ended.signal ?? ended.code);
        socket.close();
        await server.stop();
      }
      server = await startServer();
      socket = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true });
      await withBound(new Promise((resolve) => socket.once('connect', resolve)), 10000, 'socket connect');
      await connectArm(server, sim);
    }
    row.after(async () => {
      socket?.close();
      await server?.stop();
      await sim.stop();
      await bench.stop();
    });

    for (const operation of OPERATIONS) {
      const cell = { fault: fault.name, operation: operation.name };
      outcomes.push(cell);
      await row.test(operation.name, async () => {
        try {
          await ensureServer();
          await runCell(cell, operation);
        } catch (err) {
          await restoreBus();
          cell.error = err.message.split('\n')[0];
          if (server.child.signalCode !== null || server.child.exitCode !== null) {
            const ended = await server.exited;
            cell.crash = ended.signal ?? `exit ${ended.code}`;
            cell.stderr = server.stderr.slice(-3).join(' | ');
          } else {
            const answers = await fetch(`${server.url}/api/health`, { signal: AbortSignal.timeout(5000) }).then(() => true, () => false);
            if (!answers) cell.crash = 'hung: /api/health unanswered';
          }
          throw err;
        }
      });
    }

    // Cable back in, faults cleared.
    async function restoreBus() {
      for (const target of [sim, bench]) {
        if ((await target.command('port')) === '{"port":""}') await target.plug();
        await target.clearFaults();
      }
    }

    async function runCell(cell, operation) {
      const target = operation.bench ? bench : sim;
      const faultyId = operation.bench ? 1 : FAULTY_ID;
      const before = await servoSnapshot(target);
      const started = Date.now();
      let result;
      if (fault.midOperation) {
        const running = withBound(operation.run({ server, socket, bench, fault }), OPERATION_BOUND_MS, operation.name);
        await sleep(operation.bench ? 50 : 5);
        await fault.apply(target, faultyId);
        result = await running;
      } else {
        await fault.apply(target, faultyId);
        result = await withBound(operation.run({ server, socket, bench, fault }), OPERATION_BOUND_MS, operation.name);
      }
      cell.answer = result;
      cell.ms = Date.now() - started;
      cell.healthMs = await healthWithin(server, HEALTH_BOUND_MS);

      await restoreBus();
      const unasked = await unaskedGoals(target, before, operation.allowedGoal);
      cell.unaskedGoals = unasked.length;
      assert.deepEqual(unasked, [], `goals nobody asked for under "${fault.name}" during "${operation.name}"`);

      // A fresh connect recovers: the arm answers and a move is carried out.
      cell.connectTries = await connectArm(server, sim);
      cell.recovered = true;
    }

    assert.deepEqual(crashes, [], 'the server never ended on its own');
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
  })));

});
