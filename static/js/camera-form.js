// The camera panel's form: a device from GET /api/cameras, then its format, size and frame
// rate from what that device offers (nothing else can be chosen), and the camera's key. The
// same key as a configured camera changes that camera's mode. The server has the last word:
// its refusals (a bad key, a device in use) are shown beside the form.
import { get, post } from './api.js';
import { describe } from './messages.js';
import { $, el, busy, setText } from './ui.js';

const KEY_RULE = /^[a-z0-9_]{1,32}$/;
const KEY_HINT = '카메라 키는 영어 소문자, 숫자, "_"만 쓸 수 있고 32자까지입니다 (예: front, wrist_2).';
const FIELDS = { key: '키', device: '장치', format: '형식', width: '너비', height: '높이', fps: 'fps' };

let devices = [];
let cameras = [];
let onCamera = () => {};

const chosenDevice = () => devices.find((d) => d.id === $('#camera-device').value);
const chosenFormat = () => (chosenDevice()?.formats || []).find((f) => f.format === $('#camera-format').value);
const chosenSize = () => (chosenFormat()?.sizes || []).find((s) => `${s.width}x${s.height}` === $('#camera-size').value);

// Fills a select with [value, label] pairs, keeping the current choice when it is still
// offered, else the preferred value, else the first.
function fill(select, pairs, preferred) {
  const previous = select.value;
  select.replaceChildren(...pairs.map(([value, label]) => el('option', { value }, label)));
  const values = pairs.map(([value]) => value);
  select.value = [previous, preferred].find((v) => values.includes(v)) ?? values[0] ?? '';
  select.disabled = pairs.length === 0;
}

function deviceLabel(device) {
  let label = device.id === device.name ? device.name : `${device.name} · ${device.id}`;
  if (device.id_kind === 'node') label += ' · ⚠ 번호로만 식별 (다시 꽂으면 바뀔 수 있음)';
  const user = cameras.find((camera) => camera.device === device.id);
  if (user) label += ` · 사용 중: ${user.key}`;
  if (device.error) label += ` · ⛔ ${device.error}`;
  return label;
}

function deviceNote(device) {
  if (!device) return '';
  if (device.error) return `⛔ 이 장치는 쓸 수 없습니다: ${device.error}`;
  if (device.id_kind === 'node') {
    return `⚠ 이 장치는 ${device.node || device.id} 번호로만 식별됩니다: 다시 꽂으면 번호가 바뀌어 다른 장치를 가리킬 수 있습니다.`;
  }
  return '';
}

function fillFps() {
  const rates = chosenSize()?.fps || [];
  fill($('#camera-fps'), rates.map((fps) => [String(fps), `${fps} fps`]), '30');
  updateButton();
}

function fillSizes() {
  const sizes = chosenFormat()?.sizes || [];
  fill($('#camera-size'), sizes.map((s) => [`${s.width}x${s.height}`, `${s.width}×${s.height}`]), '640x480');
  fillFps();
}

function fillFormats() {
  const device = chosenDevice();
  fill($('#camera-format'), (device?.formats || []).map((f) => [f.format, f.format]), 'MJPEG');
  const note = $('#camera-device-note');
  note.textContent = deviceNote(device);
  note.hidden = !note.textContent;
  fillSizes();
}

function fillDevices() {
  const free = devices.find((d) => !d.error && !cameras.some((camera) => camera.device === d.id));
  fill($('#camera-device'), devices.map((d) => [d.id, deviceLabel(d)]), free?.id);
  fillFormats();
}

// Reads the devices (and the cameras) again. Resolves with the server's answer, or null.
export async function refreshDevices() {
  try {
    const answer = await get('/cameras');
    devices = answer.devices || [];
    cameras = answer.cameras || cameras;
    fillDevices();
    return answer;
  } catch (error) {
    showResult(error.userMessage);
    return null;
  }
}

function keyHint(key) {
  return key && !KEY_RULE.test(key) ? KEY_HINT : '';
}

function updateButton() {
  const key = $('#camera-key').value.trim();
  const hint = $('#camera-key-hint');
  hint.textContent = keyHint(key);
  hint.hidden = !hint.textContent;
  const device = chosenDevice();
  const button = $('#camera-add');
  setText(button, cameras.some((camera) => camera.key === key) ? '💾 모드 바꾸기' : '➕ 추가');
  button.disabled = button.classList.contains('busy') || !device || Boolean(device.error) || !chosenSize();
}

export function setCameras(list) {
  cameras = list;
  updateButton();
}

function showResult(text, kind = 'error') {
  const result = $('#camera-result');
  result.textContent = text;
  result.className = `notice notice-${kind}`;
  result.hidden = !text;
}

// The server's refusal in Korean where it is known, with its own words beside.
function failureText(error) {
  if (error.status !== 422 || !Array.isArray(error.detail)) return error.userMessage;
  return error.detail.map((entry) => {
    const field = Array.isArray(entry.loc) ? entry.loc[entry.loc.length - 1] : '';
    return `${FIELDS[field] || field}: ${describe(entry.msg)}`;
  }).join('\n');
}

async function submit(event) {
  event.preventDefault();
  const size = chosenSize();
  const body = {
    key: $('#camera-key').value.trim(), device: $('#camera-device').value, format: $('#camera-format').value,
    width: size?.width, height: size?.height, fps: Number($('#camera-fps').value),
  };
  showResult('');
  await busy($('#camera-add'), async () => {
    try {
      const answer = await post('/cameras', body);
      onCamera(answer.camera);
      $('#camera-key').value = '';
      $('#camera-device').value = '';  // the next free device is chosen
      showResult(`카메라 '${answer.camera.key}'를 시작했습니다 (${body.format} ${body.width}×${body.height}, ${body.fps} fps).`, 'success');
      await refreshDevices();
    } catch (error) {
      showResult(failureText(error));
    }
  });
  updateButton();
}

// Puts a configured camera into the form, to change its mode under the same key. A virtual
// camera in use is not among the offered devices: it offers what the free one offers.
export function editCamera(camera) {
  if (!devices.some((d) => d.id === camera.device)) {
    const twin = devices.find((d) => d.id_kind === 'virtual');
    const formats = camera.device.startsWith('virtual') && twin ? twin.formats
      : [{ format: camera.format, sizes: [{ width: camera.width, height: camera.height, fps: [camera.fps] }] }];
    devices.push({ id: camera.device, id_kind: 'virtual', name: camera.device, node: null, formats, error: null });
  }
  fillDevices();
  $('#camera-device').value = camera.device;
  fillFormats();
  $('#camera-format').value = camera.format;
  fillSizes();
  $('#camera-size').value = `${camera.width}x${camera.height}`;
  fillFps();
  $('#camera-fps').value = String(camera.fps);
  $('#camera-key').value = camera.key;
  updateButton();
  showResult(`카메라 '${camera.key}'의 형식, 크기, fps를 고른 뒤 「모드 바꾸기」를 누르세요.`, 'info');
  $('#camera-form').scrollIntoView({ block: 'nearest' });
  $('#camera-size').focus();
}

export function initCameraForm(showCamera) {
  onCamera = showCamera;
  $('#camera-device').addEventListener('change', fillFormats);
  $('#camera-format').addEventListener('change', fillSizes);
  $('#camera-size').addEventListener('change', fillFps);
  $('#camera-key').addEventListener('input', updateButton);
  $('#camera-form').addEventListener('submit', submit);
  $('#camera-refresh').addEventListener('click', () => busy($('#camera-refresh'), refreshDevices));
}
