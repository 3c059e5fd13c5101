// Motor setup panel: choose the arm's role, find the bus adapter's port, then give each
// motor of the list its id, one screen per motor; check and reset single ids for repairs.
import { app, onChange, update, serverUnavailableReason } from './events.js';
import { get, post } from './api.js';
import { $, el, allow, showReason, toast, confirmAction, busy, setText } from './ui.js';

const ROLES = [
  ['follower', '🤖 팔로워 (follower)', '명령을 받아 움직이는 팔'],
  ['leader', '🕹️ 리더 (leader)', '사람이 손으로 움직여 따라 하게 하는 팔'],
];
const STATUS_NAMES = {
  idle: '대기', finding_port: '포트 찾는 중', port_found: '포트 찾음', configuring_motor: '모터 설정 중',
  motor_configured: '모터 설정됨', completed: '완료', error: '오류',
};

const wizard = {
  screen: 'role',        // role, port, motor, done
  role: 'follower',
  motors: [],            // motor entries {name, id, description}
  portsBefore: null,     // device names listed while the adapter was plugged in
  port: null,
  motorIndex: 0,
  results: new Map(),    // motor id -> {ok, text}
  working: false,
};

function setScreen(screen) {
  wizard.screen = screen;
  update({ setupActive: screen !== 'role' });
  renderScreen();
}

// --- Screens --------------------------------------------------------------------------------

function roleScreen() {
  const reason = serverUnavailableReason();
  const start = el('button', { class: 'primary', id: 'setup-start' }, '설정 시작 ▶');
  allow(start, reason);
  start.addEventListener('click', () => busy(start, startSetup));
  return el('div', { class: 'setup-screen' },
    el('h3', {}, '1️⃣ 어떤 팔을 설정할까요?'),
    el('div', { class: 'role-options' }, ROLES.map(([value, title, hint]) =>
      el('label', { class: 'role-option' },
        el('input', { type: 'radio', name: 'robot-role', value, checked: wizard.role === value,
          onchange: () => { wizard.role = value; } }),
        el('strong', {}, title), el('span', { class: 'muted' }, hint)))),
    el('p', { class: 'notice notice-warning' },
      '⚠️ 설정을 시작하면 로봇 연결이 끊어지고 모든 서보의 토크가 꺼집니다. 팔이 떨어지지 않도록 받쳐 주세요. 설정이 끝날 때까지 자동으로 다시 연결되지 않습니다.'),
    el('div', { class: 'actions' }, start),
    reason ? el('p', { class: 'reason' }, `⛔ ${reason}`) : null);
}

async function startSetup() {
  try {
    const answer = await post('/setup/start', { robot_type: wizard.role });
    wizard.motors = answer.motors || [];
    wizard.results.clear();
    wizard.portsBefore = null;
    wizard.port = null;
    wizard.motorIndex = 0;
    toast('🔧 모터 설정을 시작했습니다. 로봇 연결을 해제했습니다.', 'info');
    if (wizard.motors.length === 0) toast(`역할 ${answer.robot_type}에는 모터 목록이 없습니다.`, 'warning');
    setScreen('port');
    refreshStatus();
  } catch (error) {
    toast(`설정 시작: ${error.userMessage}`, 'error');
  }
}

