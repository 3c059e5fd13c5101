// Cameras through the real program with virtual cameras: the device list, adding,
// changing and removing cameras (kept in cameras.json across a restart), the refusals,
// the snapshot, the live stream that gives a slow viewer fewer frames instead of a queue,
// and "cameras:update" on the live channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { eventClient } from '../lib/channel.js';
import { documentedApi } from '../lib/documented.js';
import { openStream } from '../lib/multipart.js';

const FRONT = { key: 'front', device: 'virtual', format: 'MJPEG', width: 640, height: 480, fps: 30 };
// Reads a stream with a 4 KiB receive buffer, one picture every 200 ms for four seconds,
// and prints the frame numbers it got.
const SLOW_VIEWER = `
import json, socket, sys, time, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect((url.hostname, url.port))
s.sendall(f"GET {url.path} HTTP/1.1\\r\\nHost: {url.netloc}\\r\\n\\r\\n".encode())
f = s.makefile("rb")
while f.readline() not in (b"\\r\\n", b""):
    pass
numbers, end = [], time.time() + 4
while time.time() < end:
    headers = {}
    line = f.readline()
    while line in (b"\\r\\n",):
        line = f.readline()
    while True:
        line = f.readline()
        if line in (b"\\r\\n", b""):
            break
        name, _, value = line.decode().partition(":")
        headers[name.strip().lower()] = value.strip()
    f.read(int(headers["content-length"]))
    f.readline()
    numbers.append(int(headers["x-frame-number"]))
    time.sleep(0.2)
print(json.dumps({"numbers": numbers}))
`;
const isJpeg = (bytes) => bytes[0] === 0xff && bytes[1] === 0xd8 && bytes.at(-2) === 0xff && bytes.at(-1) === 0xd9;

async function cameraStatus(server, key) {
  const { json } = await api(server, 'GET', '/api/cameras');
  return json.cameras.find((camera) => camera.key === key)?.status;
}

test('a virtual camera is added, streams, is kept in cameras.json and starts again with the program', { timeout: 120000 }, async (t) => {
  const server = await startServer({ keepRunTree: true });
  t.after(() => server.stop());

  const listed = await api(server, 'GET', '/api/cameras');
  assert.equal(listed.status, 200);
  assert.deepEqual(listed.json.cameras, []);
  const virtual = listed.json.devices.find((device) => device.id === 'virtual');
  assert.equal(virtual.id_kind, 'virtual');
  assert.ok(virtual.formats.some((f) => f.format === 'MJPEG' && f.sizes.some((s) => s.width === 640 && s.fps.includes(30))));

  const added = await api(server, 'POST', '/api/cameras', FRONT);
  assert.equal(added.status, 200, added.text);
  assert.equal(added.json.camera.key, 'front');
  const status = await waitFor(async () => {
    const s = await cameraStatus(server, 'front');
    return s?.state === 'streaming' && s.fps >= 10 && s;
  }, { what: 'the camera streaming' });
  assert.equal(status.timestamp_source, 'driver');
  assert.equal(status.dropped, 0);

  const snapshot = await fetch(`${server.url}/api/cameras/front/snapshot`);
  assert.equal(snapshot.headers.get('content-type'), 'image/jpeg');
  assert.ok(isJpeg(new Uint8Array(await snapshot.arrayBuffer())));
  const captured = Number(snapshot.headers.get('x-capture-time-us'));
  assert.ok(Math.abs(captured / 1000 - Date.now()) < 5000, 'the capture time is on the real-time clock');

  const saved = JSON.parse(readFileSync(join(server.runTree, 'data', 'cameras.json'), 'utf8'));
  assert.deepEqual(saved.cameras, [FRONT]);

  await server.stop();
  const again = await startServer({ runTree: server.runTree });
  t.after(() => again.stop());
  await waitFor(async () => (await cameraStatus(again, 'front'))?.state === 'streaming', { what: 'the kept camera streaming' });
});

