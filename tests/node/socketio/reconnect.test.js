// A client reconnects by itself after the server stops in an orderly way and starts again.
import test from 'node:test';
import assert from 'node:assert';
import { io } from 'socket.io-client';
import { spawn } from 'node:child_process';
import { startHost, freePort, once } from './host.js';

for (const transports of [['websocket'], ['polling'], ['polling', 'websocket']]) {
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

test('a port already in use fails the run with the reason', async (t) => {
  const host = await startHost({});
  t.after(() => host.stop());
  const second = spawn(process.env.VELKOR_TEST_HOST_BIN, [], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: String(host.port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  second.stdout.on('data', (chunk) => { output += chunk; });
  second.stderr.on('data', (chunk) => { output += chunk; });
  const timer = setTimeout(() => second.kill('SIGKILL'), 10000);
  const [code] = await once(second, 'exit', 15000).then((c) => [c]);
  clearTimeout(timer);
  assert.strictEqual(code, 1);
  assert.match(output, /error while attempting to bind on address \('127\.0\.0\.1', \d+\): .*in use/i);
});
