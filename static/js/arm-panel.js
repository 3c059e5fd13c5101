// The 3D view panel: the live arm, cartesian and gripper buttons with their refusals in
// words, and the model setup (model, tool point, zero pose, the guided sign check).
import { app, onChange, onState, robotUnavailableReason, followerLoopReason } from './events.js';
import { get, post } from './api.js';
import { onEvent } from './socket.js';
import { describe } from './messages.js';
import { $, el, allow, showReason, busy, setText, confirmAction } from './ui.js';

const AXES = [['X', 'mm'], ['Y', 'mm'], ['Z', 'mm'], ['Roll', '°'], ['Pitch', '°'], ['Yaw', '°']];
let view = null;
let kinematics = null;
let pendingSigns = null;  // the sign check's signs before they are saved

function showResult(text, kind) {
  const line = $('#arm-result');
  line.textContent = text;
  line.className = `notice notice-${kind}`;
  line.hidden = !text;
}

async function refreshKinematics() {
  try {
    kinematics = await get('/kinematics');
    if (pendingSigns) kinematics = { ...kinematics, signs: pendingSigns };
    view?.setKinematics(kinematics);
    renderSetup();
    renderReadout();
  } catch {
    // Shown again with the next connection or setup change.
  }
}

// One press of a cartesian button: `axis` 0..5, `direction` ±1.
async function moveCartesian(axis, direction) {
  const step = Number($('#cartesian-step').value);
  const delta = [0, 0, 0, 0, 0, 0];
  delta[axis] = direction * (axis < 3 ? step : step * 0.1);
  try {
    await post('/cartesian/move', { delta });
    showResult('', 'info');
  } catch (error) {
    showResult(`⛔ ${error.userMessage}`, 'error');
  }
}

async function setGripper(fraction) {
  try {
    await post('/gripper/set', { fraction });
    showResult('', 'info');
  } catch (error) {
    showResult(`⛔ ${error.userMessage}`, 'error');
  }
}

function renderCartesianButtons() {
  const grid = $('#cartesian-buttons');
  grid.replaceChildren(...AXES.flatMap(([name, unit], axis) => [
    el('span', { class: 'keymap-what' }, `${name} (${unit})`),
    el('button', { class: 'step-button', dataset: { axis: String(axis), direction: '-1' }, 'aria-label': `${name} −` }, '−'),
    el('button', { class: 'step-button', dataset: { axis: String(axis), direction: '1' }, 'aria-label': `${name} +` }, '+'),
  ]));
  grid.addEventListener('click', (event) => {
    const button = event.target.closest('button[data-axis]');
    if (button) busy(button, () => moveCartesian(Number(button.dataset.axis), Number(button.dataset.direction)));
  });
}

function renderReadout() {
  if (!view || !kinematics || !view.toolPoint) return;
  const [x, y, z] = view.toolPoint.map((v) => v.toFixed(1));
  const zeroNote = kinematics.zero_set ? '' : ' · 영점 미설정';
  setText($('#arm-readout'), `도구 끝 (${x}, ${y}, ${z}) mm · 피치 ${view.pitch.toFixed(1)}°${zeroNote}`);
  const near = view.nearLimits || [];
  const limits = $('#arm-limits');
  setText(limits, near.map(({ joint, margin }) =>
    `⚠️ ${app.jointNames[joint]}: 한계까지 ${Math.max(0, margin).toFixed(1)}°`).join('  '));
  limits.hidden = near.length === 0;
  const opening = kinematics.gripper_opening;
  setText($('#gripper-state'), typeof opening === 'number'
    ? `그리퍼 열림 ${(opening * 100).toFixed(0)}%` : '그리퍼 범위가 기록되지 않았습니다 (캘리브레이션 마법사).');
}

function renderSetup() {
  if (!kinematics) return;
  $('#arm-model').value = kinematics.model;
  const inputs = ['#tool-x', '#tool-y', '#tool-z'].map((id) => $(id));
  inputs.forEach((input, i) => {
    if (document.activeElement === input) return;
    input.value = kinematics.tool_offset_is_default ? '' : kinematics.tool_offset_mm[i].toFixed(1);
    input.placeholder = kinematics.tool_offset_mm[i].toFixed(1);
  });
  const signs = pendingSigns || kinematics.signs;
  $('#sign-list').replaceChildren(...signs.flatMap((sign, joint) => [
    el('span', {}, `${joint + 1}. ${app.jointNames[joint]} ${sign > 0 ? '' : '(뒤집힘)'}`),
    el('button', { class: 'small-button', dataset: { flip: String(joint) } }, '⇄ 뒤집기'),
  ]));
}

function flipSign(joint) {
  pendingSigns = [...(pendingSigns || kinematics.signs)];
  pendingSigns[joint] = -pendingSigns[joint];
  kinematics = { ...kinematics, signs: pendingSigns };
  view?.setKinematics(kinematics);
  renderSetup();
  setText($('#sign-check-text'), '모델이 팔과 같은 방향으로 움직이면 「방향 저장」을 누르세요.');
}

function toolPointOfInputs() {
  const values = ['#tool-x', '#tool-y', '#tool-z'].map((id) => $(id).value.trim());
  if (values.every((v) => v === '')) return null;
  return values.map((v) => Number(v || 0));
}

