// Benchmark (not a test): cartesian keys through the real program and the virtual bus. The
// time from a "control:key" send (socket.io-client) to the simulator's receipt of the five
// goals' sync write, both on the machine's monotonic clock, and to the key's answer.
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/robot/cartesian-bench.mjs [presses]
import { io } from 'socket.io-client';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const PRESSES = Number(process.argv[2] ?? 400);
const SYNC_WRITE = 0x83;
const GOAL_POSITION = 0x2a;
const CALIBRATION = JSON.stringify({
  joint_ranges: { min: [60, 60, 60, 60, 60, 150], max: [300, 300, 300, 300, 300, 200], middle: [180, 180, 180, 180, 180, 175] },
});

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const summary = (values) =>
  `n=${values.length} p50=${percentile(values, 50).toFixed(3)} ms p99=${percentile(values, 99).toFixed(3)} ms max=${Math.max(...values).toFixed(3)} ms`;

// When the simulator heard the first goal sync write after record entry `after`.
async function goalWriteAfter(sim, after) {
  const until = Date.now() + 2000;
  while (Date.now() < until) {
    const goal = (await sim.frames(64)).find((f) => f.index > after && f.dir === 'in' && f.instr === SYNC_WRITE &&
      parseInt(f.bytes.split(' ')[5], 16) === GOAL_POSITION);
    if (goal) return goal;
    await sleep(1);
  }
  throw new Error('no goal sync write seen');
}

const sim = await startSim();
const server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-none' }, consoleToFile: true,
  files: { 'data/calibration/calibration.json': CALIBRATION } });
const client = io(server.url, { transports: ['websocket'] });
const hello = new Promise((resolve) => client.once('server:hello', resolve));
try {
  await api(server, 'POST', '/api/connect', { port: sim.port });
  await api(server, 'POST', '/api/calibration/zero');
  await api(server, 'POST', '/api/joint/set', { joint_index: 1, target_deg: 195 });
  await api(server, 'POST', '/api/control/start');
  await hello;
  const answers = [];
  client.on('control:response', (r) => answers.push({ r, at: process.hrtime.bigint() }));
  client.emit('control:key', { key: 'm' });
  await waitFor(() => answers.some((a) => a.r.action === 'mode_change'));
  const toWrite = [];
  const toAnswer = [];
  let last = (await sim.frames(1)).at(-1)?.index ?? -1;  // only goals written from here on
  for (let i = 0; i < PRESSES; i += 1) {
    const count = answers.length;
    const start = process.hrtime.bigint();
    client.emit('control:key', { key: i % 2 ? 's' : 'w' });  // back and forth, 5 mm a press
    const answer = await waitFor(() => answers.slice(count).find((a) => a.r.action === 'cartesian_move'));
    if (!answer.r.success) throw new Error(`refused: ${answer.r.message}`);
    const goal = await goalWriteAfter(sim, last);
    last = goal.index;
    toWrite.push(Number(BigInt(goal.mono_ns) - start) / 1e6);
    toAnswer.push(Number(answer.at - start) / 1e6);
    await sleep(40);  // past the per-key debounce, about a typist's repeat rate
  }
  console.log(`cartesian key -> goals' sync write at the bus: ${summary(toWrite)}`);
  console.log(`cartesian key -> answer at the client:         ${summary(toAnswer)}`);
} finally {
  client.close();
  await server.stop();
  await sim.stop();
}
