// Teleoperation panel: the leader's port and the loop's rate, start/stop, the live rate
// and jitter, both arms' joints, recording with a name and its elapsed time, and the
// episodes with download, replay (with its progress), rename and delete, and the recordings
// the program did not finish, with salvage and delete.
import { get, post, request } from './api.js';
import { update as updateApp } from './events.js';
import { onEvent } from './socket.js';
import { $, el, setText, toast, confirmAction } from './ui.js';

const JOINTS = ['shoulder_pan', 'shoulder_lift', 'elbow_flex', 'wrist_flex', 'wrist_roll', 'gripper'];
const STOP_REASONS = {
  stopped: '정지 버튼으로 멈췄습니다.',
  emergency_stop: '🛑 비상 정지로 멈췄습니다. 팔로워는 그 자리에 멈춰 있습니다.',
  leader_lost: '⚠️ 리더 팔의 응답이 끊겨 멈췄습니다. 팔로워는 그 자리에 멈춰 있습니다.',
  follower_lost: '⚠️ 팔로워 팔의 응답이 끊겨 멈췄습니다. 케이블과 전원을 확인하세요.',
  finished: '재생이 끝났습니다.',
};

let status = { running: false };

const fixed = (value, digits = 1) => (typeof value === 'number' ? value.toFixed(digits) : '–');
const episodePath = (id) => `/episodes/${encodeURIComponent(id)}`;

function describeStatus() {
  if (status.running && status.mode === 'replay') return [`▶ 에피소드 '${status.replay_episode}' 재생 중`, 'info'];
  if (status.running) return [status.ramping ? '↗ 리더 자세로 천천히 이동 중…' : `✅ 원격 조작 중 · 리더 ${status.leader_port}`, 'success'];
  const stop = status.last_stop;
  if (stop) return [`${STOP_REASONS[stop.reason] || '멈췄습니다.'} (${stop.message})`, stop.reason === 'stopped' || stop.reason === 'finished' ? 'muted' : 'error'];
  return ['원격 조작이 멈춰 있습니다.', 'muted'];
}

// A follower joint whose goal lies across its servo's 0/4095 seam holds where it stands
// (the servo would turn the long way): the panel says which and why.
function heldNotice(hold) {
  return el('div', { class: 'notice notice-warning small', dataset: { held: hold.joint } },
    `⏸ ${hold.joint}: 목표가 서보의 0/4095 경계 너머에 있어 그 자리에 멈춰 있습니다. 목표가 돌아오면 다시 따라갑니다. (${hold.message})`);
}

function renderJoints() {
  const leader = status.leader_positions || [];
  const goals = status.follower_goals || [];
  const present = status.follower_positions || [];
  const held = status.running ? status.held || [] : [];
  $('#teleop-joints').replaceChildren(...held.map(heldNotice), ...(status.running ? JOINTS.map((name, i) =>
    el('div', { class: 'small' }, el('span', { class: 'muted' }, `${name} `),
      `리더 ${fixed(leader[i])}° → 목표 ${fixed(goals[i])}° · 현재 ${fixed(present[i])}°`)) : []));
}

function leaderCalibrationText() {
  if (status.leader_calibrated === undefined) return '';
  return status.leader_calibrated
    ? '리더 캘리브레이션: leader.json의 관절 범위를 팔로워의 범위에 맞춥니다.'
    : '리더 캘리브레이션이 없어 리더의 각도를 그대로 따라갑니다. 캘리브레이션 탭에서 리더를 측정할 수 있습니다.';
}

function render() {
  const [text, kind] = describeStatus();
  const line = $('#teleop-status');
  setText(line, text);
  line.className = `notice notice-${kind}`;
  setText($('#teleop-figures'), status.running
    ? `주기 ${fixed(status.measured_rate_hz)} Hz (목표 ${fixed(status.rate_hz, 0)} Hz) · 지터 p99 ${fixed(status.jitter_p99_ms, 2)} ms`
    : leaderCalibrationText());
  setText($('#teleop-toggle'), status.running ? '⏹ 정지' : '▶ 원격 조작 시작');
  $('#teleop-toggle').classList.toggle('primary', !status.running);
  const teleoperating = status.running && status.mode === 'teleop';
  $('#record-toggle').disabled = !teleoperating;
  setText($('#record-toggle'), status.recording ? '⏹ 녹화 정지' : '⏺ 녹화 시작');
  setText($('#record-elapsed'), status.recording ? `● ${fixed(status.recording_elapsed_s)} s · ${status.recording_frames} 프레임` : '');
  const progress = $('#replay-progress');
  progress.hidden = !status.replaying;
  progress.value = status.replay_progress || 0;
  renderJoints();
}

