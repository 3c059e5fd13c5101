// Drawing of one joint's range as a horizontal bar: the limits span the bar, the present
// position is a marker in it. Used by the live state panel; the calibration panel adds its
// own marks on the same kind of bar.
import { el, setText, degrees } from './ui.js';

// Fraction (0..1) of `value` within [low, high], clamped.
export function fraction(value, low, high) {
  if (!(high > low)) return 0.5;
  return Math.min(1, Math.max(0, (value - low) / (high - low)));
}

export function railOffset(share) {
  return `translateX(${(share * 100).toFixed(2)}%)`;
}

export function jointLabel(name, index) {
  return `${index + 1}. ${name}`;
}

export class JointBar {
  constructor(index, name, color) {
    // The marker rides on a rail as wide as the track, moved by a transform: moving it then
    // needs no layout, which matters at 20 updates a second.
    this.marker = el('div', { class: 'bar-marker', style: `--joint-color:${color}` });
    this.rail = el('div', { class: 'bar-rail' }, this.marker);
    this.track = el('div', { class: 'bar-track' }, this.rail);
    this.lowLabel = el('span', { class: 'bar-limit' }, '');
    this.highLabel = el('span', { class: 'bar-limit' }, '');
    this.figure = el('span', { class: 'figure' }, '—');
    this.value = el('span', { class: 'joint-value' }, this.figure);
    this.name = el('span', { class: 'joint-name' }, el('i', { class: 'swatch', style: `background:${color}` }), jointLabel(name, index));
    this.element = el('div', { class: 'joint-row', dataset: { joint: String(index) } },
      this.name, this.value,
      el('div', { class: 'bar' }, this.lowLabel, this.track, this.highLabel));
    this.lastPosition = null;
  }

  setName(name, index) {
    setText(this.name.lastChild, jointLabel(name, index));
  }

  update(position, limits) {
    const [a, b] = limits || [-180, 180];
    const low = Math.min(a, b);
    const high = Math.max(a, b);
    setText(this.lowLabel, degrees(low, 0));
    setText(this.highLabel, degrees(high, 0));
    if (position === this.lastPosition && low === this.lastLow && high === this.lastHigh) return;
    this.lastPosition = position;
    this.lastLow = low;
    this.lastHigh = high;
    setText(this.figure, degrees(position));
    this.rail.style.transform = railOffset(fraction(position, low, high));
    const outside = position < low || position > high;
    this.element.classList.toggle('outside', outside);
    this.value.title = outside ? '관절 한계 밖에 있습니다' : '';
  }

  setStale(stale) {
    this.element.classList.toggle('stale', stale);
  }
}
