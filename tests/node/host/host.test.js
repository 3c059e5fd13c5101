// The program as a user starts it: the run tree, the page, the API's liveness, the
// security baseline, and how it stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { io } from 'socket.io-client';
import { api, freePort, startServer, waitFor } from '../lib/server.js';

test('serves the page, static files and the liveness answer; creates the data tree', async () => {
  const server = await startServer();
  try {
    const page = await fetch(server.url + '/');
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /text\/html/);
    assert.match(await page.text(), /Velkor Tandrel/);

    const health = await api(server, 'GET', '/api/health');
    assert.equal(health.status, 200);
    assert.deepEqual(health.json, { ok: true, service: 'velkor-tandrel' });

    assert.ok(existsSync(join(server.runTree, 'data', 'calibration')));
    assert.ok(existsSync(join(server.runTree, 'data', 'records')));
    assert.ok(!existsSync(join(server.runTree, 'logs')), 'console mode makes no logs directory');
  } finally {
    await server.stop();
  }
});

test('refuses foreign origins, rebinding hosts and paths outside static/ before any handler', async () => {
  const server = await startServer();
  try {
    const foreign = await api(server, 'POST', '/api/quit', undefined, { Origin: 'http://evil.example' });
    assert.equal(foreign.status, 403);
    const own = await api(server, 'GET', '/api/health', undefined, { Origin: server.url });
    assert.equal(own.status, 200);

    for (const path of ['/static/../velkor-tandrel', '/static/%2e%2e/velkor-tandrel', '/static/%252e%252e/velkor-tandrel',
                        '/static/..%2fvelkor-tandrel', '/static//etc/passwd']) {
      const response = await fetch(server.url + path);
      assert.ok([400, 403, 404].includes(response.status), `${path} gave ${response.status}`);
      assert.doesNotMatch(await response.text(), /ELF|root:/);
    }
    const big = await api(server, 'POST', '/api/connect', JSON.stringify({ port: 'x'.repeat(2 * 1024 * 1024) }));
    assert.equal(big.status, 413);

    // The server is still alive after all of it: the quit request above never ran.
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
  } finally {
    await server.stop();
  }
});

test('POST /api/quit answers, then the process ends with status 0', async () => {
  const server = await startServer({ keepRunTree: false });
  const answer = await api(server, 'POST', '/api/quit');
  assert.deepEqual(answer.json, { ok: true, message: '앱을 종료합니다.' });
  const { code } = await server.exited;
  assert.equal(code, 0);
  await server.stop();
});

test('SIGINT, SIGTERM and SIGHUP (a closed terminal) stop in order with status 0', async () => {
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    const server = await startServer();
    await server.waitForLine('State update loop started');
    const { code } = await server.stop(signal);
    assert.equal(code, 0, `${signal}: ${server.stderr.join('\n')}`);
    assert.ok(server.stdout.includes('Server shutdown complete'), `${signal}: ${server.output()}`);
  }
});

test('a console reader that goes away costs only the console: the server serves and stops in order', async () => {
  const server = await startServer();
  await server.waitForLine('State update loop started');
  server.child.stdout.destroy();  // as when the `tee` or terminal reading the console ends
  for (let i = 0; i < 3; i += 1) {
    // each connect attempt prints console lines into the closed pipe
    const answer = await api(server, 'POST', '/api/connect', { port: '/dev/velkor-no-such-port' });
    assert.equal(answer.json.ok, false, answer.text);
  }
  assert.equal((await api(server, 'GET', '/api/health')).status, 200);
  const { code, signal } = await server.stop('SIGINT');
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, server.stderr.join('\n'));
});

test('a bad integer setting stops start-up with a clear message', async () => {
  const server = await startServer({ env: { ROBOT_BAUDRATE: 'fast' }, waitReady: false });
  const { code } = await server.exited;
  assert.notEqual(code, 0);
  assert.match(server.stderr.join('\n'), /ROBOT_BAUDRATE.*fast/);
  await server.stop();
});

test('PORT from the .env file in the working directory selects the listening port', async () => {
  const port = await freePort();
  const server = await startServer({ env: { PORT: undefined }, files: { '.env': `PORT=${port}\n` }, port });
  try {
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
    assert.ok(server.stdout.some((line) => line.includes(`주소: http://127.0.0.1:${port}`)));
  } finally {
    await server.stop();
  }
});

test('VELKOR_NO_BROWSER from the .env file keeps the browser closed, as from the environment', async () => {
  // A stand-in for the desktop's opener records whether it was started.
  const bin = mkdtempSync(join(tmpdir(), 'velkor-opener-'));
  const opened = join(bin, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" > '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  for (const [dotenv, opens] of [['VELKOR_NO_BROWSER=1\n', false], ['VELKOR_NO_BROWSER=0\n', true]]) {
    const server = await startServer({
      env: { VELKOR_NO_BROWSER: undefined, PATH: `${bin}:${process.env.PATH}` },
      files: { '.env': dotenv },
    });
    try {
      if (opens) await waitFor(() => existsSync(opened), { timeoutMs: 10000, what: 'the opener started' });
      else await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.equal(existsSync(opened), opens, dotenv);
      assert.equal(server.stdout.some((line) => line.includes('브라우저를 열고 있습니다')), opens, dotenv);
    } finally {
      await server.stop();
    }
  }
});

test('without an arm: Socket.IO clients get the hello and the disconnected state about 20 times a second', async () => {
  const server = await startServer({ env: { ROBOT_PORT: undefined } });
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  try {
    const hello = await new Promise((resolve) => socket.once('server:hello', resolve));
    assert.deepEqual(hello, { message: 'Velkor Tandrel connected' });
    const states = [];
    socket.on('state:update', (state) => states.push(state));
    await new Promise((resolve) => setTimeout(resolve, 2000));
    assert.ok(states.length >= 20, `only ${states.length} updates in 2 s`);
    assert.deepEqual(states.at(-1), { status: 'Disconnected', connection: null });

    const reply = await new Promise((resolve) => {
      socket.once('control:response', resolve);
      socket.emit('control:key', { key: 'i' });
    });
    assert.deepEqual(reply, { action: 'error', message: 'Robot not connected' });
    await server.waitForLine(/^\[Server\] Client connected: /);
  } finally {
    socket.close();
    await server.stop();
  }
});
