// Calibration panel: the step-by-step wizard with its live view of every joint's tracked
// and recorded range, the calibration log, homing, zeroing, the full run, loading the
// default file and the calibration flags.
import { app, onChange, robotUnavailableReason, serverUnavailableReason, update } from './events.js';
import { get, post } from './api.js';
import { onEvent } from './socket.js';
import { fraction, jointLabel, railOffset } from './joints.js';
import { refreshPorts } from './teleop.js';
import { $, el, allow, showReason, toast, confirmAction, busy, setText, degrees } from './ui.js';

const POLL_INTERVAL_MS = 100; // about ten samples a second while measuring
const OFFLINE_POLL_INTERVAL_MS = 1000;
const WIZARD_POLL_INTERVAL_MS = 2000;
const ALL_MEASURED = '모든 조인트를 측정했습니다. \'Next Step\'을 누르면 저장합니다.';
const LOG_LIMIT = 300;
const INTRO = [
  '캘리브레이션 마법사는 각 조인트가 움직일 수 있는 범위를 손으로 측정해 소프트웨어 한계로 저장합니다.',
  '',
  '▶ \'Next Step\'을 누르면 모든 서보의 토크가 꺼집니다. 팔이 떨어지지 않도록 손으로 받쳐 주세요.',
  '• 조인트마다 한쪽 끝으로 옮겨 \'Record Min\', 반대쪽 끝으로 옮겨 \'Record Max\'를 누릅니다.',
  '• 또는 조인트를 양 끝까지 천천히 움직인 뒤 \'Auto-record\'를 누르면 추적된 범위가 기록됩니다.',
].join('\n');
const INTRO_LEADER = [
  '리더 팔을 측정합니다. 리더의 토크는 처음부터 끝까지 꺼져 있고, 팔로워는 그대로 있습니다.',
  '',
  '▶ \'Next Step\'을 누르면 리더의 포트를 엽니다.',
  '• 조인트마다 리더를 한쪽 끝으로 옮겨 \'Record Min\', 반대쪽 끝으로 옮겨 \'Record Max\'를 누릅니다.',
  '• 저장하면 leader.json이 됩니다. 원격 조작은 이 파일로 리더의 각 관절 범위를 팔로워의 범위에 맞춥니다.',
].join('\n');

const wizard = {
  step: 0,
  maxSteps: 2,
  jointIndex: 0,
  view: null,       // the latest live view record
  working: false,   // a wizard request is in flight
  changes: 0,       // step changes made by this page, so an overtaken status answer is dropped
  statusPending: false,
  polling: false,
  arm: 'follower',  // the arm the wizard measures: 'follower' or 'leader'
  leaderPort: null,
};
const rows = [];

// --- Live view ------------------------------------------------------------------------------

class CalibrationRow {
  constructor(index) {
    this.index = index;
    this.band = el('div', { class: 'cal-band' });
    this.recordedMin = el('div', { class: 'cal-recorded min', title: '기록된 최소' });
    this.recordedMax = el('div', { class: 'cal-recorded max', title: '기록된 최대' });
    this.current = el('div', { class: 'bar-marker' });
    this.rail = el('div', { class: 'bar-rail' }, this.current);
    this.track = el('div', { class: 'bar-track' }, this.band, this.recordedMin, this.recordedMax, this.rail);
    this.name = el('span', { class: 'joint-name' }, jointLabel(app.jointNames[index], index));
    this.state = el('span', { class: 'cal-joint-state' }, '');
    this.figures = el('span', { class: 'cal-figures' }, '');
    this.scaleLow = el('span', {}, '');
    this.scaleHigh = el('span', {}, '');
    this.element = el('div', { class: 'cal-row', dataset: { joint: String(index) } },
      el('div', { class: 'cal-row-head' }, this.name, this.state), this.track,
      el('div', { class: 'cal-scale' }, this.scaleLow, this.scaleHigh), this.figures);
  }

