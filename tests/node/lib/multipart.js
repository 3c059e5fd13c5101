// Reads a live multipart answer (multipart/x-mixed-replace) part by part, as a viewer
// would: each part's headers and body, taken from the socket at the reader's own pace.
import { request } from 'node:http';

export function openStream(url) {
  return new Promise((resolve, reject) => {
    const req = request(url, { agent: false }, (response) => {
      const boundary = /boundary=([^;]+)/.exec(response.headers['content-type'] ?? '')?.[1];
      let buffered = Buffer.alloc(0);
      let ended = false;
      const waiters = [];
      const wake = () => waiters.splice(0).forEach((w) => w());
      response.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        wake();
      });
      response.on('end', () => {
        ended = true;
        wake();
      });
      response.on('error', () => {
        ended = true;
        wake();
      });
      // The next whole part in the buffer, or null.
      const take = () => {
        const headEnd = buffered.indexOf('\r\n\r\n');
        if (headEnd < 0) return null;
        const lines = buffered.subarray(0, headEnd).toString('latin1').split('\r\n').filter(Boolean);
        if (lines[0] !== `--${boundary}`) throw new Error(`expected the boundary, got ${lines[0]}`);
        const headers = {};
        for (const line of lines.slice(1)) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
        }
        const length = Number(headers['content-length']);
        if (buffered.length < headEnd + 4 + length + 2) return null;
        const body = buffered.subarray(headEnd + 4, headEnd + 4 + length);
        buffered = buffered.subarray(headEnd + 4 + length + 2);
        return { headers, body };
      };
      resolve({
        status: response.statusCode,
        headers: response.headers,
        boundary,
        // Pauses the socket: nothing is read while the viewer is busy.
        pause: () => response.pause(),
        resume: () => response.resume(),
        async next(timeoutMs = 5000) {
          const deadline = Date.now() + timeoutMs;
          for (;;) {
            const part = take();
            if (part) return part;
            if (ended) return null;
            const left = deadline - Date.now();
            if (left <= 0) throw new Error('no part within the time');
            await new Promise((r) => {
              waiters.push(r);
              setTimeout(r, left);
            });
          }
        },
        close: () => req.destroy(),
      });
    });
    req.on('error', reject);
    req.end();
  });
}
