// Bad input gets a protocol error or a closed session and nothing else: malformed packets,
// binary frames, oversized messages, overlapping polls, and a client that never reads. The
// server keeps serving everyone else throughout.
import test from 'node:test';
import assert from 'node:assert';
import http from 'node:http';
import net from 'node:net';
import WebSocket from 'ws';
import { io } from 'socket.io-client';
import { startHost, once, sleep } from './host.js';
import { clientTextFrame, upgradeRequest } from '../lib/websocket_wire.js';

function get(url, target, { method = 'GET', body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${url}${target}`, { method, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.setTimeout(30000, () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

async function pollingSession(url) {
  const open = await get(url, '/socket.io/?EIO=4&transport=polling');
  return JSON.parse(open.body.slice(1)).sid;
}

async function openWebSocket(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
  const open = await once(ws, 'message');
  assert.match(open.toString(), /^0/);
  ws.send('40');
  assert.match((await once(ws, 'message')).toString(), /^40\{"sid"/);
  return ws;
}

test('bad input and slow clients', async (t) => {
  const host = await startHost({ VELKOR_PING_INTERVAL_MS: '1000', VELKOR_PING_TIMEOUT_MS: '1000' });
  t.after(() => host.stop());
  const healthy = async () => assert.strictEqual((await get(host.url, '/api/health')).status, 200);

  await t.test('malformed WebSocket input closes that session only', async () => {
    const inputs = [
      (ws) => ws.send('zzz'),
      (ws) => ws.send('42[not json'),
      (ws) => ws.send('42{"not":"an event"}'),
      (ws) => ws.send('451-["x",{"_placeholder":true,"num":0}]'),
      (ws) => ws.send(Buffer.from([1, 2, 3]), { binary: true }),
      (ws) => ws.send('42["test:echo","' + 'x'.repeat(1100000) + '"]'),
      (ws) => ws.send('0'),
    ];
    for (const [index, send] of inputs.entries()) {
      const ws = await openWebSocket(host.port);
      const closed = once(ws, 'close', 5000);
      send(ws);
      await closed.catch(() => assert.fail(`input ${index} did not close the session`));
    }
    await healthy();
  });

  await t.test('malformed polling input ends the session', async () => {
    // Broken framing is answered 400; a well-framed packet with bad content closes the session.
    const cases = [
      { body: '', status: 400 }, { body: 'zzz', status: 400 }, { body: '40\x1e', status: 400 },
      { body: '4\x1e\x1e4', status: 400 }, { body: 'b4AQID', status: 400 },
      { body: '42["x"', status: 200 }, { body: '0', status: 200 },
    ];
    for (const { body, status } of cases) {
      const sid = await pollingSession(host.url);
      const post = await get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body: `40\x1e${body}` });
      assert.strictEqual(post.status, status, JSON.stringify(body));
      const after = await get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`);
      assert.strictEqual(after.status, 400, `session survived ${JSON.stringify(body)}`);
    }
    await healthy();
  });

  await t.test('an oversized polling body is refused', async () => {
    const sid = await pollingSession(host.url);
    const post = await get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`, { method: 'POST', body: '4' + 'x'.repeat(1000001) });
    assert.strictEqual(post.status, 413);
  });

  await t.test('a second concurrent long poll is a protocol error', async () => {
    const sid = await pollingSession(host.url);
    const first = get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`);
    await sleep(100);
    const second = await get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`);
    assert.strictEqual(second.status, 400);
    assert.strictEqual((await first).body, '1', 'the waiting poll ends with a close packet');
  });

  await t.test('a session that stops answering pings is closed', async () => {
    const sid = await pollingSession(host.url);
    const ws = await openWebSocket(host.port);  // reads, but never answers "2" with "3"
    const wsClosed = once(ws, 'close', 10000);
    await sleep(1000 + 1000 + 800);  // ping interval + ping time-out + margin
    const after = await get(host.url, `/socket.io/?EIO=4&transport=polling&sid=${sid}`);
    assert.strictEqual(after.status, 400);
    assert.deepStrictEqual(JSON.parse(after.body), { code: 1, message: 'Session ID unknown' });
    await wsClosed;
  });

  await t.test('a client that never reads is dropped without slowing the others', async () => {
    const watcher = io(host.url, { transports: ['websocket'], reconnection: false, forceNew: true });
    t.after(() => watcher.disconnect());
    await once(watcher, 'server:hello');
    const arrivals = [];
    watcher.on('state:update', () => arrivals.push(Date.now()));

    const stalled = net.connect(host.port, '127.0.0.1');
    await once(stalled, 'connect');
    const stalledClosed = new Promise((resolve) => stalled.on('close', resolve));
    stalled.write(upgradeRequest(`127.0.0.1:${host.port}`));
    // Read the upgrade answer and a first echo, so the session is known to work ...
    let seen = '';
    stalled.on('data', (chunk) => { seen += chunk.toString('latin1'); });
    const waitFor = async (pattern) => {
      for (let i = 0; i < 100 && !pattern.test(seen); i += 1) await sleep(50);
      assert.match(seen, pattern);
    };
    await waitFor(/101 Switching Protocols[\s\S]*0\{"sid"/);
    stalled.write(clientTextFrame('40'));
    stalled.write(clientTextFrame('42["test:echo",{"first":true}]'));
    await waitFor(/42\["test:echo",\{"first":true\}\]/);
    // ... then never read again: the server's writes to it stop completing.
    stalled.removeAllListeners('data');
    stalled.pause();
    stalled.on('error', () => {});
    const echo = clientTextFrame(`42["test:echo",{"pad":"${'x'.repeat(200000)}"}]`);
    // Pongs sent blind keep the heartbeat satisfied: only the backlog bound can end it.
    const pongs = setInterval(() => stalled.write(clientTextFrame('3')), 250);
    const floodStart = Date.now();
    for (let i = 0; i < 100; i += 1) stalled.write(echo);
    await sleep(3000);
    clearInterval(pongs);

    await healthy();
    const during = arrivals.filter((at) => at >= floodStart);
    assert.ok(during.length > 0, 'the watcher still receives state updates');
    const gaps = during.slice(1).map((at, i) => at - during[i]);
    assert.ok(Math.max(0, ...gaps) < 3000, `longest gap ${Math.max(0, ...gaps)} ms`);
    assert.ok(watcher.connected);

    // The stalled client's connection has been ended by the server.
    stalled.resume();
    const timeout = sleep(15000).then(() => 'still open');
    assert.notStrictEqual(await Promise.race([stalledClosed, timeout]), 'still open');
  });
});

test('HTTP connections are bounded in time, per request', async (t) => {
  const host = await startHost({ VELKOR_HTTP_TIMEOUT_S: '1' });
  t.after(() => host.stop());
  const connect = async () => {
    const socket = net.connect(host.port, '127.0.0.1');
    await once(socket, 'connect');
    socket.setEncoding('utf8');
    let received = '';
    socket.on('data', (chunk) => { received += chunk; });
    socket.on('error', () => {});
    const closed = new Promise((resolve) => socket.once('close', () => resolve(Date.now())));
    return { socket, closed, received: () => received };
  };
  const closedWithin = async (connection, ms) => {
    const outcome = await Promise.race([connection.closed, sleep(ms).then(() => 'still open')]);
    assert.notStrictEqual(outcome, 'still open', `not closed within ${ms} ms`);
  };

  await t.test('a request that never ends and an idle keep-alive connection are closed', async () => {
    const slow = await connect();
    slow.socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n');  // the blank line never comes
    const idle = await connect();
    idle.socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await closedWithin(slow, 4000);
    await closedWithin(idle, 4000);
    assert.strictEqual(slow.received(), '');
    assert.match(idle.received(), /^HTTP\/1\.1 200 OK\r\n/);
    assert.strictEqual((await get(host.url, '/api/health')).status, 200);
  });

  await t.test('a busy connection outlives the limit: each request gets its own', async () => {
    const busy = await connect();
    for (let i = 0; i < 6; i += 1) {
      busy.socket.write('GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
      await sleep(500);
    }
    assert.strictEqual(busy.received().match(/HTTP\/1\.1 200 OK/g)?.length, 6);
    assert.notStrictEqual(busy.socket.readyState, 'closed');
    busy.socket.destroy();
  });
});