test('the live stream sends whole JPEGs, newest first, and a slow viewer skips frames instead of queueing them', { timeout: 120000 }, async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  assert.equal((await api(server, 'POST', '/api/cameras', FRONT)).status, 200);
  await waitFor(async () => (await cameraStatus(server, 'front'))?.state === 'streaming');

  const stream = await openStream(`${server.url}/api/cameras/front/stream`);
  t.after(() => stream.close());
  assert.equal(stream.status, 200);
  assert.match(stream.headers['content-type'], /^multipart\/x-mixed-replace; boundary=/);
  const numbers = [];
  for (let i = 0; i < 10; i += 1) {
    const part = await stream.next();
    assert.equal(part.headers['content-type'], 'image/jpeg');
    assert.ok(isJpeg(part.body));
    numbers.push(Number(part.headers['x-frame-number']));
  }
  assert.ok(numbers.every((n, i) => i === 0 || n > numbers[i - 1]), `frame numbers rise: ${numbers}`);
  assert.equal((await cameraStatus(server, 'front')).viewers, 1);

  // A viewer with a small receive window that takes five pictures a second from a camera
  // of thirty: what it reads stays near the newest frame instead of falling further behind.
  const slow = JSON.parse(execFileSync('python3', ['-c', SLOW_VIEWER, `${server.url}/api/cameras/front/stream`], { encoding: 'utf8' }));
  const published = (await cameraStatus(server, 'front')).frames;
  const last = slow.numbers.at(-1);
  assert.ok(slow.numbers.length >= 15, `the slow viewer read ${slow.numbers.length} pictures`);
  assert.ok(published - last < 45, `the slow viewer's last picture ${last} is within 1.5 s of the camera's ${published}: ${slow.numbers}`);
  assert.ok(last - slow.numbers[0] > 2 * slow.numbers.length, `it skipped frames: ${slow.numbers}`);

  stream.close();
  await waitFor(async () => (await cameraStatus(server, 'front')).viewers === 0, { what: 'the viewer gone' });
});

test('refusals: a bad key, a mode the device does not offer, a device in use, an unknown camera', { timeout: 60000 }, async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const call = await documentedApi(server);
  assert.equal((await call('POST', '/api/cameras', FRONT)).status, 200);

  const cases = [
    { body: { ...FRONT, key: 'Front Left' }, status: 422, field: 'key' },
    { body: { ...FRONT, key: 'x'.repeat(33) }, status: 422, field: 'key' },
    { body: { ...FRONT, key: 'side', device: 'virtual:2', width: 641 }, status: 422, field: 'width', offered: true },
    { body: { ...FRONT, key: 'side', device: 'virtual:2', fps: 29 }, status: 422, field: 'fps', offered: true },
    { body: { ...FRONT, key: 'side', device: 'virtual:2', format: 'H264' }, status: 422, field: 'format' },
    { body: { ...FRONT, key: 'side', device: '/dev/v4l/by-id/usb-nothing-video-index0' }, status: 422, field: 'device' },
    { body: { ...FRONT, key: 'side' }, status: 409 },
  ];
  for (const item of cases) {
    const answer = await call('POST', '/api/cameras', item.body);
    assert.equal(answer.status, item.status, `${JSON.stringify(item.body)}: ${answer.text}`);
    if (item.status === 409) assert.match(answer.json.detail, /already the camera "front"/);
    if (item.field) assert.deepEqual(answer.json.detail[0].loc, ['body', item.field], answer.text);
    if (item.offered) assert.ok(answer.json.detail[0].ctx.offered.length > 0);
  }
  const { json } = await call('GET', '/api/cameras');
  assert.deepEqual(json.cameras.map((c) => c.key), ['front']);

  assert.equal((await call('GET', '/api/cameras/nobody/snapshot')).status, 404);
  assert.equal((await call('GET', '/api/cameras/nobody/stream')).status, 404);
  assert.equal((await call('DELETE', '/api/cameras/nobody')).status, 404);
  assert.equal((await call('DELETE', '/api/cameras/Bad%20Key')).status, 422);
});

test('removing a camera ends its stream and "cameras:update" tells every page each second', { timeout: 60000 }, async (t) => {
  const server = await startServer();
  t.after(() => server.stop());
  const channel = await eventClient(server);
  t.after(() => channel.close());
  assert.equal((await api(server, 'POST', '/api/cameras', { ...FRONT, format: 'YUYV', width: 320, height: 240 })).status, 200);

  const stream = await openStream(`${server.url}/api/cameras/front/stream`);
  t.after(() => stream.close());
  const part = await stream.next();
  assert.ok(isJpeg(part.body), 'a raw-format camera is encoded for its viewer');

  const update = await waitFor(() => channel.named('cameras:update').find((u) => u.cameras[0]?.status.state === 'streaming'),
    { what: 'cameras:update with the camera streaming' });
  assert.equal(update.cameras[0].format, 'YUYV');

  assert.equal((await api(server, 'DELETE', '/api/cameras/front')).status, 200);
  await waitFor(async () => {
    try {
      while ((await stream.next(3000)) !== null);
      return true;
    } catch {
      return false;
    }
  }, { timeoutMs: 8000, what: 'the stream to end' });
  await waitFor(() => channel.named('cameras:update').at(-1)?.cameras.length === 0, { what: 'cameras:update without it' });
});

test('a cameras.json that cannot be used is left as it is and said so', { timeout: 60000 }, async (t) => {
  const server = await startServer({ files: { 'data/cameras.json': '{"cameras": [' } });
  t.after(() => server.stop());
  await server.waitForLine(/\[Cameras\] .*cameras\.json is not valid JSON.*left as it is/);
  assert.equal(readFileSync(join(server.runTree, 'data', 'cameras.json'), 'utf8'), '{"cameras": [');
});