function portScreen() {
  const reason = serverUnavailableReason();
  const listButton = el('button', { id: 'ports-before-button' }, '📋 현재 포트 목록 저장');
  const findButton = el('button', { class: 'primary', id: 'find-port-button' }, '🔍 포트 찾기');
  allow(listButton, reason);
  allow(findButton, reason || (!wizard.portsBefore ? '먼저 어댑터를 꽂은 채 포트 목록을 저장하세요.' : null));
  listButton.addEventListener('click', () => busy(listButton, listPortsBefore));
  findButton.addEventListener('click', () => busy(findButton, findPort));

  const manualInput = el('input', { id: 'setup-manual-port', type: 'text', placeholder: '/dev/ttyUSB0, COM3 …',
    autocomplete: 'off', spellcheck: 'false' });
  const manualButton = el('button', { id: 'setup-manual-port-button' }, '이 포트 사용');
  manualButton.addEventListener('click', () => {
    const port = manualInput.value.trim();
    if (!port) {
      toast('포트 이름을 입력하세요.', 'warning');
      return;
    }
    usePort(port, `✅ 입력한 포트 ${port}을(를) 씁니다.`);
  });

  const found = wizard.port
    ? el('div', { class: 'notice notice-success', id: 'setup-port-found' },
      el('p', {}, `✅ 모터 버스 포트: ${wizard.port}`),
      el('p', {}, 'USB 케이블을 뽑았다면 다시 꽂은 뒤 다음으로 넘어가세요.'),
      el('button', { class: 'primary', onclick: () => { wizard.motorIndex = 0; setScreen('motor'); } }, '모터 설정으로 ▶'))
    : null;

  return el('div', { class: 'setup-screen' },
    el('h3', {}, '2️⃣ 모터 버스 포트 찾기'),
    el('ol', { class: 'instructions' },
      el('li', {}, '모터 버스 어댑터(USB)를 컴퓨터에 꽂은 상태에서 「현재 포트 목록 저장」을 누르세요.',
        wizard.portsBefore
          ? el('div', { class: 'muted small', id: 'ports-before-list' }, `저장된 목록: ${wizard.portsBefore.length ? wizard.portsBefore.join(', ') : '(없음)'}`)
          : null,
        el('div', { class: 'actions' }, listButton)),
      el('li', {}, '어댑터의 USB 케이블을 뽑은 뒤 「포트 찾기」를 누르세요. 어댑터가 알려진 제품이면 뽑지 않아도 바로 찾습니다.',
        el('div', { class: 'actions' }, findButton))),
    el('details', { class: 'manual-port' },
      el('summary', {}, '포트를 이미 알고 있나요? 직접 입력'),
      el('div', { class: 'actions' }, manualInput, manualButton)),
    found,
    reason ? el('p', { class: 'reason' }, `⛔ ${reason}`) : null);
}

async function listPortsBefore() {
  try {
    const answer = await get('/setup/ports-before');
    wizard.portsBefore = answer.ports || [];
    renderScreen();
  } catch (error) {
    toast(`포트 목록: ${error.userMessage}`, 'error');
  }
}

async function findPort() {
  try {
    const answer = await post('/setup/find-port', { ports_before: wizard.portsBefore || [] });
    const how = answer.method === 'pid' ? ' (USB 제품 번호로 찾았습니다. 케이블을 뽑을 필요가 없습니다)' : '';
    usePort(answer.port, `✅ 포트를 찾았습니다: ${answer.port}${how}`);
    refreshStatus();
  } catch (error) {
    toast(error.userMessage, 'error', 12);
  }
}

function usePort(port, message) {
  wizard.port = port;
  toast(message, 'success');
  renderScreen();
}

function motorScreen() {
  const motor = wizard.motors[wizard.motorIndex];
  if (!motor) return doneScreen();
  const reason = serverUnavailableReason();
  const configure = el('button', { class: 'primary big', id: 'configure-motor' }, `⚙️ Configure · ID ${motor.id}로 설정`);
  allow(configure, reason);
  configure.addEventListener('click', () => busy(configure, () => configureMotor(motor)));
  const result = wizard.results.get(motor.id);
  const previous = el('button', { onclick: () => { wizard.motorIndex -= 1; renderScreen(); } }, '◀ 이전 모터');
  allow(previous, wizard.motorIndex === 0 ? '첫 번째 모터입니다.' : null);
  const last = wizard.motorIndex === wizard.motors.length - 1;
  const next = el('button', { class: result?.ok ? 'primary' : '', id: 'next-motor',
    onclick: () => { wizard.motorIndex += 1; if (last) setScreen('done'); else renderScreen(); } },
  last ? '완료 ▶' : (result?.ok ? '다음 모터 ▶' : '건너뛰기 ▶'));

  return el('div', { class: 'setup-screen motor-screen' },
    el('h3', {}, `3️⃣ 모터 ${wizard.motorIndex + 1}/${wizard.motors.length}: ${motor.name}`),
    el('div', { class: 'motor-card' },
      el('div', { class: 'motor-id' }, `ID ${motor.id}`),
      el('div', {},
        el('p', { class: 'motor-title' }, `${motor.description} (${motor.name})`),
        el('ol', { class: 'instructions' },
          el('li', {}, `${motor.name} 모터 하나만 모터 버스 어댑터에 연결하세요. 다른 모터의 케이블은 모두 빼 두세요.`),
          el('li', {}, '서보 전원이 켜져 있는지 확인하세요.'),
          el('li', {}, `「Configure」를 누르면 이 모터에 ID ${motor.id}를 줍니다. 포트: ${wizard.port}`)))),
    el('div', { class: 'actions' }, configure),
    result ? el('p', { class: `notice notice-${result.ok ? 'success' : 'error'}`, id: 'motor-result' }, result.text) : null,
    el('div', { class: 'actions split' }, previous, next),
    reason ? el('p', { class: 'reason' }, `⛔ ${reason}`) : null);
}

