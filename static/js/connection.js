// Connection panel and header status: the port list, connect / auto-detect / disconnect,
// the auto-connection banner and quitting the program.
import { app, onChange, onState, update, serverUnavailableReason } from './events.js';
import { get, post } from './api.js';
import { describe } from './messages.js';
import { onEvent, closeChannel } from './socket.js';
import { $, el, allow, showReason, toast, confirmAction, busy, setText } from './ui.js';

const MANUAL = '__manual__';
let ports = [];
let autoConnectPaused = false;  // the user disconnected: no automatic connection until they connect
let selectedPort = null;

function renderPorts() {
  const list = $('#port-list');
  const manualValue = $('#manual-port')?.value || '';
  list.replaceChildren();
  if (ports.length === 0) {
    list.append(el('p', { class: 'muted' }, '찾은 시리얼 포트가 없습니다. USB 케이블을 꽂고 🔄 새로고침을 누르세요.'));
  }
  for (const { port, description } of ports) {
    list.append(el('label', { class: 'port-option' },
      el('input', { type: 'radio', name: 'port', value: port, checked: port === selectedPort,
        onchange: () => { selectedPort = port; render(); } }),
      el('span', { class: 'port-name' }, port),
      el('span', { class: 'port-description' }, description)));
  }
  const manualInput = el('input', { id: 'manual-port', type: 'text', placeholder: '/dev/ttyUSB0, COM3 …',
    autocomplete: 'off', spellcheck: 'false', value: manualValue,
    oninput: () => { selectedPort = MANUAL; list.querySelector(`input[value="${MANUAL}"]`).checked = true; render(); },
    onkeydown: (event) => { if (event.key === 'Enter' && !$('#connect-button').disabled) $('#connect-button').click(); } });
  list.append(el('label', { class: 'port-option manual' },
    el('input', { type: 'radio', name: 'port', value: MANUAL, checked: selectedPort === MANUAL,
      onchange: () => { selectedPort = MANUAL; manualInput.focus(); render(); } }),
    el('span', { class: 'port-name' }, '직접 입력'),
    manualInput));
}

function chosenPort() {
  if (selectedPort === MANUAL) return $('#manual-port').value.trim();
  return selectedPort;
}

export async function refreshPorts() {
  try {
    const answer = await get('/ports');
    setPorts(answer.ports || []);
  } catch (error) {
    showResult(error.userMessage, 'error');
  }
}

function setPorts(list) {
  ports = list;
  if (selectedPort !== MANUAL && !ports.some((entry) => entry.port === selectedPort)) {
    selectedPort = ports.length ? ports[0].port : MANUAL;
  }
  renderPorts();
  render();
}

function showResult(text, kind) {
  const box = $('#connect-result');
  box.hidden = !text;
  box.className = `notice notice-${kind}`;
  box.textContent = text || '';
}

async function connect(body) {
  showResult('', 'info');
  const answer = await post('/connect', body);
  if (answer.ok) {
    const port = answer.details?.port ?? '';
    showResult(`✅ ${port}에 연결했습니다.`, 'success');
    toast(`🔌 로봇이 연결되었습니다 (${port})`, 'success');
  } else {
    showResult(`❌ ${describe(answer.error)} 아래 목록에서 포트를 골라 다시 시도하세요.`, 'error');
    if (Array.isArray(answer.ports)) setPorts(answer.ports);
  }
}

function renderHeader() {
  const pill = $('#link-status');
  let text;
  let kind;
  if (app.quitting) [text, kind] = ['🚪 종료됨', 'off'];
  else if (!app.serverOnline) [text, kind] = ['⚠️ 서버 연결 끊김 · 다시 연결 중', 'warn'];
  else if (app.robotConnected) [text, kind] = [`🟢 연결됨 · ${app.connection?.port ?? ''}`, 'ok'];
  else [text, kind] = ['🔴 로봇 연결 안 됨', 'off'];
  setText(pill, text);
  pill.className = `pill pill-${kind}`;
}

