// A live-channel client for the tests: the official Socket.IO client on WebSocket, keeping
// every event it receives (with its arrival time) for the test to look through.
import { io } from 'socket.io-client';

export async function eventClient(server) {
  const socket = io(server.url, { transports: ['websocket'], reconnection: false });
  const events = [];
  socket.onAny((name, payload) => events.push({ name, payload, at: Date.now() }));
  await new Promise((resolve, reject) => {
    socket.once('server:hello', resolve);
    socket.once('connect_error', reject);
  });
  return {
    socket,
    events,
    named: (name) => events.filter((e) => e.name === name).map((e) => e.payload),
    latestState: () => events.filter((e) => e.name === 'state:update').at(-1)?.payload,
    close: () => socket.close(),
  };
}
