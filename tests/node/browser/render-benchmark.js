// Benchmark (not a test): the renderer's CPU time while the page follows the state stream.
// Starts the real program and the virtual bus, connects the arm, keeps one joint moving,
// and reads Chromium's main-thread task time (CDP Performance.getMetrics, TaskDuration in
// thread ticks) over a 20 s window.
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/browser/render-benchmark.js
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { io } from 'socket.io-client';
import { openBrowser } from './browser.js';

const WINDOW_SECONDS = 20;
const sim = await startSim();
const server = await startServer();
const browser = await openBrowser();
try {
  const { page, context } = browser;
  await api(server, 'POST', '/api/connect', { port: sim.port });
  await sim.command('set 1 Torque_Enable 0');
  // The page gets the same broadcasts as this listener, which counts them.
  const listener = io(server.url, { transports: ['websocket'] });
  let updates = 0;
  listener.on('state:update', () => { updates += 1; });
  await page.goto(server.url);
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
  await page.waitForTimeout(2000);

  // A joint moved by hand back and forth, so every state message changes what is drawn.
  let step = 0;
  const mover = setInterval(() => { step += 1; sim.move(1, 2048 + Math.round(300 * Math.sin(step / 5))).catch(() => {}); }, 50);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  const updatesBefore = updates;
  const started = Date.now();
  await page.waitForTimeout(WINDOW_SECONDS * 1000);
  const after = await metrics();
  const wall = (Date.now() - started) / 1000;
  clearInterval(mover);
  listener.close();
  const task = after.TaskDuration - before.TaskDuration;
  console.log(JSON.stringify({
    windowSeconds: wall,
    stateUpdatesPerSecond: (updates - updatesBefore) / wall,
    rendererMainThreadCpuPercent: (100 * task) / wall,
    scriptSeconds: after.ScriptDuration - before.ScriptDuration,
    layoutSeconds: after.LayoutDuration - before.LayoutDuration,
  }, null, 2));
} finally {
  await browser.close();
  await server.stop();
  await sim.stop();
}