async function configureMotor(motor) {
  try {
    const answer = await post('/setup/motor', { port: wizard.port, motor_id: motor.id });
    const from = answer.found_index != null ? ` (원래 ID ${answer.found_index})` : '';
    wizard.results.set(motor.id, { ok: true, text: `✅ 모터 ${answer.motor_id} 설정 완료${from}, ${answer.baudrate} bps` });
  } catch (error) {
    wizard.results.set(motor.id, { ok: false, text: `❌ ${error.userMessage}` });
  }
  renderScreen();
}

function doneScreen() {
  const failed = wizard.motors.filter((motor) => !wizard.results.get(motor.id)?.ok);
  const finish = el('button', { class: 'primary', id: 'setup-finish' }, '설정 종료');
  finish.addEventListener('click', () => busy(finish, finishSetup));
  return el('div', { class: 'setup-screen' },
    el('h3', {}, failed.length ? '⚠️ 설정하지 못한 모터가 있습니다' : '🎉 모든 모터의 ID 설정을 마쳤습니다'),
    failed.length
      ? el('p', { class: 'notice notice-warning' }, `설정되지 않은 모터: ${failed.map((motor) => `${motor.name} (ID ${motor.id})`).join(', ')}. 「◀ 이전 모터」로 돌아가 다시 시도할 수 있습니다.`)
      : el('p', { class: 'notice notice-success' }, '모든 모터를 차례로 이어서 연결한 뒤 「설정 종료」를 누르면 로봇에 다시 연결됩니다.'),
    el('div', { class: 'actions split' },
      el('button', { onclick: () => { wizard.motorIndex = Math.max(0, wizard.motors.length - 1); setScreen('motor'); } }, '◀ 이전 모터'),
      finish));
}

async function finishSetup() {
  try {
    await post('/setup/reset');
    toast('✅ 모터 설정을 끝냈습니다. 잠시 뒤 로봇에 자동으로 연결됩니다.', 'success');
    wizard.results.clear();
    wizard.motors = [];  // the server's setup is over: its motor list with it
    setScreen('role');
    refreshStatus();
  } catch (error) {
    toast(`설정 종료: ${error.userMessage}`, 'error');
  }
}

// --- Progress, status, repairs --------------------------------------------------------------

function renderProgress() {
  const steps = [['role', '역할'], ['port', '포트'], ['motor', '모터 ID'], ['done', '완료']];
  const current = steps.findIndex(([screen]) => screen === wizard.screen);
  $('#setup-stepper').replaceChildren(...steps.map(([, label], index) =>
    el('li', { class: index === current ? 'current' : index < current ? 'passed' : '' }, label)));
  const list = $('#setup-motor-list');
  list.replaceChildren(...wizard.motors.map((motor, index) => {
    const result = wizard.results.get(motor.id);
    const mark = result ? (result.ok ? '✅' : '❌') : (wizard.screen === 'motor' && index === wizard.motorIndex ? '👉' : '⏳');
    return el('li', { class: wizard.screen === 'motor' && index === wizard.motorIndex ? 'current' : '' },
      el('span', {}, mark), el('span', {}, motor.name), el('span', { class: 'muted' }, `ID ${motor.id}`));
  }));
  list.hidden = wizard.motors.length === 0;
}

function renderScreen() {
  const screens = { role: roleScreen, port: portScreen, motor: motorScreen, done: doneScreen };
  $('#setup-screen').replaceChildren(screens[wizard.screen]());
  renderProgress();
  renderRepairs();
}