async function saveSetup(body) {
  try {
    kinematics = await post('/kinematics/setup', body);
    pendingSigns = null;
    view?.setKinematics(kinematics);
    renderSetup();
    showResult('✅ 저장했습니다.', 'success');
  } catch (error) {
    showResult(`⛔ ${error.userMessage}`, 'error');
  }
}

async function takeZeroPose() {
  const ok = await confirmAction('영점 설정', '팔이 초록 모델과 같은 자세에 있나요? 지금 자세를 영점으로 저장합니다.', '영점 설정');
  if (!ok) return;
  try {
    await post('/calibration/zero');
    // Zeroing keeps the zeros in memory; saving the setup writes them to the file.
    await saveSetup({ model: kinematics.model, signs: pendingSigns || kinematics.signs, tool_point_mm: toolPointOfInputs() });
  } catch (error) {
    showResult(`⛔ ${error.userMessage}`, 'error');
  }
}

async function handGuide(enabled) {
  try {
    const answer = await post('/kinematics/hand-guide', { enabled });
    // A servo too hot keeps its torque off: the answer says which.
    if (answer.message) showResult(`⚠️ ${describe(answer.message)}`, 'warning');
    $('#sign-check-torque-off').dataset.on = String(enabled);
    setText($('#sign-check-torque-off'), enabled ? '🔒 토크 켜기' : '🔓 토크 끄기');
    if (enabled) setText($('#sign-check-text'), '이제 관절을 하나씩 손으로 움직이세요. 모델이 반대로 돌면 그 관절의 「뒤집기」를 누르세요.');
  } catch (error) {
    showResult(`⛔ ${error.userMessage}`, 'error');
  }
}

function render() {
  const reason = robotUnavailableReason() || followerLoopReason();
  document.querySelectorAll('#cartesian-buttons button, #gripper-open, #gripper-half, #gripper-close, #zero-pose-take, #sign-check-torque-off')
    .forEach((button) => allow(button, reason));
  showReason($('#arm-reason'), reason);
}

async function startView() {
  try {
    const { ArmView } = await import('./arm-view.js');
    view = new ArmView($('#arm-view'));
    window.armView = view;  // for checking the view from the browser's console
    if (kinematics) view.setKinematics(kinematics);
  } catch (error) {
    $('#arm-view').replaceChildren(el('p', { class: 'notice notice-warning' },
      `3D 보기를 열 수 없습니다 (WebGL 없음): ${error.message}`));
  }
}

// three.js is most of the page's weight: the 3D view's code loads when the view first comes
// near the screen, so the first screen never waits for it.
function startViewWhenSeen() {
  if (!('IntersectionObserver' in window)) { startView(); return; }
  const observer = new IntersectionObserver((entries) => {
    if (!entries.some((entry) => entry.isIntersecting)) return;
    observer.disconnect();
    startView();
  }, { rootMargin: '200px' });
  observer.observe($('#arm-view'));
}

export function initArmPanel() {
  renderCartesianButtons();
  $('#gripper-open').addEventListener('click', (e) => busy(e.currentTarget, () => setGripper(1)));
  $('#gripper-half').addEventListener('click', (e) => busy(e.currentTarget, () => setGripper(0.5)));
  $('#gripper-close').addEventListener('click', (e) => busy(e.currentTarget, () => setGripper(0)));
  $('#arm-setup-save').addEventListener('click', (e) => busy(e.currentTarget, () =>
    saveSetup({ model: $('#arm-model').value, tool_point_mm: toolPointOfInputs() })));
  $('#zero-pose-show').addEventListener('click', (e) => {
    const shown = e.currentTarget.getAttribute('aria-pressed') !== 'true';
    e.currentTarget.setAttribute('aria-pressed', String(shown));
    view?.showZeroPose(shown);
  });
  $('#zero-pose-take').addEventListener('click', (e) => busy(e.currentTarget, takeZeroPose));
  $('#sign-check-torque-off').addEventListener('click', (e) =>
    busy(e.currentTarget, () => handGuide(e.currentTarget.dataset.on !== 'true')));
  $('#sign-check-save').addEventListener('click', (e) => busy(e.currentTarget, () =>
    saveSetup({ model: kinematics.model, signs: pendingSigns || kinematics.signs, tool_point_mm: toolPointOfInputs() })));
  $('#sign-list').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-flip]');
    if (button && kinematics) flipSign(Number(button.dataset.flip));
  });
  onState((state) => {
    if (state.connected !== true || !Array.isArray(state.joint_positions)) return;
    view?.setState(state.joint_positions, state.joint_limits);
    renderReadout();
  });
  onEvent('arm:goals', (payload) => view?.setGoals(payload.joint_goals));
  onEvent('health:update', (payload) => { if (Array.isArray(payload.servos)) view?.setHealth(payload.servos); });
  // The gripper's opening and the zero change outside this panel (keys, the calibration tab).
  onEvent('control:response', (response) => {
    if (response.action === 'gripper_toggle') refreshKinematics();
  });
  let wasConnected = false;
  onChange(() => {
    render();
    if (app.robotConnected && !wasConnected) refreshKinematics();
    wasConnected = app.robotConnected;
  });
  render();
  startViewWhenSeen();
  refreshKinematics();
  setInterval(() => { if (app.robotConnected && !document.hidden) refreshKinematics(); }, 5000);
}
