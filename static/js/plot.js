// A live line plot of the six joint positions over the last seconds, drawn on two stacked
// canvases: the grid and its labels (redrawn only when the scale or the size changes) and
// the lines (redrawn by `draw`, which the owner calls at its drawing rate). Samples go into
// fixed-size arrays; nothing is drawn while the plot is not shown.

const COLORS = ['#e4572e', '#2e86de', '#17a35b', '#f5a623', '#8e44ad', '#00a6a6'];
export const JOINT_COLORS = COLORS;

export class PositionPlot {
  constructor(gridCanvas, canvas, { seconds = 10, capacity = 400 } = {}) {
    this.gridCanvas = gridCanvas;
    this.gridContext = gridCanvas.getContext('2d');
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.gridKey = '';
    this.seconds = seconds;
    this.capacity = capacity;
    this.times = new Float64Array(capacity);
    this.values = Array.from({ length: 6 }, () => new Float64Array(capacity));
    this.count = 0;
    this.head = 0;
    this.scheduled = false;
    this.range = null;
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    const { width, height } = this.canvas.getBoundingClientRect();
    this.visible = width > 0 && height > 0;
    if (!this.visible) return;
    for (const [canvas, context] of [[this.canvas, this.context], [this.gridCanvas, this.gridContext]]) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
    }
    this.width = width;
    this.height = height;
    this.gridKey = '';
    this.schedule();
  }

  add(positions, time = performance.now()) {
    this.times[this.head] = time;
    for (let joint = 0; joint < 6; joint++) this.values[joint][this.head] = positions[joint];
    this.head = (this.head + 1) % this.capacity;
    this.count = Math.min(this.count + 1, this.capacity);
  }

  clear() {
    this.count = 0;
    this.range = null;
    this.schedule();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.draw();
    });
  }

  // Indexes of the kept samples, oldest first, within the time window.
  *samples(now) {
    const start = now - this.seconds * 1000;
    for (let n = 0; n < this.count; n++) {
      const index = (this.head - this.count + n + this.capacity) % this.capacity;
      if (this.times[index] >= start) yield index;
    }
  }

  // The vertical range: the data's extent with a margin, widened to whole 10° steps; it only
  // shrinks when the data has left it by far, so the axis does not jitter.
  verticalRange(indexes) {
    let low = Infinity;
    let high = -Infinity;
    for (const index of indexes) {
      for (let joint = 0; joint < 6; joint++) {
        const value = this.values[joint][index];
        if (value < low) low = value;
        if (value > high) high = value;
      }
    }
    if (!Number.isFinite(low)) return this.range || [-180, 180];
    if (high - low < 20) {
      const middle = (high + low) / 2;
      low = middle - 10;
      high = middle + 10;
    }
    const wanted = [Math.floor((low - 5) / 10) * 10, Math.ceil((high + 5) / 10) * 10];
    const current = this.range;
    if (!current || wanted[0] < current[0] || wanted[1] > current[1]
        || (current[1] - current[0]) > 2.5 * (wanted[1] - wanted[0])) {
      this.range = wanted;
    }
    return this.range;
  }

  frame() {
    return { left: 44, right: this.width - 8, top: 8, bottom: this.height - 20 };
  }

  drawGrid(low, high) {
    const key = `${low}:${high}:${this.width}:${this.height}`;
    if (key === this.gridKey) return;
    this.gridKey = key;
    const context = this.gridContext;
    const styles = getComputedStyle(this.canvas);
    const grid = styles.getPropertyValue('--plot-grid').trim() || '#ddd';
    const label = styles.getPropertyValue('--plot-label').trim() || '#666';
    const { left, right, top, bottom } = this.frame();
    const y = (value) => bottom - ((value - low) / (high - low)) * (bottom - top);
    context.clearRect(0, 0, this.width, this.height);
    context.font = '11px system-ui, sans-serif';
    context.lineWidth = 1;
    context.strokeStyle = grid;
    context.fillStyle = label;
    context.textAlign = 'right';
    context.textBaseline = 'middle';
    const step = niceStep((high - low) / 5);
    for (let value = Math.ceil(low / step) * step; value <= high; value += step) {
      context.beginPath();
      context.moveTo(left, Math.round(y(value)) + 0.5);
      context.lineTo(right, Math.round(y(value)) + 0.5);
      context.stroke();
      context.fillText(`${value}°`, left - 6, y(value));
    }
    context.textAlign = 'center';
    context.textBaseline = 'top';
    for (let second = 0; second <= this.seconds; second += 2) {
      const x = right - (second / this.seconds) * (right - left);
      context.fillText(second === 0 ? '지금' : `-${second}s`, x, bottom + 5);
    }
  }

  draw() {
    const { context, width, height } = this;
    if (!this.visible || !width) return;
    const now = performance.now();
    const indexes = [...this.samples(now)];
    const [low, high] = this.verticalRange(indexes);
    this.drawGrid(low, high);
    const { left, right, top, bottom } = this.frame();
    const x = (time) => right - ((now - time) / (this.seconds * 1000)) * (right - left);
    const y = (value) => bottom - ((value - low) / (high - low)) * (bottom - top);
    context.clearRect(0, 0, width, height);
    context.lineWidth = 2;
    context.lineJoin = 'round';
    for (let joint = 0; joint < 6; joint++) {
      context.strokeStyle = COLORS[joint];
      context.beginPath();
      let first = true;
      for (const index of indexes) {
        const px = x(this.times[index]);
        const py = y(this.values[joint][index]);
        if (first) context.moveTo(px, py);
        else context.lineTo(px, py);
        first = false;
      }
      context.stroke();
    }
  }
}

function niceStep(raw) {
  const power = 10 ** Math.floor(Math.log10(raw));
  for (const factor of [1, 2, 5, 10]) if (raw <= factor * power) return factor * power;
  return 10 * power;
}
