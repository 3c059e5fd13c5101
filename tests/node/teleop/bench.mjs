// Benchmarks of teleoperation through the real program over two virtual buses with wire
// time (not a test: run by hand with the Node tests' environment, prints figures).
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/teleop/bench.mjs [seconds]
// Figures: the loop's measured rate, cycle period and jitter p50/p99 and its work per cycle
// at 100 Hz and at higher rates (a rate "holds" when the loop reaches 98 % of it); the time
// from a leader joint turned by hand to the follower's goal sync write carrying it (both on
// the machine's monotonic clock; the start is taken before the command is sent to the
// simulator, so the figure includes that hop); the state broadcast's rate while the loop
// runs; the loop's work per cycle with and without recording.
// CAMERAS=3 instead measures the loop at 100 Hz without cameras and then with three virtual
// cameras (640×480, 30 fps, MJPEG) each watched by one stream viewer in this process, and
// prints the two one after the other; CAMERA_VIEWERS=0 leaves the cameras unwatched.
import { io } from 'socket.io-client';
import { addVirtualCamera, openViewer, removeCamera } from '../lib/camera_viewers.js';
import { api, sleep, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { followerCalibration } from './arms.js';

const SECONDS = Number(process.argv[2] ?? 5);
const CAMERAS = Number(process.env.CAMERAS ?? 0);
const CAMERA_VIEWERS = process.env.CAMERA_VIEWERS !== '0';
const SYNC_WRITE = 0x83;
const GOAL_POSITION = 0x2a;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const f = (x, digits = 3) => x.toFixed(digits);

const follower = await startSim({ args: ['--wire-time'] });
const leader = await startSim({ args: ['--wire-time'] });
// Teleoperation needs the follower's joint ranges recorded; these hold none of the joints back.
const server = await startServer({
  env: { ROBOT_PORT: '/dev/velkor-none', TELEOP_RAMP_S: '0' },
  files: { 'data/calibration/calibration.json': followerCalibration() },
  consoleToFile: true,
});
const socket = io(server.url, { transports: ['websocket'], reconnection: false });
let states = 0;
socket.on('state:update', () => { states += 1; });
await new Promise((resolve) => socket.once('server:hello', resolve));
await api(server, 'POST', '/api/connect', { port: follower.port });

async function runAt(rate) {
  const started = await api(server, 'POST', '/api/teleop/start', { leader_port: leader.port, rate_hz: rate });
  if (started.status !== 200) throw new Error(started.text);
  await sleep(1000);  // the figures' window starts full of settled cycles
  const statesBefore = states;
  await sleep(SECONDS * 1000);
  const status = (await api(server, 'GET', '/api/teleop')).json;
  const broadcast = (states - statesBefore) / SECONDS;
  return { status, broadcast };
}

async function stop() { await api(server, 'POST', '/api/teleop/stop'); }

const line = (rate, { status, broadcast }) => console.log(
  `${rate} Hz asked: measured ${f(status.measured_rate_hz, 1)} Hz, period p50 ${f(status.period_p50_ms)} p99 ${f(status.period_p99_ms)} ms, `
  + `jitter p50 ${f(status.jitter_p50_ms)} p99 ${f(status.jitter_p99_ms)} ms, work p50 ${f(status.work_p50_ms)} p99 ${f(status.work_p99_ms)} ms, `
  + `state:update ${f(broadcast, 1)}/s`
  + (status.running ? '' : ` (the loop had stopped: ${JSON.stringify(status.last_stop)})`));

async function finish() {
  socket.close();
  await server.stop();
  await follower.stop();
  await leader.stop();
}

// The 100 Hz loop without cameras, then with `count` cameras and one viewer on each.
async function compareWithCameras(count) {
  line('100 (no cameras)', await runAt(100));
  await stop();
  const keys = Array.from({ length: count }, (_, i) => `bench${i + 1}`);
  for (const [i, key] of keys.entries()) await addVirtualCamera(server, { key, device: i ? `virtual:${i + 1}` : 'virtual' });
  const viewers = CAMERA_VIEWERS ? await Promise.all(keys.map((key) => openViewer(server, key))) : [];
  const withCameras = await runAt(100);
  line(`100 (${count} cameras, ${viewers.length} viewers)`, withCameras);
  await stop();
  if (viewers.length) console.log(`  the viewers took ${viewers.map((v) => v.parts).join(', ')} parts in ${SECONDS + 1} s`);
  await Promise.all(viewers.map((viewer) => viewer.close()));
  for (const key of keys) await removeCamera(server, key);
}

if (CAMERAS > 0) {
  await compareWithCameras(CAMERAS);
  await finish();
  process.exit(0);
}

for (const rate of [100, 200, 300, 400, 500, 700, 1000]) {
  const result = await runAt(rate);
  line(rate, result);
  await stop();
  if (result.status.measured_rate_hz < 0.98 * rate) break;
}

// Leader move -> follower goal, at 100 Hz.
await runAt(100);
const latencies = [];
for (let i = 0; i < 100; i += 1) {
  const target = i % 2 ? 1400 : 1600;
  await follower.clearRecord();
  const sent = process.hrtime.bigint();
  await leader.move(1, target);
  let found = null;
  for (let tries = 0; tries < 100 && !found; tries += 1) {
    await sleep(5);
    const frames = await follower.frames(200);
    found = frames.find((fr) => {
      if (fr.dir !== 'in' || fr.instr !== SYNC_WRITE || BigInt(fr.mono_ns) < sent) return false;
      const bytes = fr.bytes.split(' ').map((h) => parseInt(h, 16));
      return bytes[5] === GOAL_POSITION && (bytes[8] | (bytes[9] << 8)) === target;
    });
  }
  if (found) latencies.push(Number(BigInt(found.mono_ns) - sent) / 1e6);
  await sleep(20 + Math.random() * 10);
}
console.log(`leader move -> follower goal at 100 Hz: n=${latencies.length} p50 ${f(percentile(latencies, 50))} ms p99 ${f(percentile(latencies, 99))} ms max ${f(Math.max(...latencies))} ms`);
await stop();

// Recording's cost: the loop's work per cycle with and without a recording.
const plain = await runAt(100);
line('100 (not recording)', plain);
await stop();
await api(server, 'POST', '/api/teleop/start', { leader_port: leader.port, rate_hz: 100 });
await sleep(500);
await api(server, 'POST', '/api/episodes/start', { name: `bench-${Date.now()}` });
await sleep(1000);
await sleep(SECONDS * 1000);
const recorded = (await api(server, 'GET', '/api/teleop')).json;
console.log(`100 Hz recording: measured ${f(recorded.measured_rate_hz, 1)} Hz, jitter p50 ${f(recorded.jitter_p50_ms)} p99 ${f(recorded.jitter_p99_ms)} ms, work p50 ${f(recorded.work_p50_ms)} p99 ${f(recorded.work_p99_ms)} ms`);
await api(server, 'POST', '/api/episodes/stop');
await stop();
await finish();
