// Benchmark (not a test): a camera's live preview from capture to shown in Chromium, through
// the real program with a virtual camera at 640×480 and 30 fps, MJPEG (passed through) and
// YUYV (encoded by the program). The page shows <img src=/api/cameras/front/stream>; on each
// animation frame it draws the picture to a canvas, reads the time code the virtual camera
// drew into it, and when the frame number changes records now − capture time (both on the
// real-time clock, Date.now() in the page). Prints p50/p95/p99, the count and frames missed.
//   cd tests/node && VELKOR_INSTALL_DIR=... node cameras/preview-latency.mjs [seconds]
// Floor: the same page, canvas and reader on a stream of pictures recorded from the camera
// and replayed at 30 fps by a Node server of this benchmark's own that writes each ready
// picture at its due time; latency there is shown − sent.
import { createServer } from 'node:http';
import { openBrowser } from '../browser/browser.js';
import { addVirtualCamera, cameraStatus } from '../lib/camera_viewers.js';
import { openStream } from '../lib/multipart.js';
import { freePort, startServer } from '../lib/server.js';
import { readTimeCode } from '../lib/time_code.js';

const SECONDS = Number(process.argv[2] ?? 20);
const WARM_UP_MS = 2000;
const FPS = 30;
const RECORDED_PICTURES = 60;

