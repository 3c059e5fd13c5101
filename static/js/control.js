// Control panel: keyboard teleoperation (start/stop, mode, speed, the key map of the
// current mode), the emergency stop (header button and space bar), per-joint sliders and
// step buttons, and the stream of control answers.
import { app, onChange, onState, update, robotUnavailableReason, followerLoopReason } from './events.js';
import { get, post } from './api.js';
import { describe } from './messages.js';
import { onEvent, sendKey, sendSlider } from './socket.js';
import { $, el, allow, showReason, toast, ticker, busy, setText, degrees } from './ui.js';
import { JOINT_COLORS } from './plot.js';

const CARTESIAN_AXES = ['X', 'Y', 'Z', 'Roll', 'Pitch', 'Yaw'];
const MODE_NAMES = { joint: '조인트', cartesian: '직교 좌표', gripper: '그리퍼' };

// Keys of each mode as [key, what it does]; pairs are shown side by side.
const KEY_GROUPS = {
  joint: [
    ['i', 'k', 'shoulder_pan'], ['j', 'l', 'shoulder_lift'], ['u', 'o', 'elbow_flex'],
    ['7', '9', 'wrist_flex'], ['8', '0', 'wrist_roll'], ['y', 'h', 'gripper'],
  ],
  cartesian: [
    ['w', 's', 'X'], ['d', 'a', 'Y'], ['q', 'e', 'Z'],
    ['r', 'f', 'Roll'], ['t', 'g', 'Pitch'], ['z', 'x', 'Yaw'],
  ],
  gripper: [],
};
const COMMON_KEYS = [['c', '그리퍼 열기/닫기'], ['m', '모드 전환'], ['+', '속도 ×1.1'], ['-', '속도 ×0.9'], [' ', '비상 정지']];
const MOTION_KEYS = new Set(['i', 'k', 'j', 'l', 'u', 'o', '7', '9', '8', '0', 'y', 'h',
  'w', 's', 'd', 'a', 'q', 'e', 'r', 'f', 't', 'g', 'z', 'x', 'c']);
const ALL_KEYS = new Set([...MOTION_KEYS, 'm', ' ', '+', '=', '-', '_']);
const SLIDER_INTERVAL_MS = 50; // one slider event per state broadcast period
const OUTSIDE_MARGIN_DEG = 2;

const keycaps = new Map();
const sliders = [];

const keyLabel = (key) => (key === ' ' ? 'Space' : key.toUpperCase());

function keycap(key) {
  const cap = el('kbd', { class: 'keycap', dataset: { key } }, keyLabel(key));
  keycaps.set(key, cap);
  return cap;
}

function renderKeymap() {
  keycaps.clear();
  const map = $('#keymap');
  const groups = KEY_GROUPS[app.control.mode] || [];
  const rows = groups.map(([plus, minus, what]) =>
    el('div', { class: 'keymap-row' }, el('span', { class: 'keymap-what' }, what),
      keycap(plus), el('span', { class: 'muted' }, '+'), keycap(minus), el('span', { class: 'muted' }, '−')));
  if (app.control.mode === 'cartesian') {
    rows.push(el('p', { class: 'muted small' }, 'X·Y·Z는 도구 끝을 한 번에 5 mm, Roll·Pitch·Yaw는 0.5° 움직입니다 (속도 ×1). 영점 자세를 먼저 설정하세요.'));
  }
  if (app.control.mode === 'gripper') {
    rows.push(el('p', { class: 'muted small' }, 'C 키로 그리퍼를 열고 닫습니다. 그리퍼는 조인트 모드의 Y·H 키로도 움직입니다.'));
  }
  map.replaceChildren(
    el('div', { class: 'keymap-mode' }, rows),
    el('div', { class: 'keymap-common' }, COMMON_KEYS.map(([key, what]) =>
      el('div', { class: 'keymap-row' }, keycap(key), el('span', {}, what)))));
}

function applyStatus(status) {
  if (!status) return;
  const modeBefore = app.control.mode;
  update({ control: { ...app.control, ...status } });
  if (app.control.mode !== modeBefore) renderKeymap();
}

