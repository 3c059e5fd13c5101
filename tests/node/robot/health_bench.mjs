// Benchmarks of the arm looking after itself, through the real program and the virtual bus
// (not a test: run by hand with the same environment as the Node tests, prints figures).
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/robot/health_bench.mjs
// Figures: the "state:update" rate with the health read on, and the bus time of that read
// (the program's own p50/p99); the time from a servo crossing 65 °C (the simulator's command
// answered) to its torque off (the simulator's register); from unplug to the first
// "connected": false state, and from plug to the first connected state again.
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const link = join(tmpdir(), `velkor-bench-arm-${process.pid}`);
const sim = await startSim({ args: ['--link', link] });
const server = await startServer({ env: { ROBOT_PORT: link }, consoleToFile: true });
const socket = io(server.url, { transports: ['websocket'] });
let latest = null;
let stateCount = 0;
socket.on('state:update', (state) => { latest = state; stateCount += 1; });
const connected = () => latest?.connected === true;
const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `n=${values.length} min=${sorted[0]} p50=${sorted[Math.floor(sorted.length / 2)]} max=${sorted.at(-1)} ms`;
};

try {
  await waitFor(connected, { timeoutMs: 15000, what: 'connection' });
  await sleep(1000);
  stateCount = 0;
  const started = Date.now();
  await sleep(10000);
  const rate = stateCount / ((Date.now() - started) / 1000);
  const { bus } = (await api(server, 'GET', '/api/diagnostics')).json;
  console.log(`state:update with the health read: ${rate.toFixed(2)} /s over 10 s; the program's own state rate ${bus.state_rate_hz.toFixed(2)} Hz`);
  console.log(`status block read (6 servos x 15 bytes): p50 ${bus.read_p50_ms.toFixed(3)} ms, p99 ${bus.read_p99_ms.toFixed(3)} ms over the latest 500 reads; failed ${bus.failed_reads} of ${bus.reads}`);

  const cutOff = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    await sim.setTemperature(4, 40);
    await api(server, 'POST', '/api/joint/move', { joint_index: 3, delta_deg: 0 });  // torque back on
    await waitFor(async () => (await sim.reg(4, 'Torque_Enable')) === 1);
    await sleep(300);
    const t0 = Date.now();
    await sim.setTemperature(4, 66);
    await waitFor(async () => (await sim.reg(4, 'Torque_Enable')) === 0, { intervalMs: 2 });
    cutOff.push(Date.now() - t0);
  }
  console.log(`65 °C crossed -> torque off: ${stats(cutOff)}`);
  await sim.setTemperature(4, 40);

  const lost = [];
  const found = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    await sim.unplug();
    const t0 = Date.now();
    await waitFor(() => !connected(), { timeoutMs: 10000, intervalMs: 2 });
    lost.push(Date.now() - t0);
    await sleep(500);
    await sim.plug();
    const t1 = Date.now();
    await waitFor(connected, { timeoutMs: 20000, intervalMs: 2 });
    found.push(Date.now() - t1);
    await sleep(500);
  }
  console.log(`unplug -> "connected": false: ${stats(lost)}`);
  console.log(`plug -> connected (scan every 5 s): ${stats(found)}`);
} finally {
  socket.close();
  await server.stop();
  await sim.stop();
}
