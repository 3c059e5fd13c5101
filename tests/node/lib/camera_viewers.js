// Virtual cameras and stream viewers for the benchmarks: adds a camera through the API,
// waits until it streams, and opens viewers that read its live stream as fast as it comes.
import { api, waitFor } from './server.js';
import { openStream } from './multipart.js';

// Adds a virtual camera (640×480 at 30 fps unless told) and waits until it streams.
export async function addVirtualCamera(server, { key, device = 'virtual', format = 'MJPEG', width = 640, height = 480, fps = 30 }) {
  const added = await api(server, 'POST', '/api/cameras', { key, device, format, width, height, fps });
  if (added.status !== 200) throw new Error(`adding camera "${key}" failed with ${added.status}: ${added.text}`);
  await waitFor(async () => (await cameraStatus(server, key))?.state === 'streaming',
    { timeoutMs: 10000, what: `camera "${key}" streaming` });
}

export async function removeCamera(server, key) {
  const removed = await api(server, 'DELETE', `/api/cameras/${key}`);
  if (removed.status !== 200) throw new Error(`removing camera "${key}" failed with ${removed.status}: ${removed.text}`);
}

export async function cameraStatus(server, key) {
  const { json } = await api(server, 'GET', '/api/cameras');
  return json?.cameras?.find((camera) => camera.key === key)?.status;
}

// A viewer that takes every part of a camera's stream as soon as it arrives and keeps only
// the count and the last frame number. close() ends it and resolves once its loop is done.
export async function openViewer(server, key) {
  const stream = await openStream(`${server.url}/api/cameras/${key}/stream`);
  if (stream.status !== 200) throw new Error(`the stream of "${key}" answered ${stream.status}`);
  const viewer = { parts: 0, lastNumber: 0, bytes: 0, closed: false };
  const loop = (async () => {
    while (!viewer.closed) {
      let part;
      try {
        part = await stream.next(2000);
      } catch {
        continue;  // no part within 2 s: keep waiting until closed
      }
      if (!part) break;
      viewer.parts += 1;
      viewer.bytes += part.body.length;
      viewer.lastNumber = Number(part.headers['x-frame-number']);
    }
  })();
  viewer.close = async () => {
    viewer.closed = true;
    stream.close();
    await loop;
  };
  return viewer;
}