export async function refreshControlStatus() {
  try {
    const answer = await get('/control/status');
    applyStatus(answer.status);
  } catch {
    // The next poll tries again; the buttons already say when the server is away.
  }
}

function describeResponse(response) {
  switch (response.action) {
    case 'joint_move': {
      const name = app.jointNames[response.joint] ?? `Joint ${response.joint + 1}`;
      const delta = `${response.delta > 0 ? '+' : ''}${Number(response.delta).toFixed(1)}°`;
      if (response.success) return [`↔️ ${name} ${delta}`, 'info'];
      // The server's reason (a servo too hot, a goal across the seam) says what to do.
      return response.message
        ? [`⛔ ${name} ${delta} 거부: ${describe(response.message)}`, 'error']
        : [`⛔ ${name} ${delta} 거부됨 (관절 한계 또는 통신)`, 'error'];
    }
    case 'cartesian_move':
      return response.success
        ? [`↔️ 직교 이동 (${CARTESIAN_AXES[response.axis] ?? response.axis})`, 'info']
        : [`⛔ 직교 이동 거부: ${describe(response.message ?? '알 수 없는 이유')}`, 'error'];
    case 'gripper_toggle':
      return response.success
        ? ['✊ 그리퍼 전환', 'info']
        : [`⛔ 그리퍼 전환 거부: ${describe(response.message ?? '알 수 없는 이유')}`, 'error'];
    case 'mode_change':
      return [`🔁 모드: ${MODE_NAMES[response.mode] ?? response.mode}`, 'info'];
    case 'estop':
      return response.active
        ? ['🛑 비상 정지 켜짐: 움직이던 관절은 모두 그 자리에 멈췄습니다 (홈 이동·전체 실행·원격 조작·재생도 끝남).', 'error']
        : ['✅ 비상 정지 해제', 'success'];
    case 'speed_change':
      return [`⚡ 속도 ×${Number(response.multiplier).toFixed(2)}`, 'info'];
    case 'ignored':
      return ['ℹ️ 키보드 제어가 꺼져 있습니다. 먼저 「키보드 제어 시작」을 누르세요.', 'warning'];
    case 'error':
      return [`⚠️ ${describe(response.message)}`, 'error'];
    default:
      return [`${response.action}: ${response.message ?? ''}`, 'info'];
  }
}

function onControlResponse(response) {
  if (response.action === 'mode_change') applyStatus({ mode: response.mode });
  if (response.action === 'estop') {
    applyStatus({ estop_active: response.active });
    correctEmergencyStop(response.active);
  }
  if (response.action === 'speed_change') applyStatus({ speed_multiplier: response.multiplier });
  const [text, kind] = describeResponse(response);
  ticker(text, kind);
}

// --- Keyboard -------------------------------------------------------------------------------

// The digit keys by their place, so that Shift (or a layout with symbols on that row) keeps
// the wrist keys working.
function keyOf(event) {
  const digit = /^Digit([0-9])$/.exec(event.code);
  if (digit && !['-', '_', '+', '='].includes(event.key)) return digit[1];
  return event.key.length === 1 ? event.key.toLowerCase() : event.key;
}

function typingInField(target) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === 'TEXTAREA') return true;
  return target.tagName === 'INPUT' && !['range', 'radio', 'checkbox', 'button'].includes(target.type);
}

function pressCap(key, down) {
  keycaps.get(key)?.classList.toggle('pressed', down);
}

