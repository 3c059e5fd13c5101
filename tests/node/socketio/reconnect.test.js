// A client reconnects by itself after the server stops in an orderly way and starts again.
import test from 'node:test';
import assert from 'node:assert';
import { io } from 'socket.io-client';
import { startHost, freePort, once } from './host.js';

for (const transports of [['websocket'], ['polling', 'websocket']]) {
  test(`client reconnects after a server restart (${transports.join(' then ')})`, async (t) => {
    const port = await freePort();
    let host = await startHost({}, { port });
    t.after(() => host.stop());
    const socket = io(host.url, { transports, reconnectionDelay: 100, reconnectionDelayMax: 500, forceNew: true });
    t.after(() => socket.disconnect());
    await once(socket, 'server:hello');

    const disconnected = once(socket, 'disconnect');
    const result = await host.stop('SIGTERM');
    assert.strictEqual(result.code, 0, 'orderly stop exits 0');
    assert.match(host.output(), /Server shutdown complete/);
    await disconnected;

    host = await startHost({}, { port });
    const hello = await once(socket, 'server:hello', 15000);
    assert.deepStrictEqual(hello, { message: 'Velkor Tandrel connected' });
    assert.ok(socket.connected);
  });
}
