// At the real heartbeat (ping every 25 s, 20 s time-out) a client stays connected well past
// pingInterval + pingTimeout: the client resets its timer only on server pings.
import test from 'node:test';
import assert from 'node:assert';
import { io } from 'socket.io-client';
import { startHost, once, sleep } from './host.js';

test('clients stay connected across the real ping interval', { timeout: 120000 }, async (t) => {
  const host = await startHost({});
  t.after(() => host.stop());
  const clients = [
    io(host.url, { transports: ['websocket'], reconnection: false, forceNew: true }),
    io(host.url, { transports: ['polling'], reconnection: false, forceNew: true }),
    io(host.url, { reconnection: false, forceNew: true }),
  ];
  t.after(() => clients.forEach((socket) => socket.disconnect()));
  const reasons = [];
  clients.forEach((socket) => socket.on('disconnect', (reason) => reasons.push(reason)));
  await Promise.all(clients.map((socket) => once(socket, 'server:hello')));
  await sleep(47000);
  assert.deepStrictEqual(reasons, []);
  for (const socket of clients) {
    assert.ok(socket.connected);
    await once(socket, 'state:update');
  }
});
