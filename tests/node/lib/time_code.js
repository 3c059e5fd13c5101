// Reads the time code block the virtual camera draws in a frame's top-left corner (layout:
// src/velkor_tandrel/cameras/time_code.hpp) from RGBA pixels, e.g. a canvas's ImageData:
//
//   readTimeCode(imageData.data, imageData.width, imageData.height)  // {wallUs, number} or null
//
// The function uses nothing outside itself, so a browser test can run it in the page:
//   await page.evaluate(`(${readTimeCode})(ctx.getImageData(0, 0, w, h).data, w, h)`)
// wallUs is a Number of microseconds since 1970 (exact below 2^53, i.e. until year 2255).
// null means no block, or one whose checksum does not match: never a wrong value.
export function readTimeCode(rgba, width, height) {
  const COLUMNS = 14;
  const ROWS = 9;
  const CLOCK_EDGES = COLUMNS - 1;
  const THRESHOLD = 128;
  const SCAN_ROW = 2;
  const luma = (x, y) => {
    const i = (y * width + x) * 4;
    return 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
  };
  if (!rgba || width < 2 || height <= SCAN_ROW || rgba.length < width * height * 4) return null;

  // The cell size: the clock row's 13th black/white edge is at 13 cells.
  if (luma(0, SCAN_ROW) < THRESHOLD) return null;
  const edges = [];
  let white = true;
  for (let x = 1; x < width && edges.length < CLOCK_EDGES; x++) {
    if ((luma(x, SCAN_ROW) >= THRESHOLD) === white) continue;
    white = !white;
    edges.push(x);
  }
  if (edges.length < CLOCK_EDGES) return null;
  const cell = edges[CLOCK_EDGES - 1] / CLOCK_EDGES;
  if (cell < 4 || ROWS * cell > height - 1 || COLUMNS * cell > width - 1) return null;
  for (let k = 0; k < CLOCK_EDGES; k++) if (Math.abs(edges[k] - (k + 1) * cell) > cell / 4) return null;

  // 112 bits, row by row from row 1: the mean of each cell's middle half against the threshold.
  const bytes = new Uint8Array(14);
  for (let bit = 0; bit < 112; bit++) {
    const column = bit % COLUMNS;
    const row = 1 + Math.floor(bit / COLUMNS);
    const x0 = Math.floor((column + 0.25) * cell), x1 = Math.floor((column + 0.75) * cell);
    const y0 = Math.floor((row + 0.25) * cell), y1 = Math.floor((row + 0.75) * cell);
    let sum = 0, count = 0;
    for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++, count++) sum += luma(x, y);
    if (sum >= THRESHOLD * count) bytes[bit >> 3] |= 1 << (7 - (bit & 7));
  }

  // CRC-16/CCITT-FALSE of bytes 0..11 against bytes 12..13.
  let crc = 0xffff;
  for (let i = 0; i < 12; i++) {
    crc ^= bytes[i] << 8;
    for (let b = 0; b < 8; b++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  if (crc !== ((bytes[12] << 8) | bytes[13])) return null;

  const high = ((bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3]) | 0;  // signed
  const low = ((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]) >>> 0;
  const number = ((bytes[8] << 24) | (bytes[9] << 16) | (bytes[10] << 8) | bytes[11]) >>> 0;
  return { wallUs: high * 4294967296 + low, number };
}