  update(view, jointIndex, measuring) {
    const i = this.index;
    const position = measuring ? view?.realtime_current_positions?.[i] : null;
    const trackedMin = view?.realtime_min_positions?.[i] ?? null;
    const trackedMax = view?.realtime_max_positions?.[i] ?? null;
    const recordedMin = view?.recorded_min?.[i] ?? null;
    const recordedMax = view?.recorded_max?.[i] ?? null;
    const values = [position, trackedMin, trackedMax, recordedMin, recordedMax].filter((v) => typeof v === 'number');
    // The wizard follows each joint in degrees of its servo's turn, 0° .. 360°; a joint turned
    // across the servo's seam goes past either end, and the bar widens with it.
    const low = Math.min(0, ...values);
    const high = Math.max(360, ...values);
    const at = (value) => `${(fraction(value, low, high) * 100).toFixed(2)}%`;
    setText(this.scaleLow, degrees(low, 0));
    setText(this.scaleHigh, degrees(high, 0));

    this.current.hidden = typeof position !== 'number';
    if (!this.current.hidden) this.rail.style.transform = railOffset(fraction(position, low, high));
    this.band.hidden = trackedMin === null || trackedMax === null;
    if (!this.band.hidden) {
      this.band.style.left = at(trackedMin);
      this.band.style.width = `calc(${at(trackedMax)} - ${at(trackedMin)})`;
    }
    this.recordedMin.hidden = recordedMin === null;
    if (!this.recordedMin.hidden) this.recordedMin.style.left = at(recordedMin);
    this.recordedMax.hidden = recordedMax === null;
    if (!this.recordedMax.hidden) this.recordedMax.style.left = at(recordedMax);

    const done = measuring && (i < jointIndex || (recordedMin !== null && recordedMax !== null));
    const active = measuring && i === jointIndex;
    this.element.classList.toggle('active', active);
    this.element.classList.toggle('done', done && !active);
    setText(this.state, active ? '👉 지금 측정' : done ? '✅ 기록됨' : measuring ? '대기' : '');
    setText(this.figures, measuring
      ? `현재 ${degrees(position)} · 추적 ${degrees(trackedMin)} ~ ${degrees(trackedMax)} · 기록 ${degrees(recordedMin)} ~ ${degrees(recordedMax)}`
      : '');
  }
}

function renderLiveView() {
  const measuring = wizard.step === 2;
  rows.forEach((row, index) => {
    setText(row.name, jointLabel(app.jointNames[index], index));
    row.update(wizard.view, wizard.jointIndex, measuring);
  });
}

async function pollLiveView() {
  if (wizard.polling) return;
  wizard.polling = true;
  while (wizard.step === 2 && !app.quitting) {
    const started = performance.now();
    try {
      const answer = await get('/calibration/wizard/realtime');
      if (wizard.step !== 2) break;
      wizard.view = answer.status;
      followJoint(answer.status?.current_joint_index ?? wizard.jointIndex);
      renderLiveView();
      render();
    } catch {
      // A missed sample is harmless; the next one follows shortly.
    }
    // While the server is away, one attempt a second is enough.
    const interval = app.serverOnline ? POLL_INTERVAL_MS : OFFLINE_POLL_INTERVAL_MS;
    const wait = Math.max(20, interval - (performance.now() - started));
    await new Promise((resolve) => setTimeout(resolve, wait));
  }
  wizard.polling = false;
}

function setStep(step, maxSteps = wizard.maxSteps) {
  wizard.changes += 1;
  wizard.step = step;
  wizard.maxSteps = maxSteps;
  if (step === 2) pollLiveView();
  renderLiveView();
  render();
  // Moves of the follower wait while it is measured by hand; the leader's wizard leaves it alone.
  update({ wizardMeasuring: step === 2 && wizard.arm === 'follower' });
}

// Status of a record answer: the calibration status record.
function applyRecordStatus(status) {
  if (!status) return;
  followJoint(status.current_joint_index);
  wizard.view = {
    ...(wizard.view || {}),
    current_joint_index: status.current_joint_index,
    realtime_min_positions: status.realtime_min,
    realtime_max_positions: status.realtime_max,
    recorded_min: status.recorded_min,
    recorded_max: status.recorded_max,
  };
  renderLiveView();
  render();
}

