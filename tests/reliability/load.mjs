#!/usr/bin/env node
// Load on the real binary with the arm on the virtual servo bus: many Socket.IO clients (the
// official client, websocket transport), a steady stream of "control:key" events with keyboard
// control started, and /api/state polled by wrk, all on 127.0.0.1.
//
//   node tests/reliability/load.mjs [--clients 200] [--rate 500] [--seconds 60] [--out FILE]
//
// Needs VELKOR_INSTALL_DIR (the run tree) and VELKOR_SIM_BIN (velkor-sim), as the Node tests.
//
// Checked (exit status 1 when one fails): the server never ends; every key event sent is
// accounted for: answered with a "control:response" record, or dropped by the controller's
// 30 ms per-key debounce (which the server reports on its console, one line per key), so that
// none is lost; every client keeps receiving "state:update"; memory does not keep growing.
// Measured and reported, not checked: the rate of "state:update" per client (goal: at least 19
// a second), how long keys wait before the server takes them, the wrk figures, the RSS samples.
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, api, sleep, waitFor } from '../node/lib/server.js';
import { startSim } from '../node/lib/sim.js';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '..', 'node', 'package.json'));
const { io } = require('socket.io-client');

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 ? process.argv[index + 1] : fallback;
}
const CLIENTS = Number(option('clients', 200));
const RATE = Number(option('rate', 500));
const SECONDS = Number(option('seconds', 60));
const OUT = option('out', null);
// Joint keys in pairs that cancel out, so the arm wanders around its start pose.
const KEYS = ['i', 'k', 'j', 'l', 'u', 'o', '7', '9', '8', '0', 'y', 'h'];
const STATE_GOAL_PER_S = 19;

function percentile(values, p) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function rssKiB(pid) {
  try {
    const match = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : null;
  } catch {
    return null;
  }
}

// Least-squares slope of y over x.
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return 0;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i += 1) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

function runWrk(url, seconds) {
  return new Promise((resolve) => {
    const child = spawn('wrk', ['-t1', '-c4', `-d${seconds}s`, '--timeout', '10s', '--latency', url], { stdio: ['ignore', 'pipe', 'pipe'] });
    let text = '';
    child.stdout.on('data', (chunk) => { text += chunk; });
    child.stderr.on('data', (chunk) => { text += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), (seconds + 30) * 1000);
    child.on('error', (err) => { clearTimeout(timer); resolve({ error: err.message }); });
    child.on('exit', () => {
      clearTimeout(timer);
      const number = (re) => { const m = re.exec(text); return m ? m[1] : null; };
      resolve({
        requests: Number(number(/(\d+) requests in/)),
        requests_per_s: Number(number(/Requests\/sec:\s+([\d.]+)/)),
        latency_p50: number(/50%\s+(\S+)/),
        latency_p99: number(/99%\s+(\S+)/),
        non_2xx: Number(number(/Non-2xx or 3xx responses: (\d+)/) ?? 0),
        socket_errors: number(/Socket errors: (.*)/),
        timeouts: Number(number(/timeout (\d+)/) ?? 0),
      });
    });
  });
}

