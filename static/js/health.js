// Servo health panel, protection banner and the lost-arm notice. "health:update" arrives
// 2.5 times a second with the servos' readings, the bus counters, the protection settings
// with the conditions in force and the connection; "robot:protection" and "robot:lost" as
// they happen, so that the banner does not wait for the next update.
import { onEvent } from './socket.js';
import { $, el, setText } from './ui.js';

const CURRENT_FULL_MA = 3250;     // the current register saturates near 3.25 A
const VOLTAGE_FULL = 14;          // volts at the end of the bar
const conditions = new Map();     // "joint/kind" -> the latest protection event in force
let settings = { temperature_warning_c: 60, temperature_off_c: 65, stall_load_percent: 90 };

const KIND_LABELS = { temperature: '🌡 과열', stall: '⛔ 걸림', gripper_force: '✊ 그리퍼 힘', voltage: '⚡ 전원' };
const STATUS_LABELS = {
  voltage: '전압', sensor: '센서', temperature: '온도', current: '전류', angle: '각도', overload: '과부하',
};

// One bar: the value's share of `full`, marked warn / danger past its thresholds.
function bar(label, text, share, level) {
  const fill = el('span', { class: 'bar-fill' });
  fill.style.width = `${Math.round(Math.min(Math.max(share, 0), 1) * 100)}%`;
  return el('div', { class: `health-bar ${level}` },
    el('span', { class: 'bar-label' }, label),
    el('span', { class: 'bar-track' }, fill),
    el('span', { class: 'bar-value' }, text));
}

function level(value, warn, danger) {
  if (value >= danger) return 'danger';
  if (value >= warn) return 'warn';
  return 'ok';
}

function servoRow(servo) {
  const load = Math.abs(servo.load);
  const current = Math.abs(servo.current_ma);
  const badges = (servo.status || []).map((name) => el('span', { class: 'badge badge-bad' }, STATUS_LABELS[name] || name));
  if (servo.torque === false) badges.push(el('span', { class: 'badge' }, '토크 꺼짐'));
  if (servo.moving) badges.push(el('span', { class: 'badge badge-info' }, '이동 중'));
  return el('div', { class: 'health-row', dataset: { servo: String(servo.id) } },
    el('div', { class: 'health-name' }, `${servo.id} · ${servo.name}`, ...badges),
    bar('전압', `${servo.voltage.toFixed(1)} V`, servo.voltage / VOLTAGE_FULL,
      (servo.status || []).includes('voltage') ? 'danger' : 'ok'),
    bar('온도', `${servo.temperature} °C`, servo.temperature / settings.temperature_off_c,
      level(servo.temperature, settings.temperature_warning_c, settings.temperature_off_c)),
    bar('부하', `${load.toFixed(1)} %`, load / 100, level(load, settings.stall_load_percent * 0.75, settings.stall_load_percent)),
    bar('전류', `${Math.round(current)} mA`, current / CURRENT_FULL_MA, level(current, CURRENT_FULL_MA * 0.6, CURRENT_FULL_MA * 0.8)));
}

function renderServos(servos) {
  const body = $('#health-body');
  if (!servos.length) {
    body.replaceChildren(el('p', { class: 'muted' }, '로봇이 연결되면 서보 상태를 읽습니다.'));
    return;
  }
  body.replaceChildren(...servos.map(servoRow));
}

function renderBus(bus) {
  setText($('#bus-stats'),
    `상태 ${bus.state_rate_hz.toFixed(1)} Hz · 읽기 ${bus.reads} (실패 ${bus.failed_reads}, 재시도 ${bus.retries}, ` +
    `시간 초과 ${bus.timeouts}, 체크섬 오류 ${bus.bad_checksums}) · 읽기 시간 p50 ${bus.read_p50_ms.toFixed(2)} ms, ` +
    `p99 ${bus.read_p99_ms.toFixed(2)} ms` + (bus.last_error ? ` · 마지막 오류: ${bus.last_error}` : ''));
}

function renderBanner() {
  const banner = $('#protection-banner');
  const items = [...conditions.values()];
  banner.replaceChildren(...items.map((event) => el('p', { class: `protection-item action-${event.action}` },
    el('strong', {}, KIND_LABELS[event.kind] || event.kind), ' ', event.message)));
  banner.hidden = items.length === 0;
}

function renderLost(connection) {
  const notice = $('#lost-reason');
  const lost = connection && !connection.connected ? connection.lost : null;
  setText(notice, lost ? `⚠ 로봇 팔을 잃었습니다 (${lost.port}): ${lost.reason}. 다시 꽂으면 자동으로 다시 연결합니다.` : '');
  notice.hidden = !lost;
}

function applyProtection(event) {
  const key = `${event.joint}/${event.kind}`;
  if (event.action === 'clear') conditions.delete(key);
  else conditions.set(key, event);
  renderBanner();
}

export function initHealth() {
  onEvent('health:update', (health) => {
    settings = health.protection || settings;
    conditions.clear();
    for (const event of (health.protection && health.protection.active) || []) conditions.set(`${event.joint}/${event.kind}`, event);
    renderBanner();
    renderServos(health.servos || []);
    if (health.bus) renderBus(health.bus);
    renderLost(health.connection);
  });
  onEvent('robot:protection', applyProtection);
  onEvent('robot:lost', (lost) => renderLost({ connected: false, lost }));
}