// The joint being measured; when it moves on, the instructions name the new one (the
// server's message named the joint measured when the step began).
function followJoint(index) {
  const movedOn = wizard.step === 2 && index !== wizard.jointIndex;
  wizard.jointIndex = index;
  if (!movedOn) return;
  if (index >= 6) {
    showMessage(ALL_MEASURED);
    return;
  }
  const name = app.jointNames[index];
  showMessage(`📋 현재 측정 중: ${name} (조인트 ${index + 1}/6)\n\n`
    + `• ${name}를 최소 위치로 이동하고 'Record Min' 버튼을 클릭하세요\n`
    + '• 그 다음 최대 위치로 이동하고 \'Record Max\' 버튼을 클릭하세요');
}

// --- Wizard actions -------------------------------------------------------------------------

function showMessage(text, kind = 'info') {
  const box = $('#wizard-message');
  box.textContent = text;
  box.className = `wizard-message notice-${kind}`;
}

async function nextStep() {
  if (wizard.step === 0 && wizard.arm === 'follower') {
    const ok = await confirmAction('🖐️ 토크가 꺼집니다',
      '측정을 시작하면 모든 서보의 토크가 꺼져 팔이 힘없이 내려올 수 있습니다. 팔을 손으로 받친 뒤 계속하세요.', '토크 끄고 시작');
    if (!ok) return;
  }
  wizard.working = true;
  render();
  try {
    const answer = await post('/calibration/wizard/step');
    // A saved calibration can still end with joints left without torque: the arm is not
    // ready to let go of then, and the page must not look as if it were.
    const limp = answer.status === 'success' && answer.message.includes('⚠️ Failed to enable torque');
    const kind = answer.ok === false ? 'error' : limp ? 'warning' : answer.status === 'success' ? 'success' : 'info';
    showMessage(answer.message, kind);
    addLog(kind, answer.message.split('\n')[0]);
    if (limp) {
      addLog('warning', answer.message.slice(answer.message.indexOf('⚠️')));
      toast('⚠️ 캘리브레이션은 저장했지만 토크가 꺼진 조인트가 있습니다. 팔을 받쳐 주세요.', 'warning');
    } else if (answer.status === 'success') {
      toast(wizard.arm === 'leader' ? '🎉 리더 캘리브레이션을 leader.json에 저장했습니다.' : '🎉 캘리브레이션을 저장했습니다.', 'success');
    }
    if (answer.status === 'success' && wizard.arm === 'follower') refreshFlags();
    wizard.working = false;
    setStep(answer.step, answer.max_steps);
  } catch (error) {
    wizard.working = false;
    toast(`Next Step: ${error.userMessage}`, 'error');
    render();
  }
}

async function record(path, label) {
  try {
    const answer = await post(path);
    applyRecordStatus(answer.status);
  } catch (error) {
    toast(`${label}: ${error.userMessage}`, 'error');
  }
}

async function resetWizard() {
  if (wizard.step !== 0) {
    const ok = await confirmAction('↺ 마법사 초기화', '기록한 범위를 모두 지우고 처음으로 돌아갑니다. 토크는 꺼진 채로 남습니다.', '초기화');
    if (!ok) return;
  }
  try {
    await post('/calibration/wizard/reset');
    wizard.view = null;
    wizard.jointIndex = 0;
    showMessage(introText());
    addLog('info', '캘리브레이션 마법사를 초기화했습니다.');
    setStep(0);
  } catch (error) {
    toast(`초기화: ${error.userMessage}`, 'error');
  }
}