function render() {
  renderHeader();
  const state = $('#conn-state');
  if (app.robotConnected) {
    setText(state, `🟢 연결됨 · ${app.connection?.port ?? ''}`);
    state.className = 'conn-state ok';
  } else {
    const off = autoConnectPaused ? '🔴 연결 안 됨 · 자동 연결 멈춤 (「연결」을 누르면 다시 켜집니다)' : '🔴 연결 안 됨';
    setText(state, app.serverOnline ? off : '⚠️ 서버 응답 없음');
    state.className = 'conn-state off';
  }
  const serverReason = serverUnavailableReason();
  const setupReason = app.setupActive ? '모터 설정 중에는 연결할 수 없습니다. 모터 설정을 먼저 끝내세요.' : null;
  const port = chosenPort();
  allow($('#connect-button'), serverReason || setupReason || (!port ? '연결할 포트를 고르거나 입력하세요.' : null));
  allow($('#autoconnect-button'), serverReason || setupReason);
  allow($('#disconnect-button'), serverReason || (!app.robotConnected ? '연결된 로봇이 없습니다.' : null));
  allow($('#refresh-ports-button'), serverReason);
  allow($('#quit-button'), app.quitting ? '앱이 종료되었습니다.' : null);
  showReason($('#connection-reason'), serverReason || setupReason);
}

let banner = null;
function showAutoConnectedBanner(port) {
  const container = $('#banner');
  container.replaceChildren(
    el('span', {}, `🔌 로봇이 자동으로 연결되었습니다: ${port}`),
    el('button', { class: 'banner-close', 'aria-label': '닫기', onclick: () => { container.hidden = true; } }, '×'));
  container.hidden = false;
  clearTimeout(banner);
  banner = setTimeout(() => { container.hidden = true; }, 15000);
}

async function quit() {
  const ok = await confirmAction('🚪 프로그램 종료',
    '서버 프로그램을 끝냅니다. 서보의 토크 상태는 그대로 유지됩니다. 다시 쓰려면 프로그램을 새로 실행해야 합니다.', '종료');
  if (!ok) return;
  try {
    const answer = await post('/quit');
    update({ quitting: true });
    closeChannel();
    $('#quit-message').textContent = answer.message || '앱을 종료합니다.';
    $('#quit-overlay').hidden = false;
  } catch (error) {
    toast(`종료하지 못했습니다: ${error.userMessage}`, 'error');
  }
}

export function initConnection() {
  renderPorts();
  $('#refresh-ports-button').addEventListener('click', (event) => busy(event.currentTarget, refreshPorts));
  $('#connect-button').addEventListener('click', (event) =>
    busy(event.currentTarget, () => connect({ port: chosenPort() }).catch((error) => showResult(`❌ ${error.userMessage}`, 'error'))));
  $('#autoconnect-button').addEventListener('click', (event) =>
    busy(event.currentTarget, () => connect({}).catch((error) => showResult(`❌ ${error.userMessage}`, 'error'))));
  $('#disconnect-button').addEventListener('click', (event) => busy(event.currentTarget, async () => {
    try {
      await post('/disconnect');
      showResult('연결을 해제했습니다. 「연결」을 다시 누를 때까지 자동 연결을 멈춥니다.', 'info');
    } catch (error) {
      showResult(`❌ ${error.userMessage}`, 'error');
    }
  }));
  $('#quit-button').addEventListener('click', quit);
  onEvent('robot:auto_connected', (payload) => showAutoConnectedBanner(payload.port ?? ''));
  // Joints released by hand (or a servo too hot) keep their torque off across a reconnect.
  onEvent('robot:torque_kept_off', (payload) => {
    const text = `🔓 다시 연결했지만 토크를 켜지 않은 관절이 있습니다: ${(payload.reasons ?? []).map(describe).join(' ')}`;
    showResult(text, 'warning');
    toast(text, 'warning');
  });
  onState((state) => {
    const paused = state.connected !== true && state.auto_connect === 'paused';
    if (paused !== autoConnectPaused) {
      autoConnectPaused = paused;
      render();
    }
  });
  let wasOnline = false;
  onChange((state) => {
    render();
    // Each time the channel comes (back) up the server may be a new run: list its ports.
    if (state.serverOnline && !wasOnline) refreshPorts();
    wasOnline = state.serverOnline;
  });
  render();
}