async function main() {
  const failures = [];
  const sim = await startSim();
  const server = await startServer();
  const pid = server.child.pid;
  try {
    const connected = await api(server, 'POST', '/api/connect', { port: sim.port });
    if (connected.json?.ok !== true) throw new Error(`connect failed: ${connected.text}`);
    const started = await api(server, 'POST', '/api/control/start');
    if (started.status !== 200) throw new Error(`control start failed: ${started.text}`);

    // Clients.
    const clients = [];
    const disconnectReasons = {};
    let firstDisconnect = null;
    for (let i = 0; i < CLIENTS; i += 1) {
      const socket = io(server.url, { transports: ['websocket'], reconnection: false, forceNew: true, timeout: 20000 });
      const client = { socket, states: [], responses: 0, errors: 0, disconnected: false };
      socket.on('state:update', () => client.states.push(Date.now()));
      socket.on('control:response', (payload) => {
        if (payload?.action === 'joint_move') client.responses += 1;
      });
      socket.on('robot:error', () => { client.errors += 1; });
      socket.on('disconnect', (reason) => {
        client.disconnected = true;
        disconnectReasons[reason] = (disconnectReasons[reason] ?? 0) + 1;
        firstDisconnect ??= Date.now();
      });
      clients.push(client);
    }
    // How long each key waited: the server prints every key it takes, with the timestamp the
    // client sent in it (debounced keys included, which get no answer to match).
    const keyDelays = [];
    server.child.stdout.on('data', (chunk) => {
      const now = Date.now();
      for (const match of String(chunk).matchAll(/Received control:key event .*timestamp: (\d+)/g)) keyDelays.push(now - Number(match[1]));
    });
    await waitFor(() => clients.every((c) => c.socket.connected), { timeoutMs: 60000, what: `${CLIENTS} clients connected` });

    // Load: keys at RATE per second, round-robin over the clients; wrk on /api/state; RSS.
    const rss = [];
    const sentByKey = Object.fromEntries(KEYS.map((k) => [k, 0]));
    let sent = 0;
    const startTime = Date.now();
    const end = startTime + SECONDS * 1000;
    const wrk = runWrk(`${server.url}/api/state`, SECONDS);
    const rssTimer = setInterval(() => {
      const value = rssKiB(pid);
      if (value !== null) rss.push({ t: (Date.now() - startTime) / 1000, kib: value });
    }, 1000);
    while (Date.now() < end) {
      const due = Math.floor(((Date.now() - startTime) / 1000) * RATE);
      while (sent < due) {
        const client = clients[sent % CLIENTS];
        const key = KEYS[sent % KEYS.length];
        client.socket.emit('control:key', { key, event_type: 'keydown', timestamp: Date.now() });
        sentByKey[key] += 1;
        sent += 1;
      }
      await sleep(5);
    }
    const sendSeconds = (Date.now() - startTime) / 1000;
    const wrkResult = await wrk;

    // Every key is answered or reported as debounced; wait (bounded) for the backlog.
    const debouncedCount = () => server.stdout.filter((l) => l.includes('was ignored (not in mapping or debounced)')).length;
    const answered = () => clients.reduce((n, c) => n + c.responses, 0);
    const errors = () => clients.reduce((n, c) => n + c.errors, 0);
    const drainStart = Date.now();
    try {
      await waitFor(() => answered() + debouncedCount() + errors() >= sent || clients.every((c) => c.disconnected), { timeoutMs: (120 + 10 * SECONDS) * 1000, intervalMs: 200, what: 'the key backlog' });
    } catch { /* reported below as lost */ }
    const drainSeconds = (Date.now() - drainStart) / 1000;
    clearInterval(rssTimer);

    const exited = server.child.exitCode !== null || server.child.signalCode !== null;
    if (exited) failures.push(`the server ended: ${server.child.exitCode ?? server.child.signalCode}`);
    const lost = sent - answered() - debouncedCount() - errors();
    if (lost > 0) failures.push(`${lost} key events neither answered nor reported as debounced`);
    if (errors() > 0) failures.push(`${errors()} robot:error replies`);

    // State updates per client over the steady part of the run (after the first second).
    const windowStart = startTime + 1000;
    const windowSeconds = (end - windowStart) / 1000;
    const perClient = clients.map((c) => c.states.filter((t) => t >= windowStart && t < end).length / windowSeconds);
    const silent = perClient.filter((r) => r === 0).length;
    if (silent > 0) failures.push(`${silent} clients received no state:update during the run`);
    const dropped = clients.filter((c) => c.disconnected).length;
    if (dropped > 0) failures.push(`${dropped} clients were disconnected`);

    // Memory: the slope over the second half of the run, and the growth from the first third to the last.
    const half = rss.filter((s) => s.t >= SECONDS / 2);
    const slopeKiBPerMin = slope(half.map((s) => s.t), half.map((s) => s.kib)) * 60;
    const third = Math.max(1, Math.floor(rss.length / 3));
    const firstThird = percentile(rss.slice(0, third).map((s) => s.kib), 50);
    const lastThird = percentile(rss.slice(-third).map((s) => s.kib), 50);
    const growth = firstThird ? (lastThird - firstThird) / firstThird : 0;
    if (rss.length >= 6 && growth > 0.5 && lastThird - firstThird > 50 * 1024) {
      failures.push(`RSS grew from ${firstThird} KiB to ${lastThird} KiB`);
    }

    const result = {
      clients: CLIENTS,
      key_rate_asked: RATE,
      seconds: SECONDS,
      keys_sent: sent,
      key_rate_sent: +(sent / sendSeconds).toFixed(1),
      control_responses: answered(),
      debounced_by_controller: debouncedCount(),
      robot_errors: errors(),
      lost,
      backlog_drain_s: +drainSeconds.toFixed(1),
      answered_per_s: +(answered() / (sendSeconds + drainSeconds)).toFixed(1),
      key_wait_ms: { p50: percentile(keyDelays, 50), p90: percentile(keyDelays, 90), p99: percentile(keyDelays, 99), max: percentile(keyDelays, 100) },
      state_updates_per_client_per_s: {
        min: +Math.min(...perClient).toFixed(2),
        median: +percentile(perClient, 50).toFixed(2),
        max: +Math.max(...perClient).toFixed(2),
        goal: STATE_GOAL_PER_S,
        clients_below_goal: perClient.filter((r) => r < STATE_GOAL_PER_S).length,
      },
      wrk_api_state: wrkResult,
      rss_kib: { first: rss[0]?.kib ?? null, last: rss.at(-1)?.kib ?? null, max: Math.max(...rss.map((s) => s.kib)), median_first_third: firstThird, median_last_third: lastThird, slope_second_half_kib_per_min: Math.round(slopeKiBPerMin) },
      disconnect_reasons: disconnectReasons,
      first_disconnect_after_s: firstDisconnect === null ? null : +((firstDisconnect - startTime) / 1000).toFixed(1),
      server_alive: !exited,
      failures,
    };
    console.log(JSON.stringify(result, null, 2));
    if (OUT) {
      mkdirSync(dirname(OUT), { recursive: true });
      writeFileSync(OUT, JSON.stringify(result, null, 2));
    }

    for (const c of clients) c.socket.close();
  } finally {
    await server.stop();
    await sim.stop();
  }
  if (failures.length > 0) {
    console.error(`load: FAILED\n  ${failures.join('\n  ')}`);
    process.exit(1);
  }
  console.log('load: passed');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