export async function refreshWizard() {
  if (wizard.working || wizard.statusPending) return;
  const changes = wizard.changes;
  wizard.statusPending = true;
  try {
    const [answer, chosen] = await Promise.all([get('/calibration/wizard/status'), get('/calibration/wizard/arm')]);
    // This page's own step or reset answers instead, and may have overtaken this one.
    if (wizard.working || wizard.changes !== changes) return;
    if (answer.current_step !== wizard.step) {
      if (answer.current_step === 2) showMessage('측정 단계가 진행 중입니다. 조인트를 기록하거나 \'Next Step\'을 누르세요.');
      if (answer.current_step === 3) showMessage(ALL_MEASURED);
    }
    const armChanged = showArm(chosen.arm, chosen.leader_port);
    if ((answer.current_step !== wizard.step || armChanged) && answer.current_step === 0) showMessage(introText());
    setStep(answer.current_step, answer.max_steps);
  } catch (error) {
    showReason($('#wizard-reason'), error.userMessage);
  } finally {
    wizard.statusPending = false;
  }
}

// --- Which arm -----------------------------------------------------------------------------

const introText = () => (wizard.arm === 'leader' ? INTRO_LEADER : INTRO);

// The server's choice shown in the radio buttons and the port field; true when it changed.
function showArm(arm = 'follower', leaderPort = null) {
  const changed = arm !== wizard.arm || leaderPort !== wizard.leaderPort;
  wizard.arm = arm;
  wizard.leaderPort = leaderPort;
  document.querySelectorAll('input[name="wizard-arm"]').forEach((radio) => { radio.checked = radio.value === arm; });
  const field = $('#wizard-leader-port');
  if (leaderPort && document.activeElement !== field) field.value = leaderPort;
  return changed;
}

async function chooseArm() {
  const arm = document.querySelector('input[name="wizard-arm"]:checked')?.value ?? 'follower';
  const leaderPort = $('#wizard-leader-port').value.trim();
  wizard.changes += 1;  // a status answer on its way may still name the old arm
  try {
    const answer = await post('/calibration/wizard/arm', { arm, leader_port: leaderPort || null });
    showArm(answer.arm, answer.leader_port);
    showMessage(introText());
    addLog('info', answer.message);
  } catch (error) {
    toast(`측정할 팔: ${error.userMessage}`, 'error');
    showArm(wizard.arm, wizard.leaderPort);
  }
  render();
}

// --- Tools ----------------------------------------------------------------------------------

// The calibration status endpoint reloads the calibration file, which would throw away
// offsets that zeroing keeps in memory only; so the flags are refreshed after the actions
// that save or load a file, and otherwise only on request.
async function runTool(button, { path, method = 'POST', confirm, success, refreshAfter = true }) {
  if (confirm) {
    const ok = await confirmAction(...confirm);
    if (!ok) return;
  }
  update({ calibrationTool: true });
  await busy(button, async () => {
    try {
      const answer = method === 'GET' ? await get(path) : await post(path);
      const text = success(answer);
      addLog('success', text);
      toast(text, 'success');
    } catch (error) {
      addLog('error', error.userMessage);
      toast(error.userMessage, 'error');
    } finally {
      update({ calibrationTool: false });
    }
  });
  if (refreshAfter) refreshFlags();
}

const formatOffsets = (offsets) => (Array.isArray(offsets)
  ? offsets.map((radians) => `${((radians * 180) / Math.PI).toFixed(1)}°`).join(', ')
  : '');

const FLAG_LABELS = [
  ['is_calibrated', '캘리브레이션 완료'],
  ['has_calibration_file', '캘리브레이션 파일'],
  ['joint_ranges_valid', '관절 범위 저장됨'],
  ['calibration_valid', '로봇 위치 확인'],
  ['robot_connected', '로봇 연결'],
];

let flagsLoaded = false;
export function refreshFlagsOnce() {
  if (!flagsLoaded) refreshFlags();
}

export async function refreshFlags() {
  flagsLoaded = true;
  const box = $('#cal-flags');
  try {
    const answer = await get('/calibration/status');
    box.replaceChildren(...FLAG_LABELS.map(([key, label]) => {
      const value = answer[key];
      const [mark, kind] = value === true ? ['✅', 'yes'] : value === false ? ['❌', 'no'] : ['➖', 'unknown'];
      return el('span', { class: `flag flag-${kind}`, dataset: { flag: key }, title: value === null ? '로봇이 연결되면 확인합니다' : '' },
        `${mark} ${label}`);
    }));
  } catch (error) {
    box.replaceChildren(el('span', { class: 'muted' }, `상태를 읽지 못했습니다: ${error.userMessage}`));
  }
}

