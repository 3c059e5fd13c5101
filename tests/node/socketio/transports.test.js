// The official socket.io-client against the real server: polling only, WebSocket only, and
// the default polling-then-upgrade, each through several heartbeat cycles.
import test from 'node:test';
import assert from 'node:assert';
import { io } from 'socket.io-client';
import { startHost, once, sleep } from './host.js';

// Short pings, so that a run sees several; a time-out long enough for a client on a busy
// machine to answer in time.
const PING_INTERVAL_MS = 400;
const PING_TIMEOUT_MS = 1500;

const transportCases = [
  { name: 'polling only', options: { transports: ['polling'] }, finalTransport: 'polling' },
  { name: 'websocket only', options: { transports: ['websocket'] }, finalTransport: 'websocket' },
  { name: 'polling then upgrade', options: {}, finalTransport: 'websocket' },
];

test('socket.io-client transports', async (t) => {
  const host = await startHost({
    VELKOR_PING_INTERVAL_MS: String(PING_INTERVAL_MS),
    VELKOR_PING_TIMEOUT_MS: String(PING_TIMEOUT_MS),
  });
  t.after(() => host.stop());

  for (const { name, options, finalTransport } of transportCases) {
    await t.test(name, async () => {
      const socket = io(host.url, { ...options, reconnection: false, forceNew: true });
      const received = [];
      socket.onAny((event, data) => received.push({ event, data, at: Date.now() }));
      let disconnectReason = null;
      socket.on('disconnect', (reason) => { disconnectReason = reason; });
      try {
        const hello = await once(socket, 'server:hello');
        assert.deepStrictEqual(hello, { message: 'Velkor Tandrel connected' });
        assert.strictEqual(received[0].event, 'server:hello', 'hello comes before any broadcast');
        assert.ok(socket.id && socket.id !== socket.io.engine.id, 'Socket.IO id differs from the Engine.IO id');

        // Several ping intervals, and longer than one interval plus its time-out: a session
        // whose pongs went unheeded would be closed by then.
        const windowStart = Date.now();
        await sleep(PING_INTERVAL_MS * 6);
        const windowMs = Date.now() - windowStart;
        assert.strictEqual(disconnectReason, null);
        assert.ok(socket.connected);
        assert.strictEqual(socket.io.engine.transport.name, finalTransport);

        const states = received.filter((r) => r.event === 'state:update' && r.at >= windowStart);
        assert.deepStrictEqual(states[0].data, { status: 'Disconnected', connection: null });
        const perSecond = states.length / (windowMs / 1000);
        assert.ok(perSecond > 8 && perSecond < 25, `state:update about 20 per second, got ${perSecond.toFixed(1)}`);

        const response = once(socket, 'control:response');
        socket.emit('control:key', { key: 'i', event_type: 'keydown', timestamp: 0 });
        assert.deepStrictEqual(await response, { action: 'error', message: 'Robot not connected' });
      } finally {
        socket.disconnect();
      }
    });
  }

  await t.test('an event reaches only its sender, a broadcast reaches all', async () => {
    const first = io(host.url, { transports: ['websocket'], reconnection: false, forceNew: true });
    const second = io(host.url, { transports: ['polling'], reconnection: false, forceNew: true });
    try {
      await Promise.all([once(first, 'server:hello'), once(second, 'server:hello')]);
      let secondGotEcho = false;
      second.on('test:echo', () => { secondGotEcho = true; });
      const echo = once(first, 'test:echo');
      first.emit('test:echo', { text: 'ünïcødé ✓', list: [1, 2.5, null] });
      assert.deepStrictEqual(await echo, { text: 'ünïcødé ✓', list: [1, 2.5, null] });
      await Promise.all([once(first, 'state:update'), once(second, 'state:update')]);
      assert.strictEqual(secondGotEcho, false);
    } finally {
      first.disconnect();
      second.disconnect();
    }
  });

  await t.test('WebSocket frames of every length form arrive whole and in order', async () => {
    // Frame lengths in bytes at the edges of the 7-bit, 16-bit and 64-bit length forms.
    const frameLengths = [60, 125, 126, 127, 65535, 65536, 300000];
    const envelope = (index) => Buffer.byteLength(`42["test:echo",${JSON.stringify({ index, text: 'é' })}]`);
    const socket = io(host.url, { transports: ['websocket'], reconnection: false, forceNew: true });
    try {
      await once(socket, 'server:hello');
      const echoes = [];
      socket.on('test:echo', (data) => echoes.push(data));
      const sent = frameLengths.map((length, index) => ({ index, text: 'é' + 'x'.repeat(length - envelope(index)) }));
      for (const payload of sent) socket.emit('test:echo', payload);
      for (let waited = 0; echoes.length < sent.length && waited < 5000; waited += 20) await sleep(20);
      assert.deepStrictEqual(echoes, sent);
      assert.ok(socket.connected);
    } finally {
      socket.disconnect();
    }
  });

  await t.test('server-side disconnect ends the client connection', async () => {
    const socket = io(host.url, { transports: ['websocket'], reconnection: false, forceNew: true });
    try {
      await once(socket, 'server:hello');
      const reason = once(socket, 'disconnect');
      socket.emit('test:disconnect-me', {});
      assert.strictEqual(await reason, 'io server disconnect');
    } finally {
      socket.disconnect();
    }
  });

  await t.test('another namespace is refused with a connect error', async () => {
    const socket = io(`${host.url}/admin`, { transports: ['websocket'], reconnection: false, forceNew: true });
    try {
      const error = await once(socket, 'connect_error');
      assert.match(error.message, /Invalid namespace/);
    } finally {
      socket.disconnect();
    }
  });
});