function onKey(event) {
  if (event.ctrlKey || event.altKey || event.metaKey || app.quitting) return;
  if (typingInField(event.target) || document.querySelector('dialog[open]')) return;
  const key = keyOf(event);
  if (!ALL_KEYS.has(key)) return;
  const down = event.type === 'keydown';

  if (key === ' ') {
    // The space bar only ever switches the emergency stop on, also while keyboard control is
    // off; releasing it takes the button, so a second press in panic cannot undo it.
    event.preventDefault();
    if (document.activeElement instanceof HTMLButtonElement) document.activeElement.blur();
    if (down && !event.repeat) engageEmergencyStop();
    pressCap(key, down);
    return;
  }
  if (!app.control.running || !app.robotConnected) {
    if (down && !event.repeat && MOTION_KEYS.has(key) && app.robotConnected) {
      ticker('ℹ️ 키보드 제어가 꺼져 있습니다. 「키보드 제어 시작」을 누르세요.', 'warning');
    }
    return;
  }
  event.preventDefault();
  pressCap(key, down);
  if (down && app.control.estop_active && MOTION_KEYS.has(key)) ticker('🛑 비상 정지 중입니다. 키 입력으로 팔이 움직이지 않습니다.', 'error');
  const heldBack = MOTION_KEYS.has(key) ? calibrationReason() : null;
  if (heldBack) {
    if (down && !event.repeat) ticker(`ℹ️ ${heldBack}`, 'warning');
    return;
  }
  sendKey(key, event.type);
}

function releaseAllKeys() {
  keycaps.forEach((cap) => cap.classList.remove('pressed'));
}

// --- Emergency stop -------------------------------------------------------------------------

// The space key flips the server's emergency stop, so a page whose idea of it is stale
// (another window flipped it) would flip it the wrong way. The page remembers what it asked
// for and flips once more when the answer says otherwise.
// The server ignores a second press of the same key within 30 ms, so the correction waits.
let wantedEstop = null;
let wantedEstopTimer = null;

function requestEmergencyStop(active) {
  wantedEstop = active;
  clearTimeout(wantedEstopTimer);
  wantedEstopTimer = setTimeout(() => { wantedEstop = null; }, 1500);
  sendKey(' ', 'keydown');
  sendKey(' ', 'keyup');
  applyStatus({ estop_active: active });
}

function correctEmergencyStop(active) {
  if (wantedEstop === null) return;
  const wanted = wantedEstop;
  wantedEstop = null;
  if (active !== wanted) setTimeout(() => requestEmergencyStop(wanted), 60);
}

function engageEmergencyStop() {
  if (app.control.estop_active) return;
  if (!app.robotConnected) {
    ticker('🛑 로봇이 연결되어 있지 않습니다 (움직일 수 있는 팔이 없습니다).', 'warning');
    return;
  }
  requestEmergencyStop(true);
}

function toggleEmergencyStop() {
  if (app.control.estop_active) requestEmergencyStop(false);
  else engageEmergencyStop();
}

// --- Sliders and step buttons ---------------------------------------------------------------

class JointSlider {
  constructor(index) {
    this.index = index;
    this.dragging = false;
    this.holdUntil = 0;
    this.lastSent = 0;
    this.pending = null;
    this.timer = null;
    this.outside = false;
    this.position = null;
    this.input = el('input', { type: 'range', min: '-180', max: '180', step: '0.5', value: '0',
      'aria-label': `${app.jointNames[index]} 목표 각도`, style: `--joint-color:${JOINT_COLORS[index]}` });
    this.target = el('span', { class: 'slider-value' }, '—');
    this.minus = el('button', { class: 'step-button', 'aria-label': `${app.jointNames[index]} 감소` }, '−');
    this.plus = el('button', { class: 'step-button', 'aria-label': `${app.jointNames[index]} 증가` }, '+');
    this.name = el('span', { class: 'joint-name' }, `${index + 1}. ${app.jointNames[index]}`);
    this.element = el('div', { class: 'slider-row', dataset: { joint: String(index) } },
      this.name, this.minus, this.input, this.plus, this.target);

    const start = () => { this.dragging = true; };
    const end = () => { this.dragging = false; this.holdUntil = performance.now() + 800; this.flush(); };
    this.input.addEventListener('pointerdown', start);
    this.input.addEventListener('pointerup', end);
    this.input.addEventListener('pointercancel', end);
    this.input.addEventListener('change', end);
    this.input.addEventListener('input', () => this.queue(Number(this.input.value)));
    this.minus.addEventListener('click', () => busy(this.minus, () => moveJoint(index, -stepSize())));
    this.plus.addEventListener('click', () => busy(this.plus, () => moveJoint(index, stepSize())));
  }