// --- Log ------------------------------------------------------------------------------------

const LEVEL_MARKS = { info: 'ℹ️', success: '✅', warning: '⚠️', error: '❌' };

function addLog(level, message) {
  const log = $('#cal-log');
  const time = new Date().toTimeString().slice(0, 8);
  log.append(el('li', { class: `log-${level}` },
    el('time', {}, time), el('span', { class: 'log-mark' }, LEVEL_MARKS[level] ?? '•'), el('span', {}, message)));
  while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
  log.scrollTop = log.scrollHeight;
}

// --- Rendering ------------------------------------------------------------------------------

function render() {
  const serverReason = serverUnavailableReason();
  // The leader's wizard needs the server only; its port opens at the first step.
  const robotReason = wizard.arm === 'leader' ? serverReason : robotUnavailableReason();
  const measuring = wizard.step === 2;
  const allDone = measuring && wizard.jointIndex >= 6;
  const next = $('#wizard-next');
  setText(next, wizard.step === 3 ? '💾 Next Step (저장)' : wizard.step === 0 ? '▶ Next Step (시작)' : '▶ Next Step');
  next.classList.toggle('attention', allDone || wizard.step === 3);
  const toolRunning = app.calibrationTool ? '홈 이동·영점·전체 실행이 진행 중입니다. 끝난 뒤에 쓰세요.' : null;
  allow(next, robotReason || (wizard.working ? '처리 중입니다…' : null) || (wizard.step === 0 ? toolRunning : null));

  let recordReason = robotReason;
  if (!recordReason && !measuring) recordReason = '측정 단계에서만 기록할 수 있습니다. \'Next Step\'으로 시작하세요.';
  if (!recordReason && allDone) recordReason = '모든 조인트를 기록했습니다. \'Next Step\'을 눌러 계속하세요.';
  allow($('#record-min'), recordReason);
  allow($('#record-max'), recordReason);
  allow($('#auto-record'), recordReason);
  allow($('#wizard-reset'), serverReason);
  const armReason = serverReason || (wizard.step !== 0 || wizard.working ? '마법사가 진행 중입니다. 끝내거나 초기화한 뒤 바꾸세요.' : null);
  document.querySelectorAll('input[name="wizard-arm"]').forEach((radio) => allow(radio, armReason));
  allow($('#wizard-leader-port'), armReason);
  showReason($('#wizard-reason'), robotReason || (measuring ? recordReason : null));

  const stepLabel = $('#wizard-step');
  const joint = measuring && !allDone ? ` · ${app.jointNames[wizard.jointIndex]} (조인트 ${wizard.jointIndex + 1}/6)` : '';
  setText(stepLabel, wizard.step === 0 ? '대기 중' : wizard.step === 2 ? `Step 1/${wizard.maxSteps} 범위 측정${joint}` : `Step 2/${wizard.maxSteps} 저장`);
  document.querySelectorAll('#cal-stepper li').forEach((item) => {
    const at = Number(item.dataset.step);
    item.classList.toggle('current', at === wizard.step);
    item.classList.toggle('passed', at < wizard.step && wizard.step !== 0);
  });

  // Only one tool at a time, and none that moves the arm during an emergency stop, which
  // the server applies to keyboard moves only.
  const toolsReason = robotReason || (wizard.step !== 0 ? '캘리브레이션 마법사가 진행 중입니다. 끝내거나 초기화한 뒤 쓰세요.' : null) || toolRunning;
  const movingReason = toolsReason || (app.control.estop_active ? '비상 정지 중에는 팔을 움직이는 작업을 쓸 수 없습니다.' : null);
  ['#cal-home', '#cal-run'].forEach((id) => allow($(id), movingReason));
  allow($('#cal-zero'), toolsReason);
  allow($('#cal-load'), serverReason || (wizard.step !== 0 ? '캘리브레이션 마법사가 진행 중입니다.' : null) || toolRunning);
  allow($('#cal-flags-refresh'), serverReason);
  showReason($('#tools-reason'), movingReason);
}

