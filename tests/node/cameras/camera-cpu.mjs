// Benchmark (not a test): the CPU the real program spends on one virtual camera at 640×480
// and 30 fps, from utime + stime in /proc/<pid>/stat over a window (20 s unless told), with
// no camera, an MJPEG camera with no viewer and with one viewer, and a YUYV camera (which the
// program encodes to JPEG for a viewer) with no viewer and with one. The viewer is a Node
// reader in this process that takes every part of the stream.
//   cd tests/node && VELKOR_INSTALL_DIR=... node cameras/camera-cpu.mjs [seconds]
// The virtual camera draws and (in MJPEG) encodes its pictures inside the program, which a
// real camera does in its own hardware: so the floor for a viewer's cost is the same program
// with the same camera and no viewer, and the figures that count are the differences.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { addVirtualCamera, cameraStatus, openViewer, removeCamera } from '../lib/camera_viewers.js';
import { sleep, startServer } from '../lib/server.js';

const SECONDS = Number(process.argv[2] ?? 20);
const SETTLE_MS = 2000;
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// The process's user + system CPU so far, in seconds (all its threads).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');  // fields from the 3rd on
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;  // utime, stime
}

// Percent of one core over the window, measured after the setting has settled.
async function cpuPercent(server) {
  await sleep(SETTLE_MS);
  const before = cpuSeconds(server.child.pid);
  const started = performance.now();
  await sleep(SECONDS * 1000);
  const elapsed = (performance.now() - started) / 1000;
  return (100 * (cpuSeconds(server.child.pid) - before)) / elapsed;
}

async function withViewer(server, measure) {
  const viewer = await openViewer(server, 'front');
  try {
    const percent = await measure();
    return { percent, parts: viewer.parts, viewers: (await cameraStatus(server, 'front')).viewers };
  } finally {
    await viewer.close();
  }
}

const server = await startServer({ consoleToFile: true });
const figures = {};
try {
  figures.none = await cpuPercent(server);
  for (const format of ['MJPEG', 'YUYV']) {
    await addVirtualCamera(server, { key: 'front', format });
    figures[`${format} no viewer`] = await cpuPercent(server);
    const viewed = await withViewer(server, () => cpuPercent(server));
    figures[`${format} viewer`] = viewed.percent;
    const status = await cameraStatus(server, 'front');
    console.log(`  ${format}: the viewer took ${viewed.parts} parts in ${SECONDS + SETTLE_MS / 1000} s (camera viewers ${viewed.viewers}); `
      + `camera fps ${status.fps}, frames ${status.frames}, dropped ${status.dropped}`);
  }
  await removeCamera(server, 'front');
} finally {
  await server.stop();
}

const f = (x) => `${x.toFixed(2)} %`;
console.log(`machine: ${cpus().length} cores, ${cpus()[0].model}, load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
console.log(`program CPU (% of one core, ${SECONDS} s each): no camera ${f(figures.none)}`);
for (const format of ['MJPEG', 'YUYV']) {
  console.log(`  ${format} 640x480 30 fps: no viewer ${f(figures[`${format} no viewer`])}, one viewer ${f(figures[`${format} viewer`])}`);
}
const passthrough = figures['MJPEG viewer'] - figures['MJPEG no viewer'];
const yuyvViewer = figures['YUYV viewer'] - figures['YUYV no viewer'];
console.log(`virtual camera's own cost (camera, not program): MJPEG ${f(figures['MJPEG no viewer'] - figures.none)}, `
  + `YUYV ${f(figures['YUYV no viewer'] - figures.none)}`);
console.log(`passthrough cost per camera = (MJPEG with viewer) − (MJPEG no viewer) = ${f(passthrough)} (goal ≤ 3 %)`);
console.log(`YUYV viewer cost = (YUYV with viewer) − (YUYV no viewer) = ${f(yuyvViewer)}; `
  + `encoding cost = that − passthrough = ${f(yuyvViewer - passthrough)}`);
