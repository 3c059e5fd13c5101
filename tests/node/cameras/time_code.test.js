// The page's time code reader against pictures the virtual camera's drawing code made and
// JPEG at quality 75 degraded (tests/cameras/time_code_sample.cpp prints them as PAM).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readTimeCode } from '../lib/time_code.js';

const sampleBin = process.env.VELKOR_TIME_CODE_SAMPLE_BIN ??
  resolve(dirname(fileURLToPath(import.meta.url)), '../../../build/tests/cameras/velkor_time_code_sample');
const skip = existsSync(sampleBin) ? false : `no sample program at ${sampleBin}`;

function samplePicture(width, height, wallUs, number) {
  const run = spawnSync(sampleBin, [width, height, wallUs, number].map(String), { timeout: 10000, maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, `sample program failed: ${run.stderr}`);
  const end = run.stdout.indexOf('ENDHDR\n');
  const header = run.stdout.subarray(0, end).toString();
  assert.match(header, new RegExp(`WIDTH ${width}\\nHEIGHT ${height}\\nDEPTH 4`));
  return new Uint8ClampedArray(run.stdout.subarray(end + 7));
}

// Nearest-neighbour scaling, as a page showing the frame at another size would.
function scaled(rgba, width, height, factor) {
  const w = Math.round(width * factor), h = Math.round(height * factor);
  const out = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const from = (Math.floor(y / factor) * width + Math.floor(x / factor)) * 4;
      out.set(rgba.subarray(from, from + 4), (y * w + x) * 4);
    }
  }
  return { rgba: out, width: w, height: h };
}

const cases = [
  { width: 320, height: 240, wallUs: 0, number: 0 },
  { width: 640, height: 480, wallUs: 1734500000123456, number: 42 },
  { width: 640, height: 480, wallUs: Number.MAX_SAFE_INTEGER, number: 4294967295 },
  { width: 1280, height: 720, wallUs: 1700000000000001, number: 65536 },
];

for (const { width, height, wallUs, number } of cases) {
  test(`reads ${wallUs} #${number} from a ${width}x${height} picture`, { skip }, () => {
    const rgba = samplePicture(width, height, wallUs, number);
    assert.deepEqual(readTimeCode(rgba, width, height), { wallUs, number });
  });
}

test('reads the block from a picture shown one and a half times its size', { skip }, () => {
  const big = scaled(samplePicture(640, 480, 1734500000123456, 7), 640, 480, 1.5);
  assert.deepEqual(readTimeCode(big.rgba, big.width, big.height), { wallUs: 1734500000123456, number: 7 });
});

test('a flipped cell or a picture without a block reads as null', { skip }, () => {
  const rgba = samplePicture(640, 480, 1734500000123456, 7);
  for (let y = 64; y < 80; y++) {  // cell (5, 4) of 16 pixels, inverted
    for (let x = 80; x < 96; x++) {
      const i = (y * 640 + x) * 4;
      rgba[i] = rgba[i + 1] = rgba[i + 2] = 255 - rgba[i];
    }
  }
  assert.equal(readTimeCode(rgba, 640, 480), null);
  assert.equal(readTimeCode(new Uint8ClampedArray(640 * 480 * 4).fill(200), 640, 480), null);
  assert.equal(readTimeCode(new Uint8ClampedArray(8), 640, 480), null);
});

test('the reader runs as a self-contained function, as page.evaluate would run it', { skip }, () => {
  const rgba = samplePicture(320, 240, 123456789, 3);
  const rebuilt = new Function(`return (${readTimeCode.toString()})`)();
  assert.deepEqual(rebuilt(rgba, 320, 240), { wallUs: 123456789, number: 3 });
});
