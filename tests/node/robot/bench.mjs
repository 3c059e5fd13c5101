// Benchmarks of the arm's paths through the real program and the virtual bus (not a test:
// run by hand with the same environment as the Node tests, prints figures).
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/robot/bench.mjs
// Figures: "state:update" rate while connected; for "control:key" and POST /api/joint/move,
// the time from the client's send to the simulator's receipt of the goal's sync write (both
// on the machine's monotonic clock), and the round trip to the answer. `velkor-latency-floor`
// (bench/latency_floor) measures the same hops with no work at them: the machine's share.
import { io } from 'socket.io-client';
import { api, sleep, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const ms = (ns) => Number(ns) / 1e6;
const summary = (values) =>
  `n=${values.length} p50=${percentile(values, 50).toFixed(3)} ms p99=${percentile(values, 99).toFixed(3)} ms max=${Math.max(...values).toFixed(3)} ms`;

const SYNC_WRITE = 0x83;
const GOAL_POSITION = 0x2a;

// When the simulator heard the first goal sync write after frame `lastGoalIndex`, in
// nanoseconds on the monotonic clock. The answer can reach the client before the
// pseudo-terminal hands the write to the simulator, so this waits for it (bounded).
let lastGoalIndex = -1;
async function nextGoalWrite(sim) {
  const until = Date.now() + 2000;
  while (Date.now() < until) {
    const goal = (await sim.frames(32)).find((f) => {
      const bytes = f.bytes.split(' ').map((b) => parseInt(b, 16));
      return f.index > lastGoalIndex && f.dir === 'in' && f.instr === SYNC_WRITE && bytes[5] === GOAL_POSITION;
    });
    if (goal) {
      lastGoalIndex = goal.index;
      return BigInt(goal.mono_ns);
    }
    await sleep(1);
  }
  throw new Error('no goal sync write on the bus');
}

const sim = await startSim();
await sim.move(1, 1024);  // 90 degrees: room for moves both ways
await sim.move(2, 1024);
const server = await startServer({ env: { ROBOT_PORT: sim.port } });
try {
  await server.waitForLine('Auto-connected to robot on', 20000);
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  await new Promise((resolve) => socket.once('server:hello', resolve));

  let updates = 0;
  socket.on('state:update', (state) => { if (state.connected) updates += 1; });
  await sleep(500);
  updates = 0;
  const t0 = process.hrtime.bigint();
  await sleep(10000);
  const seconds = ms(process.hrtime.bigint() - t0) / 1000;
  console.log(`state:update while connected: ${(updates / seconds).toFixed(2)} per second over ${seconds.toFixed(1)} s`);

  await api(server, 'POST', '/api/control/start');
  lastGoalIndex = (await sim.frames(1))[0].index;  // only the goals written from here on
  const keyTimes = [];
  const keyToWrite = [];
  for (let i = 0; i < 400; i += 1) {
    const key = i % 2 ? 'k' : 'i';  // back and forth around 90 degrees
    const answered = new Promise((resolve) => socket.once('control:response', resolve));
    const start = process.hrtime.bigint();
    socket.emit('control:key', { key });
    const response = await answered;
    keyTimes.push(ms(process.hrtime.bigint() - start));
    if (!response.success) throw new Error(`key move failed: ${JSON.stringify(response)}`);
    keyToWrite.push(ms((await nextGoalWrite(sim)) - start));
    await sleep(35);  // past the per-key debounce
  }
  console.log(`control:key send -> goal sync write: ${summary(keyToWrite)}`);
  console.log(`control:key -> control:response: ${summary(keyTimes)}`);

  const moveTimes = [];
  const moveToWrite = [];
  for (let i = 0; i < 400; i += 1) {
    const start = process.hrtime.bigint();
    const answer = await api(server, 'POST', '/api/joint/move', { joint_index: 1, delta_deg: i % 2 ? -2 : 2 });
    moveTimes.push(ms(process.hrtime.bigint() - start));
    if (answer.status !== 200) throw new Error(answer.text);
    moveToWrite.push(ms((await nextGoalWrite(sim)) - start));
  }
  console.log(`POST /api/joint/move send -> goal sync write: ${summary(moveToWrite)}`);
  console.log(`POST /api/joint/move round trip: ${summary(moveTimes)}`);
  console.log(`simulator answer path: ${JSON.stringify(await sim.command('stats'))}`);
  socket.close();
} finally {
  await server.stop();
  await sim.stop();
}
