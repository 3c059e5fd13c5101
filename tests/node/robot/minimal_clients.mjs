// Minimal clients for the benchmarks: each request or event leaves in one write the moment
// it is asked for, so a timing holds the server's time and as little of a client library's as
// possible. Loopback only; no error recovery; one request at a time.
import net from 'node:net';
import { clientTextFrame, upgradeRequest } from '../lib/websocket_wire.js';

// HTTP/1.1 on one kept-alive connection.
export function rawHttpClient(url) {
  const { hostname, port } = new URL(url);
  const socket = net.connect({ host: hostname, port: Number(port), noDelay: true });
  let received = '';
  let pending = null;
  socket.setEncoding('latin1');
  socket.on('data', (chunk) => {
    received += chunk;
    const end = received.indexOf('\r\n\r\n');
    if (end < 0 || !pending) return;
    const length = Number(/content-length: *(\d+)/i.exec(received.slice(0, end))?.[1] ?? 0);
    if (received.length < end + 4 + length) return;
    const status = Number(received.slice(9, 12));
    const body = received.slice(end + 4, end + 4 + length);
    received = received.slice(end + 4 + length);
    const { resolve } = pending;
    pending = null;
    resolve({ status, body });
  });
  socket.on('error', (error) => pending?.reject(error));
  return {
    ready: new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject)),
    post(path, json) {
      const body = JSON.stringify(json);
      return new Promise((resolve, reject) => {
        pending = { resolve, reject };
        socket.write(`POST ${path} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nContent-Type: application/json\r\n` +
                     `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
      });
    },
    close: () => socket.end(),
  };
}

// Socket.IO with Engine.IO straight on WebSocket, each event in one masked frame.
// `onEvent(name, data)` gets the server's events.
export function rawSocketIoClient(url, onEvent) {
  const { hostname, port } = new URL(url);
  const socket = net.connect({ host: hostname, port: Number(port), noDelay: true });
  const sendText = (text) => socket.write(clientTextFrame(text));
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  let connected;
  let refused;
  const ready = new Promise((resolve, reject) => {
    connected = resolve;
    refused = reject;
    socket.once('error', reject);
  });
  const onText = (text) => {
    if (text.startsWith('0')) sendText('40');
    else if (text.startsWith('40')) connected();
    else if (text === '2') sendText('3');
    else if (text.startsWith('42')) onEvent(...JSON.parse(text.slice(2)));
  };
  socket.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString();
      if (!head.startsWith('HTTP/1.1 101')) {
        refused(new Error(`WebSocket upgrade refused: ${head.split('\r\n')[0]}`));
        socket.destroy();
        return;
      }
      upgraded = true;
      buffer = buffer.subarray(end + 4);
    }
    for (;;) {  // unmasked frames from the server, 7- or 16-bit lengths; only text is read
      if (buffer.length < 2) return;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buffer.length < 4) return;
        length = buffer.readUInt16BE(2);
        offset = 4;
      }
      if (buffer.length < offset + length) return;
      if ((buffer[0] & 0x0f) === 1) onText(buffer.subarray(offset, offset + length).toString());
      buffer = buffer.subarray(offset + length);
    }
  });
  socket.write(upgradeRequest(`${hostname}:${port}`));
  return { ready, emit: (name, data) => sendText(`42${JSON.stringify([name, data])}`), close: () => socket.end() };
}