  // Sends at most one slider event per broadcast period; the last value always goes out.
  queue(value) {
    this.pending = value;
    this.holdUntil = performance.now() + 800;
    setText(this.target, degrees(value));
    const wait = this.lastSent + SLIDER_INTERVAL_MS - performance.now();
    if (wait <= 0) this.flush();
    else if (!this.timer) this.timer = setTimeout(() => this.flush(), wait);
  }

  flush() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.pending === null) return;
    sendSlider(this.index, this.pending);
    this.lastSent = performance.now();
    this.pending = null;
  }

  // Follows the measured position unless the user is moving the slider; five times a second
  // is smooth enough for a slider and spares repainting it on every state message.
  follow(position, limits) {
    const now = performance.now();
    if (now - (this.lastFollow ?? 0) < 200) return;
    this.lastFollow = now;
    const [a, b] = limits || [-180, 180];
    const low = String(Math.min(a, b));
    const high = String(Math.max(a, b));
    if (this.input.min !== low) this.input.min = low;
    if (this.input.max !== high) this.input.max = high;
    // A slider clamps a joint standing outside its limits to the nearest end, so the smallest
    // nudge would send the joint all the way there: the slider is locked until it is back.
    // The margin keeps a joint resting on a limit, a step either side, from flickering.
    this.position = position;
    const outside = position < Number(low) - OUTSIDE_MARGIN_DEG || position > Number(high) + OUTSIDE_MARGIN_DEG;
    if (outside !== this.outside) {
      this.outside = outside;
      render();  // enables or locks the slider and says why
    }
    if (this.dragging || performance.now() < this.holdUntil) return;
    const value = String(Math.round(position * 2) / 2);
    if (this.input.value !== value) this.input.value = value;
    setText(this.target, degrees(position));
  }

  setEnabled(reason) {
    this.input.disabled = Boolean(reason) || this.outside;
    // A disabled input may never see the pointer go up.
    if (this.input.disabled) this.dragging = false;
    if (this.outside) this.pending = null;
    allow(this.minus, reason);
    allow(this.plus, reason);
  }
}

const stepSize = () => Number($('#step-size').value);

async function moveJoint(index, delta) {
  try {
    await post('/joint/move', { joint_index: index, delta_deg: delta });
    ticker(`↔️ ${app.jointNames[index]} ${delta > 0 ? '+' : ''}${delta}°`, 'info');
  } catch (error) {
    toast(`${app.jointNames[index]}: ${error.userMessage}`, 'error');
  }
}

// --- Rendering ------------------------------------------------------------------------------

function render() {
  const { running, mode, estop_active: estop, speed_multiplier: speed } = app.control;
  const robotReason = robotUnavailableReason();
  document.body.classList.toggle('estop-active', estop);
  document.body.classList.toggle('control-running', running && app.robotConnected);

  const toggle = $('#control-toggle');
  setText(toggle, running ? '⏸ 키보드 제어 중지' : '▶ 키보드 제어 시작');
  toggle.classList.toggle('active', running);
  allow(toggle, running ? (app.serverOnline ? null : robotReason) : robotReason);
  allow($('#mode-button'), robotReason);
  const speedReason = robotReason || (!running ? '속도는 키보드 제어 중에만 바꿀 수 있습니다.' : null);
  allow($('#speed-down'), speedReason);
  allow($('#speed-up'), speedReason);
  setText($('#mode-label'), MODE_NAMES[mode] ?? mode);
  setText($('#speed-value'), `×${Number(speed).toFixed(2)}`);

  const estopButton = $('#estop-button');
  setText(estopButton, estop ? '🛑 비상 정지 중 · 해제' : '🛑 비상 정지');
  estopButton.classList.toggle('engaged', estop);
  estopButton.setAttribute('aria-pressed', String(estop));
  allow(estopButton, app.serverOnline && app.robotConnected ? null : robotReason);

  let status;
  if (robotReason) status = robotReason;
  else if (estop) status = '🛑 비상 정지 중: 키보드·슬라이더·버튼으로 팔을 움직일 수 없습니다. 상단 버튼으로 해제하세요.';
  else if (followerLoopReason()) status = followerLoopReason();
  else if (running) status = '⌨️ 키보드 제어 중: 이 창에 포커스가 있을 때 아래 키로 팔을 움직입니다.';
  else status = '키보드 제어가 꺼져 있습니다. 슬라이더와 ± 버튼은 바로 쓸 수 있습니다.';
  setText($('#control-status'), status);
  $('#control-status').className = `notice notice-${robotReason ? 'muted' : estop ? 'error' : running ? 'success' : 'info'}`;

  // The page also holds back its own slider and step moves during an emergency stop, which
  // the server applies to keyboard moves only.
  const moveReason = robotReason || (estop ? '비상 정지 중입니다.' : null) || followerLoopReason() || calibrationReason();
  sliders.forEach((slider) => slider.setEnabled(moveReason));
  renderSliderReason(moveReason);
}