export function initCalibration() {
  const list = $('#cal-joints');
  for (let index = 0; index < 6; index++) {
    const row = new CalibrationRow(index);
    rows.push(row);
    list.append(row.element);
  }
  showMessage(INTRO);
  $('#wizard-next').addEventListener('click', nextStep);
  document.querySelectorAll('input[name="wizard-arm"]').forEach((radio) => radio.addEventListener('change', chooseArm));
  $('#wizard-leader-port').addEventListener('focus', refreshPorts);
  $('#wizard-leader-port').addEventListener('change', () => {
    // A port typed in is the leader's: choosing it picks the leader.
    if ($('#wizard-leader-port').value.trim()) document.querySelector('input[name="wizard-arm"][value="leader"]').checked = true;
    chooseArm();
  });
  $('#record-min').addEventListener('click', (event) => busy(event.currentTarget, () => record('/calibration/wizard/record-min', 'Record Min')));
  $('#record-max').addEventListener('click', (event) => busy(event.currentTarget, () => record('/calibration/wizard/record-max', 'Record Max')));
  $('#auto-record').addEventListener('click', (event) => busy(event.currentTarget, () => record('/calibration/wizard/auto-record', 'Auto-record')));
  $('#wizard-reset').addEventListener('click', resetWizard);
  $('#cal-flags-refresh').addEventListener('click', (event) => busy(event.currentTarget, refreshFlags));
  $('#cal-log-clear').addEventListener('click', () => $('#cal-log').replaceChildren());

  $('#cal-home').addEventListener('click', (event) => runTool(event.currentTarget, {
    path: '/calibration/home',
    confirm: ['🏠 홈 위치로 이동', '팔이 저장된 홈 자세로 조인트마다 차례로 움직입니다. 주변을 비우세요.', '이동'],
    success: () => '🏠 홈 위치로 이동했습니다.',
  }));
  $('#cal-zero').addEventListener('click', (event) => runTool(event.currentTarget, {
    path: '/calibration/zero',
    confirm: ['0️⃣ 영점 설정', '지금 자세를 영점으로 삼습니다. 팔은 움직이지 않고, 파일에는 「전체 실행」이나 마법사가 끝날 때 저장됩니다.', '영점 설정'],
    success: (answer) => `0️⃣ 영점을 설정했습니다 (오프셋 ${formatOffsets(answer.offsets)}).`,
    refreshAfter: false,
  }));
  $('#cal-run').addEventListener('click', (event) => runTool(event.currentTarget, {
    path: '/calibration/run',
    confirm: ['🔁 전체 실행', '홈 위치로 이동한 뒤 영점을 잡고 캘리브레이션 파일에 저장합니다. 팔이 움직입니다.', '실행'],
    success: (answer) => `💾 캘리브레이션을 저장했습니다: ${answer.file}`,
  }));
  $('#cal-load').addEventListener('click', (event) => runTool(event.currentTarget, {
    path: '/calibration/load',
    method: 'GET',
    confirm: ['📂 기본값 불러오기', '기본 캘리브레이션(default.json)을 불러와 지금의 관절 한계를 바꿉니다.', '불러오기'],
    success: () => '📂 기본 캘리브레이션을 불러왔습니다.',
  }));

  onEvent('calibration:log', (payload) => addLog(payload.level || 'info', payload.message ?? ''));
  // Another window may start or end the wizard; this page must know, because it holds back
  // arm moves while the wizard measures.
  setInterval(() => { if (app.serverOnline && !document.hidden) refreshWizard(); }, WIZARD_POLL_INTERVAL_MS);
  let wasOnline = false;
  onChange(() => {
    if (app.serverOnline && !wasOnline) refreshWizard();
    wasOnline = app.serverOnline;
    render();
  });
  renderLiveView();
  render();
}
