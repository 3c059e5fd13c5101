// Live state panel: the six joints as bars updated by "state:update", the position plot,
// and the supply voltages.
import { app, onChange, onSample as onEverySample, onState, robotUnavailableReason } from './events.js';
import { get, ApiError } from './api.js';
import { JointBar } from './joints.js';
import { PositionPlot, JOINT_COLORS } from './plot.js';
import { $, el, allow, busy, setText } from './ui.js';

const bars = [];
let plot = null;

function onStateUpdate(state) {
  if (state.connected !== true || !Array.isArray(state.joint_positions)) {
    bars.forEach((bar) => bar.setStale(true));
    return;
  }
  const limits = state.joint_limits || [];
  // A joint whose servo does not answer keeps its last reading, shown as stale.
  const silent = new Set(state.not_answering || []);
  state.joint_positions.slice(0, 6).forEach((position, index) => {
    bars[index].setStale(silent.has((state.joint_names || app.jointNames)[index]));
    bars[index].update(position, limits[index]);
  });
  plot.draw();
}

function onSample(state) {
  if (state.connected === true && Array.isArray(state.joint_positions)) plot.add(state.joint_positions);
}

function renderLegend() {
  const legend = $('#plot-legend');
  legend.replaceChildren(...app.jointNames.map((name, index) =>
    el('span', { class: 'legend-item' }, el('i', { class: 'swatch', style: `background:${JOINT_COLORS[index]}` }), name)));
}

// Supply class of a servo supply voltage: STS3215 servos come in 7.4 V and 12 V builds.
export function supplyClass(volts) {
  if (typeof volts !== 'number' || !Number.isFinite(volts)) return null;
  if (volts < 4.5) return '전원 없음 또는 매우 낮음';
  if (volts < 6.0) return '5V 계열 (전압 부족 가능성)';
  if (volts < 9.5) return '7.4V 계열';
  return '12V 계열';
}

let voltageTimer = null;
async function refreshVoltage() {
  const box = $('#voltage-body');
  try {
    const answer = await get('/voltage');
    const readings = answer.motor_voltages || [];
    const detected = answer.detected_voltage;
    const average = answer.average_voltage;
    const detectedText = typeof detected === 'number' ? `${detected.toFixed(1)} V` : (detected ?? '알 수 없음');
    box.replaceChildren(...[
      el('div', { class: 'voltage-summary' },
        el('div', { class: 'big-figure' }, typeof average === 'number' ? `${average.toFixed(1)} V` : '—'),
        el('div', {},
          el('div', { class: 'supply-class' }, supplyClass(typeof detected === 'number' ? detected : average) || '전원 등급 알 수 없음'),
          el('div', { class: 'muted' }, `감지된 전원: ${detectedText} · 평균 ${typeof average === 'number' ? average.toFixed(2) : '—'} V`))),
      // The answer keeps only the readings that came; without all six, an index no longer
      // names a servo.
      readings.length && readings.length < 6
        ? el('p', { class: 'notice notice-warning', id: 'voltage-missing' },
          `⚠️ 서보 6개 중 ${readings.length}개만 응답했습니다. 응답하지 않은 서보의 전원과 케이블을 확인하세요.`)
        : null,
      readings.length
        ? el('ol', { class: 'voltage-list' }, readings.map((volts, index) => {
          const low = typeof average === 'number' && Math.abs(volts - average) > 1.0;
          return el('li', { class: low ? 'deviant' : '' },
            el('span', {}, readings.length === 6 ? `서보 ${index + 1}` : `응답 ${index + 1}`),
            el('span', { class: 'mini-bar' }, el('span', { style: `width:${Math.min(100, (volts / 14) * 100).toFixed(0)}%` })),
            el('span', { class: 'voltage-value' }, `${volts.toFixed(1)} V${low ? ' ⚠️' : ''}`));
        }))
        : el('p', { class: 'muted' }, '서보 전압을 읽지 못했습니다. 서보 전원이 켜져 있는지 확인하세요.'),
    ].filter(Boolean));
  } catch (error) {
    const text = error instanceof ApiError && error.status === 400
      ? '로봇이 연결되면 전압을 읽습니다.'
      : `전압을 읽지 못했습니다: ${error.userMessage}`;
    box.replaceChildren(el('p', { class: 'muted' }, text));
  }
}

function render() {
  const reason = robotUnavailableReason();
  allow($('#voltage-refresh'), reason);
  setText($('#state-caption'), app.robotConnected ? '실시간 (초당 약 20회)' : '연결되면 표시됩니다 · 마지막 값');
  bars.forEach((bar, index) => bar.setName(app.jointNames[index] || `Joint ${index + 1}`, index));
}

export function initState() {
  const list = $('#joint-list');
  for (let index = 0; index < 6; index++) {
    const bar = new JointBar(index, app.jointNames[index], JOINT_COLORS[index]);
    bar.setStale(true);
    bars.push(bar);
    list.append(bar.element);
  }
  plot = new PositionPlot($('#plot-grid'), $('#position-plot'));
  renderLegend();
  onEverySample(onSample);
  onState(onStateUpdate);
  $('#voltage-refresh').addEventListener('click', (event) => busy(event.currentTarget, refreshVoltage));
  let wasConnected = false;
  onChange(() => {
    render();
    if (app.robotConnected && !wasConnected) {
      refreshVoltage();
      // The supply can sag or be switched off while the arm stays connected.
      clearInterval(voltageTimer);
      voltageTimer = setInterval(() => { if (!document.hidden) refreshVoltage(); }, 15000);
    } else if (!app.robotConnected && wasConnected) {
      clearInterval(voltageTimer);
      $('#voltage-body').replaceChildren(el('p', { class: 'muted' }, '로봇이 연결되면 전압을 읽습니다.'));
    }
    wasConnected = app.robotConnected;
  });
  render();
}