// A move would switch a joint's torque on while the wizard waits for it to be moved by hand,
// or race a calibration tool that is moving the arm joint by joint.
function calibrationReason() {
  if (app.wizardMeasuring) return '캘리브레이션 측정 중에는 조인트를 손으로 움직입니다. 키보드·슬라이더 이동은 마법사가 끝난 뒤에 쓰세요.';
  if (app.calibrationTool) return '캘리브레이션 작업(홈 이동·전체 실행)이 끝날 때까지 기다리세요.';
  return null;
}

function renderSliderReason(moveReason) {
  const outside = sliders.filter((slider) => slider.outside);
  const reason = moveReason || (outside.length === 0 ? null
    : `${outside.map((slider) => `${app.jointNames[slider.index]} ${degrees(slider.position)}`).join(', ')}: `
      + '관절 한계 밖에 있어 슬라이더를 잠갔습니다. 슬라이더를 움직이면 한계까지 한 번에 이동하기 때문입니다. '
      + '캘리브레이션 마법사로 한계를 다시 정하세요.');
  showReason($('#slider-reason'), reason);
}

export function initControl() {
  renderKeymap();
  const list = $('#slider-list');
  for (let index = 0; index < 6; index++) {
    const slider = new JointSlider(index);
    sliders.push(slider);
    list.append(slider.element);
  }
  onState((state) => {
    if (state.connected !== true || !Array.isArray(state.joint_positions)) return;
    state.joint_positions.slice(0, 6).forEach((position, index) =>
      sliders[index].follow(position, state.joint_limits?.[index]));
  });

  $('#control-toggle').addEventListener('click', (event) => busy(event.currentTarget, async () => {
    try {
      const answer = await post(app.control.running ? '/control/stop' : '/control/start');
      applyStatus(answer.status);
      ticker(answer.running === false || answer.action === 'control_stopped' ? '⏸ 키보드 제어를 멈췄습니다' : '▶ 키보드 제어를 시작했습니다', 'success');
    } catch (error) {
      toast(`키보드 제어: ${error.userMessage}`, 'error');
    } finally {
      render();
    }
  }));
  $('#mode-button').addEventListener('click', () => { sendKey('m', 'keydown'); sendKey('m', 'keyup'); });
  $('#speed-up').addEventListener('click', () => { sendKey('+', 'keydown'); sendKey('+', 'keyup'); });
  $('#speed-down').addEventListener('click', () => { sendKey('-', 'keydown'); sendKey('-', 'keyup'); });
  $('#estop-button').addEventListener('click', toggleEmergencyStop);

  window.addEventListener('keydown', onKey);
  window.addEventListener('keyup', onKey);
  window.addEventListener('blur', releaseAllKeys);

  onEvent('control:response', onControlResponse);
  onEvent('robot:error', (payload) => ticker(`⚠️ ${describe(payload.message ?? '알 수 없는 오류')}`, 'error'));

  // The controller tells only the sender about an emergency stop; polling its status keeps
  // this page right when another page or window changed it.
  setInterval(() => { if (app.serverOnline && !document.hidden) refreshControlStatus(); }, 2000);
  let wasOnline = false;
  onChange(() => {
    if (app.serverOnline && !wasOnline) refreshControlStatus();
    wasOnline = app.serverOnline;
    render();
  });
  render();
}
