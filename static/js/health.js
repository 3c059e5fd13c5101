// Servo health panel, protection banner and the lost-arm notice. "health:update" arrives
// 2.5 times a second with the servos' readings (null figures for a servo that does not
// answer), the bus counters, the arm's supply class, the protection settings with the
// conditions in force and the connection; "robot:protection" and "robot:lost" as they
// happen, so that the banner does not wait for the next update.
import { onEvent } from './socket.js';
import { $, el, setText } from './ui.js';

const CURRENT_FULL_MA = 3250;     // the current register saturates near 3.25 A
const VOLTAGE_FULL = 14;          // volts at the end of the bar
const conditions = new Map();     // "joint/kind" -> the latest protection event in force
let settings = { temperature_warning_c: 60, temperature_off_c: 65, stall_load_percent: 90 };
let supply = null;                // {nominal, low, high} of the arm's supply, when known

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

// A reading outside the band of the arm's own supply (or flagged by the servo) is a danger;
// the lowest reading of the last seconds shows a sag under load.
function voltageBar(servo) {
  const outside = (volts) => supply && typeof volts === 'number' && (volts < supply.low || volts > supply.high);
  const flagged = (servo.status || []).includes('voltage') || outside(servo.voltage);
  const sagged = outside(servo.voltage_min);
  const row = bar('전압', `${servo.voltage.toFixed(1)} V`, servo.voltage / VOLTAGE_FULL,
    flagged ? 'danger' : sagged ? 'warn' : 'ok');
  if (typeof servo.voltage_min !== 'number' || servo.voltage_min >= servo.voltage - 0.05) return [row];
  return [row, el('p', { class: `health-sag${sagged ? ' sagged' : ''}` },
    `최근 최저 ${servo.voltage_min.toFixed(1)} V` + (supply ? ` (${supply.nominal} V 전원: ${supply.low}–${supply.high} V)` : ''))];
}

// A servo that does not answer: named, its figures unknown rather than its last ones.
function silentRow(servo) {
  const unknown = (label) => bar(label, '—', 0, 'unknown');
  return el('div', { class: 'health-row silent', dataset: { servo: String(servo.id), answering: 'false' } },
    el('div', { class: 'health-name' }, `${servo.id} · ${servo.name}`,
      el('span', { class: 'badge badge-bad' }, '응답 없음')),
    unknown('전압'), unknown('온도'), unknown('부하'), unknown('전류'));
}

function servoRow(servo) {
  if (servo.answering === false) return silentRow(servo);
  const load = Math.abs(servo.load);
  const current = Math.abs(servo.current_ma);
  const badges = (servo.status || []).map((name) => el('span', { class: 'badge badge-bad' }, STATUS_LABELS[name] || name));
  if (servo.torque === false) badges.push(el('span', { class: 'badge' }, '토크 꺼짐'));
  if (servo.moving) badges.push(el('span', { class: 'badge badge-info' }, '이동 중'));
  return el('div', { class: 'health-row', dataset: { servo: String(servo.id) } },
    el('div', { class: 'health-name' }, `${servo.id} · ${servo.name}`, ...badges),
    ...voltageBar(servo),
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

// What brings the arm back, by why it is not connected now.
const LOST_ADVICE = {
  port_gone: '다시 꽂으면 자동으로 다시 연결합니다.',
  no_answer: '서보 전원과 버스 케이블을 확인하세요. 서보가 응답하면 자동으로 다시 연결합니다.',
  servo_silent: '그 서보의 케이블과 전원을 확인하세요. 여섯 서보가 모두 응답하면 자동으로 다시 연결합니다.',
};

function renderLost(connection) {
  const notice = $('#lost-reason');
  const lost = connection && !connection.connected ? connection.lost : null;
  const advice = lost ? LOST_ADVICE[lost.kind] || '포트가 다시 응답하면 자동으로 다시 연결합니다.' : '';
  setText(notice, lost ? `⚠ 로봇 팔을 잃었습니다 (${lost.port}): ${lost.reason}. ${advice}` : '');
  notice.hidden = !lost;
  if (lost) notice.dataset.kind = lost.kind || '';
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
    supply = health.supply || null;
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
