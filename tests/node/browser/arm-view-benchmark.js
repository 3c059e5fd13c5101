// Benchmark (not a test): the page's frame rate with the 3D view open while the state
// arrives at 20 Hz and a joint keeps moving, so that every drawn state changes the view.
// Counts the browser's animation frames and the view's own renders over a 20 s window.
//   VELKOR_INSTALL_DIR=... VELKOR_SIM_BIN=... node tests/node/browser/arm-view-benchmark.js
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { openBrowser } from './browser.js';

const WINDOW_SECONDS = 20;
const sim = await startSim();
const server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-none' } });
const browser = await openBrowser();
try {
  const { page } = browser;
  await api(server, 'POST', '/api/connect', { port: sim.port });
  await sim.command('set 2 Torque_Enable 0');
  await page.goto(server.url);
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
  await page.locator('#arm-view').scrollIntoViewIfNeeded();  // the view loads when seen
  await page.locator('#arm-view canvas').waitFor();
  let step = 0;
  const mover = setInterval(() => { step += 1; sim.move(2, 2048 + Math.round(300 * Math.sin(step / 5))).catch(() => {}); }, 50);
  await page.waitForTimeout(2000);
  const figures = await page.evaluate((seconds) => new Promise((resolve) => {
    let frames = 0;
    let longest = 0;
    let previous = performance.now();
    const rendersBefore = window.armView.frames;
    const start = previous;
    const tick = (now) => {
      frames += 1;
      longest = Math.max(longest, now - previous);
      previous = now;
      if (now - start < seconds * 1000) requestAnimationFrame(tick);
      else resolve({ frames, longest, renders: window.armView.frames - rendersBefore, elapsed: (now - start) / 1000 });
    };
    requestAnimationFrame(tick);
  }), WINDOW_SECONDS);
  clearInterval(mover);
  console.log(JSON.stringify({
    windowSeconds: figures.elapsed,
    animationFramesPerSecond: figures.frames / figures.elapsed,
    viewRendersPerSecond: figures.renders / figures.elapsed,
    longestFrameMs: figures.longest,
  }, null, 2));
} finally {
  await browser.close();
  await server.stop();
  await sim.stop();
}
