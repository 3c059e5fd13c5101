// Benchmark (not a test): the virtual hardware through the real program.
//   cd tests/node && VELKOR_INSTALL_DIR=... node virtual/bench.mjs [runs] [seconds]
// 1. Start to a connected arm on the page: from spawning the program with VELKOR_VIRTUAL=1
//    (on a built tree) to Chromium, already open, showing "연결됨" in the header; `runs`
//    starts (5 unless told), each on a fresh run tree. Beside it: the time to the first
//    /api/health answer and to the first /api/state that says connected, and the page's own
//    floor, the same page opened again on the running program until it shows "연결됨".
// 2. The program's CPU, from utime + stime in /proc/<pid>/stat over `seconds` (20 unless
//    told), with the virtual pair and camera idle and no page, then with the page open
//    (state at 20 Hz, the camera tile's preview, the 3D view).
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { openBrowser } from '../browser/browser.js';

const RUNS = Number(process.argv[2] ?? 5);
const SECONDS = Number(process.argv[3] ?? 20);
const SETTLE_MS = 3000;
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const ENV = { VELKOR_VIRTUAL: '1', ROBOT_PORT: '/dev/velkor-bench-no-arm' };

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
}

async function cpuPercent(server) {
  await sleep(SETTLE_MS);
  const before = cpuSeconds(server.child.pid);
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const elapsed = (performance.now() - started) / 1000;
  return (100 * (cpuSeconds(server.child.pid) - before)) / elapsed;
}

const connected = async (server) => {
  try {
    return (await api(server, 'GET', '/api/state')).json?.connected === true;
  } catch {
    return false;
  }
};

// One start: milliseconds from spawn to the page's "연결됨", and to the API's connected state.
// A fresh run tree, laid out before the clock starts.
function freshRunTree() {
  const runTree = mkdtempSync(join(tmpdir(), 'velkor-bench-run-'));
  cpSync(process.env.VELKOR_INSTALL_DIR, runTree, { recursive: true });
  return runTree;
}

async function timeOneStart(page) {
  const runTree = freshRunTree();
  const started = performance.now();
  const server = await startServer({ env: ENV, runTree, waitReady: false, consoleToFile: true });
  try {
    const apiConnected = waitFor(() => connected(server), { timeoutMs: 20000, intervalMs: 10, what: 'connected' })
      .then(() => performance.now() - started);
    const healthy = waitFor(async () => (await fetch(`${server.url}/api/health`).catch(() => null))?.ok, { timeoutMs: 20000, intervalMs: 10, what: 'health' })
      .then(() => performance.now() - started);
    await waitFor(async () => {
      try {
        await page.goto(server.url, { timeout: 2000 });
        return true;
      } catch {
        await sleep(10);
        return false;
      }
    }, { timeoutMs: 20000, intervalMs: 0, what: 'the page loaded' });
    await page.locator('#link-status', { hasText: '연결됨' }).waitFor({ timeout: 20000 });
    const pageMs = performance.now() - started;
    await page.goto('about:blank');
    const reloaded = performance.now();
    await page.goto(server.url);
    await page.locator('#link-status', { hasText: '연결됨' }).waitFor({ timeout: 20000 });
    return { pageMs, apiMs: await apiConnected, healthMs: await healthy, reloadMs: performance.now() - reloaded };
  } catch (error) {
    console.log(readFileSync(join(runTree, 'console.txt'), 'utf8').split('\n').slice(-15).join('\n'));
    console.log(server.stderr.slice(-15).join('\n'));
    throw error;
  } finally {
    await page.goto('about:blank');
    await server.stop();
    rmSync(runTree, { recursive: true, force: true });
  }
}

// The same start without the virtual arms, to the first /api/health answer.
async function timeStartWithoutVirtual() {
  const runTree = freshRunTree();
  const started = performance.now();
  const server = await startServer({ env: { ROBOT_PORT: ENV.ROBOT_PORT }, runTree, waitReady: false, consoleToFile: true });
  try {
    await waitFor(async () => (await fetch(`${server.url}/api/health`).catch(() => null))?.ok, { timeoutMs: 20000, intervalMs: 10, what: 'health' });
    return performance.now() - started;
  } finally {
    await server.stop();
    rmSync(runTree, { recursive: true, force: true });
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

console.log(`machine: ${cpus().length} × ${cpus()[0].model}, load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
const browser = await openBrowser();
try {
  const starts = [];
  for (let run = 0; run < RUNS; run += 1) starts.push(await timeOneStart(browser.page));
  const pages = starts.map((s) => s.pageMs);
  const apis = starts.map((s) => s.apiMs);
  console.log(`start to connected arm on the page: median ${median(pages).toFixed(0)} ms, max ${Math.max(...pages).toFixed(0)} ms `
    + `(${pages.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`start to /api/state connected:      median ${median(apis).toFixed(0)} ms, max ${Math.max(...apis).toFixed(0)} ms`);
  const healths = starts.map((s) => s.healthMs);
  const reloads = starts.map((s) => s.reloadMs);
  console.log(`start to the first /api/health:     median ${median(healths).toFixed(0)} ms, max ${Math.max(...healths).toFixed(0)} ms`);
  const plain = [];
  for (let run = 0; run < RUNS; run += 1) plain.push(await timeStartWithoutVirtual());
  console.log(`floor, start without the virtual arms to the first /api/health: median ${median(plain).toFixed(0)} ms, `
    + `max ${Math.max(...plain).toFixed(0)} ms`);
  console.log(`floor, the page opened again on the running program to "연결됨": median ${median(reloads).toFixed(0)} ms, `
    + `max ${Math.max(...reloads).toFixed(0)} ms`);

  const server = await startServer({ env: ENV, consoleToFile: true });
  try {
    await waitFor(() => connected(server), { timeoutMs: 20000, what: 'connected' });
    const idle = await cpuPercent(server);
    await browser.page.goto(server.url);
    await browser.page.locator('#link-status', { hasText: '연결됨' }).waitFor();
    await browser.page.locator('#arm-view').scrollIntoViewIfNeeded();
    const watched = await cpuPercent(server);
    console.log(`program CPU, virtual pair and camera idle, no page: ${idle.toFixed(1)} % of one core`);
    console.log(`program CPU, with the page open:                    ${watched.toFixed(1)} % of one core`);
  } finally {
    await server.stop();
  }
} finally {
  await browser.close();
  console.log(`load average after: ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
}
