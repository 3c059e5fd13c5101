// Another site or machine never drives the arm: with the real binary connected to the virtual
// servo bus and keyboard control running, requests and Socket.IO sessions that carry a foreign
// Origin or a rebinding Host are refused before any handler runs, and the simulator's record
// shows not one write on the bus. (The rules themselves, against the test host, are covered
// in ../socketio/security.test.js and ../host/host.test.js.)
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import WebSocket from 'ws';
import { io } from 'socket.io-client';
import { startServer, api, sleep, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const WRITE = 3;
const SYNC_WRITE = 0x83;

// A raw request, so that any Host header can be sent.
function request(server, { method = 'GET', path, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ hostname: '127.0.0.1', port: server.port, method, path, headers, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.setTimeout(15000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function writesOnTheBus(sim) {
  const frames = await sim.frames();
  return frames.filter((f) => f.dir === 'in' && f.valid && (f.instr === WRITE || f.instr === SYNC_WRITE));
}

function once(emitter, event, ms = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
    emitter.once(event, (value) => { clearTimeout(timer); resolve(value); });
  });
}

test('with the arm connected, foreign pages and rebinding hosts move nothing', { timeout: 180000 }, async (t) => {
  const sim = await startSim();
  const server = await startServer();
  t.after(async () => {
    await server.stop();
    await sim.stop();
  });
  const own = server.url;
  const json = { 'Content-Type': 'application/json' };
  const connected = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(connected.json?.ok, true, connected.text);
  assert.equal((await api(server, 'POST', '/api/control/start')).status, 200);
  // A move from the own page is carried out: the check below would see its write.
  assert.equal((await api(server, 'POST', '/api/joint/move', { joint_index: 0, delta_deg: -2 }, { Origin: own })).status, 200);
  // The goal write is a SYNC WRITE without an answer: wait until the simulator has read it.
  await waitFor(async () => (await writesOnTheBus(sim)).some((f) => f.bytes.startsWith('FF FF FE') && f.bytes.split(' ')[5] === '2A'),
    { what: 'the goal write of the own move' });
  await sleep(300);
  await sim.clearRecord();

  await t.test('foreign Origin and rebinding Host on every request that moves, connects or quits', async () => {
    const requests = [
      ['POST', '/api/joint/move', '{"joint_index": 0, "delta_deg": -10}'],
      ['POST', '/api/joint/set', '{"joint_index": 1, "target_deg": 90}'],
      ['POST', '/api/connect', JSON.stringify({ port: sim.port })],
      ['POST', '/api/disconnect', undefined],
      ['POST', '/api/control/start', undefined],
      ['POST', '/api/calibration/home', undefined],
      ['POST', '/api/calibration/zero', undefined],
      ['POST', '/api/calibration/wizard/step', undefined],
      ['POST', '/api/setup/start', '{"robot_type": "follower"}'],
      ['POST', '/api/quit', undefined],
    ];
    const port = server.port;
    const senders = [
      { Origin: 'http://evil.example' },
      { Origin: 'null' },
      { Origin: `http://127.0.0.1:${port}.evil.example` },
      { Origin: `http://127.0.0.1:${port}@evil.example` },
      { Origin: `https://127.0.0.1:${port}` },
      { Origin: `http://127.0.0.1:${port + 1}` },
      { Host: `evil.example:${port}` },
      { Host: `127.0.0.1.nip.example:${port}` },
      { Host: `evil.example:${port}`, Origin: `http://evil.example:${port}` },
    ];
    for (const [method, path, body] of requests) {
      for (const sender of senders) {
        const headers = body === undefined ? { ...sender } : { ...json, ...sender };
        // A page on another site may send a "simple" request that needs no preflight.
        const plainHeaders = { ...sender, 'Content-Type': 'text/plain' };
        for (const h of [headers, plainHeaders]) {
          const answer = await request(server, { method, path, headers: h, body });
          assert.equal(answer.status, 403, `${method} ${path} with ${JSON.stringify(h)}: ${answer.status} ${answer.body}`);
        }
      }
    }
    await sleep(1000);  // a quit that got through would end the process 0.5 s later
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
    const state = await api(server, 'GET', '/api/state');
    assert.equal(state.json.connected, true, 'the arm is still connected');
    assert.equal(state.json.control.running, true, 'keyboard control is as it was');
    assert.deepEqual(await writesOnTheBus(sim), []);
  });

  await t.test('foreign-origin Socket.IO sessions send no key to the arm', async () => {
    for (const transports of [['websocket'], ['polling']]) {
      const socket = io(own, { transports, extraHeaders: { Origin: 'http://evil.example' }, reconnection: false, forceNew: true });
      let moved = false;
      socket.on('control:response', () => { moved = true; });
      socket.on('connect', () => {
        for (const key of ['i', 'k', 'j', 'l', 'm', ' ']) socket.emit('control:key', { key });
        socket.emit('control:slider', { joint_index: 0, target_position: 10 });
      });
      await once(socket, 'connect_error');
      socket.close();
      assert.equal(moved, false, `${transports} session answered a key`);
    }

    // A session opened by the own page cannot be taken over by a foreign page's upgrade.
    const ownSocket = io(own, { transports: ['polling'], upgrade: false, extraHeaders: { Origin: own }, reconnection: false, forceNew: true });
    await once(ownSocket, 'server:hello');
    const sid = ownSocket.io.engine.id;
    const upgrade = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?EIO=4&transport=websocket&sid=${sid}`, { origin: 'http://evil.example' });
    const outcome = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve('no answer'), 10000);
      upgrade.on('unexpected-response', (req, res) => { clearTimeout(timer); resolve(res.statusCode); req.destroy(); });
      upgrade.on('open', () => {
        // Try the upgrade and a key, as a client would.
        upgrade.send('2probe');
        upgrade.send('5');
        upgrade.send('42["control:key",{"key":"i"}]');
        setTimeout(() => { clearTimeout(timer); resolve('opened'); }, 1000);
      });
      upgrade.on('error', () => {});
    });
    upgrade.terminate();
    ownSocket.close();
    assert.equal(outcome, 403, 'foreign upgrade of an own session');

    await sleep(500);
    const writes = await writesOnTheBus(sim);
    assert.deepEqual(writes, [], `writes on the bus; server said:\n${server.stdout.filter((l) => /control:key|Slider|Client connected|moved|Moving/.test(l)).slice(-20).join('\n')}`);
  });

  await t.test('oversized and mistyped bodies on the move endpoints are refused before the handler', async () => {
    const big = JSON.stringify({ joint_index: 0, delta_deg: -1, pad: 'x'.repeat(2 * 1024 * 1024) });
    const cases = [
      { headers: json, body: big, status: 413 },
      { headers: { 'Content-Type': 'text/plain' }, body: '{"joint_index": 0, "delta_deg": -1}', status: 415 },
      { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'joint_index=0&delta_deg=-1', status: 415 },
      { headers: { 'Content-Type': 'multipart/form-data; boundary=x' }, body: '--x\r\n\r\n--x--', status: 415 },
      { headers: json, body: '{"joint_index": 0.5, "delta_deg": -1}', status: 422 },
      { headers: json, body: '{"joint_index": "zero", "delta_deg": -1}', status: 422 },
      { headers: json, body: '[0, -1]', status: 422 },
      { headers: json, body: '{"joint_index": 0, "delta_deg": -1', status: 422 },
    ];
    for (const path of ['/api/joint/move', '/api/joint/set']) {
      for (const { headers, body, status } of cases) {
        const text = path === '/api/joint/set' ? body.replace('delta_deg', 'target_deg') : body;
        // fetch reads the answer even when the server refuses before the whole body is sent.
        const answer = await api(server, 'POST', path, text, { ...headers, Origin: own });
        assert.equal(answer.status, status, `${path} ${headers['Content-Type']} ${text.slice(0, 50)}: ${answer.text.slice(0, 200)}`);
      }
    }
    assert.deepEqual(await writesOnTheBus(sim), []);
    assert.equal((await api(server, 'GET', '/api/health')).status, 200);
  });
});
