// The virtual arms: the header's "가상" badge, the connection panel's offer to try them
// ("가상 팔로 체험하기") and to end them ("가상 팔 끄기"), a real arm plugged in meanwhile,
// and pausing the virtual leader's motion in the teleoperation panel.
import { app, onChange } from './events.js';
import { get, post } from './api.js';
import { onEvent } from './socket.js';
import { $, busy, setText, toast } from './ui.js';

const LEADER_PLACEHOLDER = $('#teleop-leader-port')?.placeholder ?? '';
let status = { on: false };

function showResult(text, kind) {
  const box = $('#virtual-result');
  box.hidden = !text;
  box.className = `notice notice-${kind}`;
  setText(box, text || '');
}

function render() {
  const on = status.on === true;
  $('#virtual-badge').hidden = !on;
  $('#virtual-offer').hidden = on || app.robotConnected || !app.serverOnline;
  $('#virtual-start').hidden = on || app.robotConnected || !app.serverOnline;
  $('#virtual-stop').hidden = !on;
  const onLine = $('#virtual-on');
  onLine.hidden = !on;
  if (on) {
    setText(onLine, `🧪 가상 팔로 체험 중입니다: 팔로워 ${status.follower_port}, 리더 ${status.leader_port}`
      + (status.camera ? `, 카메라 "${status.camera}"` : '') + '. 실제 팔은 움직이지 않습니다.');
  }
  const realArm = $('#virtual-real-arm');
  realArm.hidden = !(on && status.real_arm_port);
  if (on && status.real_arm_port) {
    setText(realArm, `🔌 실제 팔이 연결되었습니다 (${status.real_arm_port}) — 전환하려면 「가상 팔 끄기」를 누르세요.`);
  }
  const leaderToggle = $('#virtual-leader-toggle');
  leaderToggle.hidden = !on;
  setText(leaderToggle, status.leader_moving ? '⏸ 가상 리더 멈추기' : '▶ 가상 리더 움직이기');
  $('#teleop-leader-port').placeholder = on ? status.leader_port : LEADER_PLACEHOLDER;
}

function setStatus(next) {
  const wasOn = status.on === true;
  status = next || { on: false };
  if (!wasOn && status.on) toast('🧪 가상 팔이 켜졌습니다. 키보드, 원격 조작, 녹화와 재생을 모두 해 볼 수 있습니다.', 'success');
  render();
}

async function refresh() {
  try {
    setStatus(await get('/virtual'));
  } catch (error) {
    showResult(`❌ ${error.userMessage}`, 'error');
  }
}

async function change(path, body, done) {
  showResult('', 'info');
  try {
    const answer = await post(path, body);
    setStatus(answer.virtual);
    if (done) showResult(done, 'info');
  } catch (error) {
    showResult(`❌ ${error.userMessage}`, 'error');
  }
}

export function initVirtual() {
  $('#virtual-start').addEventListener('click', (event) => busy(event.currentTarget, () => change('/virtual/start')));
  $('#virtual-stop').addEventListener('click', (event) => busy(event.currentTarget,
    () => change('/virtual/stop', undefined, '가상 팔을 껐습니다. 실제 팔을 꽂으면 자동으로 연결합니다.')));
  $('#virtual-leader-toggle').addEventListener('click', (event) => busy(event.currentTarget,
    () => change('/virtual/leader', { moving: !status.leader_moving })));
  onEvent('virtual:update', setStatus);
  let wasOnline = false;
  onChange((state) => {
    render();
    // Each time the channel comes (back) up the server may be a new run.
    if (state.serverOnline && !wasOnline) refresh();
    wasOnline = state.serverOnline;
  });
  render();
}
