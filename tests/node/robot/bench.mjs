// Benchmarks of the arm's paths through the real program and the virtual bus (not a test:
// run by hand with the same environment as the Node tests, prints figures).
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/robot/bench.mjs
// Figures: "state:update" rate while connected. For "control:key" and POST /api/joint/move,
// sent by the clients the tests use (socket.io-client, fetch) and again by the minimal clients
// of minimal_clients.mjs, which add next to nothing of their own: the time from the send to
// the simulator's receipt of the goal's sync write (both on the machine's monotonic clock)
// and to the answer; for the three slowest, when the bus saw each request and answer; how
// many of the slowest 2% and of all met the 20 Hz state read on the bus. `velkor-latency-floor`
// (bench/latency_floor) measures the same hops with no work at them: the machine's share.
// Each figure also gives the host's steal over its own measurement, where Linux counts it.
// The program's console goes to a file, as a terminal would take it, so that its lines do not
// wake this process, the client being timed.
import { readFileSync } from 'node:fs';
import { io } from 'socket.io-client';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { rawHttpClient, rawSocketIoClient } from './minimal_clients.mjs';

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const ms = (ns) => Number(ns) / 1e6;
const summary = (values) =>
  `n=${values.length} p50=${percentile(values, 50).toFixed(3)} ms p99=${percentile(values, 99).toFixed(3)} ms max=${Math.max(...values).toFixed(3)} ms`;

const SYNC_WRITE = 0x83;
const GOAL_POSITION = 0x2a;
// Servo answers to a request's own reads: a key press reads all six positions for its console
// line, then the joint's position and torque; a joint move reads only the last two.
const KEY_ANSWERS = 8;
const MOVE_ANSWERS = 2;

// When the simulator heard the first goal sync write after frame `lastGoalIndex`, in
// nanoseconds on the monotonic clock, and the bus frames since `start` up to it. The answer
// can reach the client before the pseudo-terminal hands the write to the simulator, so this
// waits for it (bounded). `ownAnswers`: how many servo answers the request's own reads get.
let lastGoalIndex = -1;
async function nextGoalWrite(sim, start, ownAnswers) {
  const until = Date.now() + 2000;
  let window = 32;  // the record's last entries asked for; widened when this process fell behind
  while (Date.now() < until) {
    const frames = await sim.frames(window);
    const goal = frames.find((f) => {
      const bytes = f.bytes.split(' ').map((b) => parseInt(b, 16));
      return f.index > lastGoalIndex && f.dir === 'in' && f.instr === SYNC_WRITE && bytes[5] === GOAL_POSITION;
    });
    if (goal) {
      lastGoalIndex = goal.index;
      const since = frames.filter((f) => BigInt(f.mono_ns) >= start && f.index <= goal.index);
      // More answers than the request's own reads give mean that the 20 Hz state read of all
      // six servos came in between.
      const answers = since.filter((f) => f.dir !== 'in').length;
      return { at: BigInt(goal.mono_ns), timeline: timeline(since, start), metStateRead: answers > ownAnswers };
    }
    // On a busy machine the state reads can push the goal out of a small window.
    if (frames.length > 0 && frames[0].index > lastGoalIndex + 1) window = Math.min(window * 4, 4096);
    await sleep(1);
  }
  throw new Error('no goal sync write on the bus');
}

// Processor time the host gave to others while this virtual machine wanted it (the "steal"
// column of /proc/stat), and all processor time, in ticks; null where there is no /proc/stat.
// The columns after steal (guest time) are already counted in the user columns.
function processorTicks() {
  try {
    const fields = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9).map(Number);
    return { steal: fields[7] ?? 0, total: fields.reduce((sum, n) => sum + n, 0) };
  } catch {
    return null;
  }
}

// " (host steal 1.6% of processor time)": a slow host explains slow figures.
function stealSince(before) {
  const after = processorTicks();
  if (!before || !after || after.total === before.total) return '';
  return ` (host steal ${((100 * (after.steal - before.steal)) / (after.total - before.total)).toFixed(1)}% of processor time)`;
}

// "request 0x82 at 0.62, 6 answer(s) at 0.65, ...": when the bus saw each request after the
// send, and the answers to it, in ms. Shows whether a slow press waited before the bus, on
// it, or between its transactions.
function timeline(frames, start) {
  const at = (f) => ms(BigInt(f.mono_ns) - start).toFixed(2);
  const parts = [];
  for (const f of frames) {
    const last = parts[parts.length - 1];
    if (f.dir === 'in') parts.push({ text: `request 0x${f.instr?.toString(16) ?? '??'} at ${at(f)}` });
    else if (last?.answers) last.answers.push(at(f));
    else parts.push({ answers: [at(f)] });
  }
  return parts.map((p) => p.text ?? `${p.answers.length} answer(s) at ${p.answers[p.answers.length - 1]}`).join(', ');
}