// The serial ports offered for the leader, here and in the calibration wizard.
export async function refreshPorts() {
  try {
    const answer = await get('/ports');
    $('#teleop-port-list').replaceChildren(...(answer.ports || []).map((p) => el('option', { value: p.port }, p.description)));
  } catch {
    // The port can still be typed in.
  }
}

async function refreshEpisodes() {
  let answer;
  try {
    answer = await get('/episodes');
  } catch (error) {
    toast(error.userMessage, 'error');
    return;
  }
  const episodes = answer.episodes || [];
  const unfinished = answer.unfinished || [];
  $('#episode-list').replaceChildren(...episodes.map(episodeItem), ...unfinished.map(unfinishedItem));
  if (episodes.length + unfinished.length === 0) $('#episode-list').append(el('li', { class: 'muted small' }, '녹화된 에피소드가 없습니다.'));
}

// A recording the program did not finish (it ended while recording): salvage or delete.
function unfinishedItem(recording) {
  const id = recording.id;
  return el('li', { dataset: { unfinished: id } },
    el('span', { class: 'episode-name' }, id),
    el('span', { class: 'muted small' }, `⚠️ 끝나지 않은 녹화 · ${Math.ceil(recording.size_bytes / 1024)} KB`),
    el('button', { class: 'small-button', onclick: () => salvageEpisode(id) }, '🩹 복구'),
    el('button', { class: 'small-button', onclick: () => deleteEpisode(id) }, '🗑 삭제'));
}

async function salvageEpisode(id) {
  const answer = await act(() => post(`${episodePath(id)}/salvage`));
  if (!answer) return;
  toast(`에피소드 '${id}' 복구됨 (${answer.episode.frames} 프레임)`, 'success');
  refreshEpisodes();
}

function episodeItem(episode) {
  const id = episode.id;
  return el('li', { dataset: { episode: id } },
    el('span', { class: 'episode-name' }, id),
    el('span', { class: 'muted small' }, `${fixed(episode.duration_s)} s · ${episode.frames} 프레임`),
    el('a', { class: 'small-button', href: `/api${episodePath(id)}/download`, download: `${id}.zip` }, '⬇ 받기'),
    el('button', { class: 'small-button', onclick: () => act(() => post(`${episodePath(id)}/replay`, { speed: Number($('#replay-speed').value) })) }, '▶ 재생'),
    el('button', { class: 'small-button', onclick: () => renameEpisode(id) }, '✏️ 이름 바꾸기'),
    el('button', { class: 'small-button', onclick: () => deleteEpisode(id) }, '🗑 삭제'));
}

// Runs one request; its answer's status (when it has one) is shown at once.
async function act(send) {
  try {
    const answer = await send();
    if (answer && answer.status) {
      status = answer.status;
      render();
    }
    return answer;
  } catch (error) {
    toast(error.userMessage, 'error');
    return null;
  }
}

async function renameEpisode(id) {
  const name = window.prompt('새 이름', id);
  if (!name || name === id) return;
  if (await act(() => post(`${episodePath(id)}/rename`, { name }))) refreshEpisodes();
}

async function deleteEpisode(id) {
  if (!(await confirmAction('에피소드 삭제', `'${id}'의 파일을 지웁니다.`, '삭제'))) return;
  if (await act(() => request('DELETE', episodePath(id)))) refreshEpisodes();
}

async function toggleTeleop() {
  if (status.running) {
    await act(() => post('/teleop/stop'));
    return;
  }
  const leaderPort = $('#teleop-leader-port').value.trim();
  await act(() => post('/teleop/start', { leader_port: leaderPort || null, rate_hz: Number($('#teleop-rate').value) || null }));
}

async function toggleRecording() {
  if (status.recording) {
    const answer = await act(() => post('/episodes/stop'));
    if (answer) {
      toast(`에피소드 '${answer.episode.name}' 저장됨 (${answer.episode.frames} 프레임)`, 'success');
      refreshEpisodes();
    }
    return;
  }
  const name = $('#episode-name').value.trim() || `episode-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, '-')}`;
  await act(() => post('/episodes/start', { name }));
}

export function initTeleop() {
  $('#teleop-toggle').addEventListener('click', toggleTeleop);
  $('#record-toggle').addEventListener('click', toggleRecording);
  $('#teleop-leader-port').addEventListener('focus', refreshPorts);
  onEvent('teleop:update', (update) => {
    const wasRecording = status.recording;
    const wasRunning = status.running;
    status = update;
    updateApp({ followerLoop: status.running ? status.mode : null });
    render();
    if ((wasRecording && !status.recording) || (wasRunning && !status.running)) refreshEpisodes();
  });
  render();
  refreshPorts();
  refreshEpisodes();
}