// Runs in the page: shows the stream, samples it on every animation frame for `seconds`
// after a warm-up and answers [frame number, shown µs, time code µs] per new frame.
async function measureInPage(readTimeCode, { streamUrl, seconds, warmUpMs }) {
  document.body.innerHTML = '';
  document.body.style.margin = '0';
  const img = document.createElement('img');
  img.src = streamUrl;
  document.body.append(img);
  const asked = performance.now();
  while (!img.naturalWidth) {
    if (performance.now() - asked > 10000) throw new Error(`no picture from ${streamUrl} within 10 s`);
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
  const w = Math.min(img.naturalWidth, 256);
  const h = Math.min(img.naturalHeight, 160);
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  const shown = [];
  let last = null;
  let unreadable = 0;
  let animationFrames = 0;
  const start = performance.now();
  await new Promise((resolve) => {
    const tick = (now) => {
      context.drawImage(img, 0, 0, w, h, 0, 0, w, h);
      const code = readTimeCode(context.getImageData(0, 0, w, h).data, w, h);
      const shownUs = Date.now() * 1000;
      const measuring = now - start >= warmUpMs;
      if (measuring) animationFrames += 1;
      if (!code) {
        if (measuring) unreadable += 1;
      } else if (code.number !== last) {
        last = code.number;
        if (measuring) shown.push([code.number, shownUs, code.wallUs]);
      }
      if (now - start < warmUpMs + seconds * 1000) requestAnimationFrame(tick);
      else resolve();
    };
    requestAnimationFrame(tick);
  });
  img.src = '';  // ends the stream
  img.remove();
  return { shown, unreadable, animationFrames };
}

function measure(page, streamUrl) {
  return page.evaluate(`(${measureInPage})(${readTimeCode}, ${JSON.stringify({ streamUrl, seconds: SECONDS, warmUpMs: WARM_UP_MS })})`);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// `samples`: [{sequence, shownUs, latencyUs}] in shown order; a sequence is the position in what the
// source sent, so a gap between two shown frames is frames never shown.
function report(label, samples, { unreadable, animationFrames }) {
  const ms = samples.map((s) => s.latencyUs / 1000).sort((a, b) => a - b);
  let missed = 0;
  for (let i = 1; i < samples.length; i += 1) missed += Math.max(0, samples[i].sequence - samples[i - 1].sequence - 1);
  const f = (x) => (x === undefined ? '-' : x.toFixed(1));
  console.log(`${label}: shown ${samples.length} frames in ${SECONDS} s, capture→shown p50 ${f(percentile(ms, 50))} `
    + `p95 ${f(percentile(ms, 95))} p99 ${f(percentile(ms, 99))} max ${f(ms.at(-1))} ms, missed ${missed} `
    + `(${f((100 * missed) / Math.max(1, missed + samples.length))} %), animation frames ${animationFrames}, `
    + `unreadable draws ${unreadable}`);
  const worst = [...samples].sort((a, b) => b.latencyUs - a.latencyUs).slice(0, 3);
  console.log(`  slowest: ${worst.map((s) => `${f(s.latencyUs / 1000)} ms at ${f((s.shownUs - samples[0].shownUs) / 1e6)} s`).join(', ')}`);
}

async function programRun(page, server, format) {
  await addVirtualCamera(server, { key: 'front', format });
  const result = await measure(page, `${server.url}/api/cameras/front/stream`);
  const samples = result.shown.map(([number, shownUs, wallUs]) => ({ sequence: number, shownUs, latencyUs: shownUs - wallUs }));
  // The page closed its stream: the camera should count no viewer within a few seconds.
  const deadline = Date.now() + 5000;
  let status = await cameraStatus(server, 'front');
  while (status.viewers > 0 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    status = await cameraStatus(server, 'front');
  }
  report(`program, ${format} camera`, samples, result);
  console.log(`  camera status after the page left: fps ${status.fps}, frames ${status.frames}, dropped ${status.dropped}, viewers ${status.viewers}`);
}

async function recordPictures(server, count) {
  const stream = await openStream(`${server.url}/api/cameras/front/stream`);
  const pictures = [];
  while (pictures.length < count) {
    const part = await stream.next();
    if (!part) throw new Error('the stream ended while recording pictures for the floor');
    pictures.push(Buffer.from(part.body));
  }
  stream.close();
  return pictures;
}

// A multipart server that writes recorded pictures at 30 fps on a fixed grid and notes when
// each went out; it does nothing else, so what the page measures is loopback, decode and display.
async function startReplayServer(pictures) {
  const sent = [];  // [picture index, sent µs] in send order
  const timers = new Set();
  const server = createServer((request, response) => {
    if (request.url !== '/stream') {
      response.end('ok');
      return;
    }
    response.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame', 'Cache-Control': 'no-store' });
    sent.length = 0;  // one viewer at a time: the page's
    const begin = performance.now();
    let index = 0;
    let timer = null;
    const sendNext = () => {
      timers.delete(timer);
      const picture = pictures[index % pictures.length];
      sent.push([index, Date.now() * 1000]);
      response.write(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${picture.length}\r\n\r\n`);
      response.write(picture);
      response.write('\r\n');
      index += 1;
      timer = setTimeout(sendNext, Math.max(0, begin + (index * 1000) / FPS - performance.now()));
      timers.add(timer);
    };
    request.on('close', () => {
      clearTimeout(timer);
      timers.delete(timer);
    });
    sendNext();
  });
  const port = await freePort();
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${port}`,
    sent,
    stop: () => new Promise((resolve) => { timers.forEach(clearTimeout); server.closeAllConnections(); server.close(resolve); }),
  };
}

// Runs in the page: the frame number in each recorded JPEG (base64), which tells the
// replayed pictures apart; their capture times are old and unused.
async function readNumbersInPage(readTimeCode, jpegs) {
  const numbers = [];
  for (const base64 of jpegs) {
    const bitmap = await createImageBitmap(await (await fetch(`data:image/jpeg;base64,${base64}`)).blob());
    const canvas = new OffscreenCanvas(Math.min(bitmap.width, 256), Math.min(bitmap.height, 160));
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    numbers.push(readTimeCode(context.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height)?.number ?? null);
  }
  return numbers;
}

// Which send each shown frame was: the last send of that picture at or before it was shown.
function matchSends(shown, sent, numbers) {
  const samples = [];
  for (const [number, shownUs] of shown) {
    const picture = numbers.indexOf(number);
    let match = null;
    for (const [index, sentUs] of sent) {
      if (sentUs > shownUs) break;
      if (index % numbers.length === picture) match = { sequence: index, shownUs, latencyUs: shownUs - sentUs };
    }
    if (match) samples.push(match);
  }
  return samples;
}

const browser = await openBrowser({ viewport: { width: 800, height: 600 } });
const server = await startServer({ consoleToFile: true });
let pictures;
try {
  const { page } = browser;
  await page.goto(`${server.url}/api/health`);  // same origin as the stream: the canvas stays readable
  await programRun(page, server, 'MJPEG');
  await programRun(page, server, 'YUYV');
  await addVirtualCamera(server, { key: 'front', format: 'MJPEG' });
  pictures = await recordPictures(server, RECORDED_PICTURES);
} finally {
  await server.stop();
}
const replay = await startReplayServer(pictures);
try {
  const { page } = browser;
  await page.goto(`${replay.url}/health`);
  const result = await measure(page, `${replay.url}/stream`);
  const numbers = await page.evaluate(`(${readNumbersInPage})(${readTimeCode}, ${JSON.stringify(pictures.map((p) => p.toString('base64')))})`);
  report('floor, replayed JPEGs', matchSends(result.shown, replay.sent, numbers), result);
  console.log('floor = the same page, canvas and reader on the camera\'s own JPEGs replayed at 30 fps by a bare Node '
    + 'server (latency = shown − sent): loopback, Chromium\'s decode and display and animation-frame sampling, '
    + 'with no capture, encoding or program');
} finally {
  await replay.stop();
  await browser.close();
}