async function refreshStatus() {
  const box = $('#setup-status');
  try {
    const answer = await get('/setup/status');
    box.replaceChildren(
      el('span', {}, `상태: ${STATUS_NAMES[answer.status] ?? answer.status}`),
      el('span', {}, `포트: ${answer.port ?? '—'}`),
      el('span', {}, `역할: ${answer.robot_type ?? '—'}`),
      el('span', {}, `모터: ${answer.total_motors}개`));
    if (answer.error) box.append(el('span', { class: 'error-text' }, `오류: ${answer.error}`));
    return answer;
  } catch (error) {
    box.replaceChildren(el('span', { class: 'muted' }, `상태를 읽지 못했습니다: ${error.userMessage}`));
    return null;
  }
}

async function resetSetup() {
  const ok = await confirmAction('↺ 모터 설정 초기화', '모터 설정 진행 상황을 지우고 처음으로 돌아갑니다. 모터에 이미 쓴 ID는 그대로 남습니다.', '초기화');
  if (!ok) return;
  await finishSetup();
}

function repairPort() {
  return $('#repair-port').value.trim() || wizard.port || '';
}

function renderRepairs() {
  const reason = serverUnavailableReason();
  const portInput = $('#repair-port');
  if (!portInput.value && wizard.port) portInput.value = wizard.port;
  const noPort = repairPort() ? null : '포트를 입력하세요.';
  allow($('#check-id-button'), reason || noPort);
  allow($('#reset-id-button'), reason || noPort);
  showReason($('#repair-reason'), reason || noPort);
}

function showRepairResult(text, kind) {
  const box = $('#repair-result');
  box.hidden = false;
  box.className = `notice notice-${kind}`;
  box.textContent = text;
}

async function checkId() {
  try {
    const answer = await post('/setup/check-motor-id', { port: repairPort() });
    if (Array.isArray(answer.motors) && answer.motors.length) {
      const list = answer.motors.map((motor) => `ID ${motor.id} (${motor.baudrate} bps)`).join(', ');
      showRepairResult(`⚠️ 모터가 여러 개 있습니다: ${list}. 하나만 연결하세요.`, 'warning');
    } else {
      showRepairResult(`✅ 모터 ID ${answer.motor_id}, 통신 속도 ${answer.baudrate} bps`, 'success');
      $('#reset-target-id').value = answer.motor_id;
    }
  } catch (error) {
    showRepairResult(`❌ ${error.userMessage}`, 'error');
  }
}

async function resetId() {
  const target = Number($('#reset-target-id').value);
  const newId = Number($('#reset-new-id').value) || 1;
  if (!Number.isInteger(target) || target < 0 || target > 253) {
    showRepairResult('현재 ID를 0에서 253 사이의 정수로 입력하세요.', 'error');
    return;
  }
  if (!Number.isInteger(newId) || newId < 1 || newId > 253) {
    showRepairResult('새 ID를 1에서 253 사이의 정수로 입력하세요.', 'error');
    return;
  }
  try {
    const answer = await post('/setup/reset-motor', { port: repairPort(), target_id: target, reset_to_id: newId });
    showRepairResult(`✅ 모터 ID를 ${answer.old_id}에서 ${answer.new_id}(으)로 바꿨습니다.`, 'success');
  } catch (error) {
    showRepairResult(`❌ ${error.userMessage}`, 'error');
  }
}

// Picks up a setup that the server still holds (for example after a reload of the page).
async function restore() {
  const status = await refreshStatus();
  if (!status || !status.robot_type || wizard.screen !== 'role') return;
  wizard.role = status.robot_type;
  wizard.motors = status.motors || [];
  wizard.port = status.port;
  setScreen(status.port ? 'motor' : 'port');
}

export function initSetup() {
  $('#setup-status-refresh').addEventListener('click', (event) => busy(event.currentTarget, refreshStatus));
  $('#setup-reset').addEventListener('click', resetSetup);
  $('#check-id-button').addEventListener('click', (event) => busy(event.currentTarget, checkId));
  $('#reset-id-button').addEventListener('click', (event) => busy(event.currentTarget, resetId));
  $('#repair-port').addEventListener('input', renderRepairs);
  renderScreen();
  let wasOnline = false;
  onChange(() => {
    if (app.serverOnline && !wasOnline) restore();
    if (app.serverOnline !== wasOnline) renderScreen();
    wasOnline = app.serverOnline;
    allow($('#setup-reset'), serverUnavailableReason());
    allow($('#setup-status-refresh'), serverUnavailableReason());
  });
  setText($('#setup-status'), '');
}