// Sends 400 requests one at a time through `send(i)`, which resolves when the answer is in:
// true, or the text of a failure. Prints the time from each send to the goal's sync write on
// the bus and to the answer, with the slowest requests' bus timelines.
async function measure(label, ownAnswers, pauseMs, send) {
  const answerTimes = [];
  const requests = [];
  const ticks = processorTicks();
  for (let i = 0; i < 400; i += 1) {
    const start = process.hrtime.bigint();
    const outcome = await send(i);
    answerTimes.push(ms(process.hrtime.bigint() - start));
    if (outcome !== true) throw new Error(outcome);
    const goal = await nextGoalWrite(sim, start, ownAnswers);
    requests.push({ toWrite: ms(goal.at - start), timeline: goal.timeline, metStateRead: goal.metStateRead });
    if (pauseMs) await sleep(pauseMs);
  }
  console.log(`${label}, send -> goal sync write: ${summary(requests.map((p) => p.toWrite))}${stealSince(ticks)}`);
  printSlowest(requests);
  console.log(`${label}, send -> answer: ${summary(answerTimes)}`);
}

function printSlowest(requests) {
  const sorted = [...requests].sort((a, b) => b.toWrite - a.toWrite);
  for (const request of sorted.slice(0, 3)) console.log(`  slow: ${request.toWrite.toFixed(2)} ms: ${request.timeline}`);
  const met = (list) => list.filter((p) => p.metStateRead).length;
  const slowest = sorted.slice(0, Math.ceil(sorted.length / 50));
  console.log(`  met the 20 Hz state read on the bus: ${met(slowest)} of the slowest ${slowest.length}, ${met(sorted)} of all ${sorted.length}`);
}

const sim = await startSim();
await sim.move(1, 1024);  // 90 degrees: room for moves both ways
await sim.move(2, 1024);
const server = await startServer({ env: { ROBOT_PORT: sim.port }, consoleToFile: true });
try {
  await waitFor(async () => (await api(server, 'GET', '/api/state')).json?.connected, { timeoutMs: 20000, what: 'auto-connection' });
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  await new Promise((resolve) => socket.once('server:hello', resolve));

  let updates = 0;
  socket.on('state:update', (state) => { if (state.connected) updates += 1; });
  await sleep(500);
  updates = 0;
  const t0 = process.hrtime.bigint();
  const ticks = processorTicks();
  await sleep(10000);
  const seconds = ms(process.hrtime.bigint() - t0) / 1000;
  console.log(`state:update while connected: ${(updates / seconds).toFixed(2)} per second over ${seconds.toFixed(1)} s${stealSince(ticks)}`);

  await api(server, 'POST', '/api/control/start');
  lastGoalIndex = (await sim.frames(1))[0].index;  // only the goals written from here on
  // Key presses go back and forth around 90 degrees, 35 ms apart (past the per-key debounce);
  // joint moves follow each other at once.
  const keyOf = (i) => ({ key: i % 2 ? 'k' : 'i' });
  const moveOf = (i) => ({ joint_index: 1, delta_deg: i % 2 ? -2 : 2 });
  const keyOutcome = (response) => response.success || `key move failed: ${JSON.stringify(response)}`;

  await measure('control:key', KEY_ANSWERS, 35, (i) => {
    const answered = new Promise((resolve) => socket.once('control:response', resolve));
    socket.emit('control:key', keyOf(i));
    return answered.then(keyOutcome);
  });

  let answerMinimalKey = null;
  const minimalSocket = rawSocketIoClient(server.url, (name, data) => {
    if (name === 'control:response') answerMinimalKey?.(data);
  });
  await minimalSocket.ready;
  await measure('control:key by a minimal client', KEY_ANSWERS, 35, (i) => {
    const answered = new Promise((resolve) => { answerMinimalKey = resolve; });
    minimalSocket.emit('control:key', keyOf(i));
    return answered.then(keyOutcome);
  });
  minimalSocket.close();

  await measure('POST /api/joint/move', MOVE_ANSWERS, 0, async (i) => {
    const answer = await api(server, 'POST', '/api/joint/move', moveOf(i));
    return answer.status === 200 || answer.text;
  });

  const minimalHttp = rawHttpClient(server.url);
  await minimalHttp.ready;
  await measure('POST /api/joint/move by a minimal client', MOVE_ANSWERS, 0, async (i) => {
    const answer = await minimalHttp.post('/api/joint/move', moveOf(i));
    return answer.status === 200 || answer.body;
  });
  minimalHttp.close();

  console.log(`simulator answer path: ${JSON.stringify(await sim.command('stats'))}`);
  socket.close();
} finally {
  await server.stop();
  await sim.stop();
}
