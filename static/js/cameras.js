// Camera panel: a live tile per configured camera. "cameras:update" brings each camera's
// state and counters once a second; a tile shows the picture (the server's multipart JPEG
// stream in an <img>) only while its camera streams, and its state in words otherwise, so a
// camera that stalls or is unplugged never leaves a broken image. The add form is in
// camera-form.js.
import { request } from './api.js';
import { onEvent } from './socket.js';
import { $, el, setText, toast, confirmAction } from './ui.js';
import { initCameraForm, refreshDevices, editCamera, setCameras } from './camera-form.js';

const STATES = {
  streaming: ['🟢 스트리밍 중', 'ok'],
  stalled: ['⏸ 멈춤 (1초 넘게 프레임 없음)', 'warn'],
  lost: ['🔌 연결 끊김', 'bad'],
  missing: ['❔ 없음 (장치가 연결되어 있지 않음)', 'bad'],
  starting: ['⏳ 시작 중', 'info'],
  failed: ['⛔ 실패', 'bad'],
  stopped: ['⏹ 정지됨', 'muted'],
};
const WITH_MESSAGE = new Set(['failed', 'lost', 'missing']);

const tiles = new Map();   // key -> Tile
let streamNumber = 0;      // makes each attached stream's URL new, so no cache answers it

const cameraPath = (key) => `/cameras/${encodeURIComponent(key)}`;
const modeText = (camera) => `${camera.format} ${camera.width}×${camera.height} · ${camera.fps} fps`;

// Streams run only while someone can see them: a hidden page or another tab ends them, which
// also spares the server encoding raw frames for nobody. They start after the page's load
// event, which an image that never finishes loading would otherwise hold back for ever.
const watching = () => document.readyState === 'complete' && !document.hidden && !$('#tab-dashboard').hidden;

function figuresText(status) {
  const fps = typeof status.fps === 'number' ? status.fps.toFixed(1) : '–';
  let text = `${fps} fps · 프레임 ${status.frames ?? 0} · 버림 ${status.dropped ?? 0} · 손상 ${status.corrupt ?? 0}`;
  if (status.state === 'stalled' && typeof status.last_frame_age_ms === 'number') {
    text += ` · 마지막 프레임 ${(status.last_frame_age_ms / 1000).toFixed(1)}초 전`;
  }
  return text;
}

// One camera's tile. Thread: the page's one thread, from the socket's and the form's events.
class Tile {
  constructor(camera) {
    this.key = camera.key;
    this.mode = '';
    this.image = null;
    this.title = el('strong', { class: 'camera-key' }, camera.key);
    this.badge = el('span', { class: 'camera-state' });
    this.placeholder = el('div', { class: 'camera-placeholder' });
    this.view = el('div', { class: 'camera-view' }, this.placeholder);
    this.figures = el('p', { class: 'camera-figures small' });
    this.modeLine = el('p', { class: 'camera-mode muted small' });
    this.element = el('article', { class: 'camera-tile', dataset: { camera: camera.key } },
      el('div', { class: 'camera-head' }, this.title, this.badge),
      this.view,
      el('div', { class: 'camera-foot' }, el('div', {}, this.figures, this.modeLine),
        el('span', { class: 'camera-buttons' },
          el('button', { class: 'small-button', title: '형식, 크기, fps 바꾸기', onclick: () => editCamera(this.camera) }, '⚙️ 모드'),
          el('button', { class: 'small-button', title: '카메라 지우기', onclick: () => removeCamera(this.key) }, '🗑 삭제'))));
    this.update(camera);
  }

  update(camera) {
    this.camera = camera;
    const status = camera.status || {};
    const [label, kind] = STATES[status.state] || [status.state || '알 수 없음', 'muted'];
    setText(this.badge, label);
    this.badge.className = `camera-state state-${kind}`;
    this.element.dataset.state = status.state || '';
    setText(this.figures, figuresText(status));
    setText(this.modeLine, `${modeText(camera)} · ${camera.device}`);
    this.view.style.aspectRatio = `${camera.width} / ${camera.height}`;
    const mode = `${camera.device}|${modeText(camera)}`;
    if (mode !== this.mode) this.detach();  // a changed camera is a new stream
    this.mode = mode;
    if (status.state === 'streaming' && watching()) this.attach();
    else this.detach();
    const message = WITH_MESSAGE.has(status.state) ? status.message || '' : '';
    if (this.shown !== label + message) {
      this.shown = label + message;
      this.placeholder.replaceChildren(el('span', {}, label), message ? el('span', { class: 'camera-message' }, message) : '');
    }
  }

  attach() {
    if (this.image) return;
    streamNumber += 1;
    this.image = el('img', { class: 'camera-image', alt: `카메라 ${this.key}의 실시간 화면`,
      src: `/api${cameraPath(this.key)}/stream?view=${streamNumber}` });
    // A stream that breaks (the camera was replaced, the server restarted) is dropped; the
    // next update attaches a new one if the camera still streams.
    this.image.addEventListener('error', () => this.detach());
    this.view.classList.add('live');
    this.view.prepend(this.image);
  }

  detach() {
    if (!this.image) return;
    this.image.src = '';  // ends the stream at once, before the element is collected
    this.image.remove();
    this.image = null;
    this.view.classList.remove('live');
  }
}

function render(cameras) {
  setCameras(cameras);
  const seen = new Set();
  for (const camera of cameras) {
    seen.add(camera.key);
    const tile = tiles.get(camera.key);
    if (tile) tile.update(camera);
    else tiles.set(camera.key, new Tile(camera));
  }
  for (const [key, tile] of tiles) {
    if (!seen.has(key)) {
      tile.detach();
      tiles.delete(key);
    }
  }
  const list = $('#camera-tiles');
  const wanted = cameras.map((camera) => tiles.get(camera.key).element);
  if (wanted.length !== list.children.length || wanted.some((tile, i) => list.children[i] !== tile)) {
    list.replaceChildren(...wanted);
  }
  $('#camera-empty').hidden = cameras.length > 0;
}

let latest = [];
const removedAt = new Map();  // key -> when this page removed it

// An update sent just before a removal may arrive after it: it must not bring the tile back.
function show(cameras) {
  const now = Date.now();
  latest = cameras.filter((camera) => !(now - (removedAt.get(camera.key) ?? -Infinity) < 3000));
  render(latest);
}

// Called by the form with the server's answer, so a new tile shows at once.
export function showCamera(camera) {
  removedAt.delete(camera.key);
  show([...latest.filter((c) => c.key !== camera.key), camera]);
}

async function removeCamera(key) {
  if (!(await confirmAction('카메라 삭제', `카메라 '${key}'를 멈추고 목록에서 지웁니다.`, '삭제'))) return;
  try {
    await request('DELETE', cameraPath(key));
  } catch (error) {
    if (error.status !== 404) {
      toast(error.userMessage, 'error');
      return;
    }
  }
  removedAt.set(key, Date.now());
  show(latest);
  refreshDevices();
}

export function initCameras() {
  initCameraForm(showCamera);
  onEvent('cameras:update', (update) => show(update.cameras || []));
  // Streams stop while the page or the dashboard tab is out of sight, and start again with it.
  // (after the tab's own click handler has shown or hidden the dashboard).
  const rerender = () => setTimeout(() => render(latest), 0);
  document.addEventListener('visibilitychange', rerender);
  window.addEventListener('load', rerender);
  document.querySelectorAll('[role="tab"]').forEach((tab) => tab.addEventListener('click', rerender));
  refreshDevices().then((answer) => {
    if (answer) show(answer.cameras || []);
  });
}
