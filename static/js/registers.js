// The register editor tab: every register of one servo of the arm, and a write for the
// registers the server lists as safe. A register kept in EEPROM is written only after the
// user confirms. Also the support bundle button of the top bar.
import { get, post } from './api.js';
import { $, busy, confirmAction, el, toast } from './ui.js';

let shownServo = null;

function valueCell(register) {
  if (!register.writable) return el('td', { class: 'reg-value' }, String(register.value));
  const input = el('input', { type: 'number', min: register.minimum, max: register.maximum, step: 1,
    value: register.value, 'aria-label': `${register.name} 새 값` });
  const button = el('button', { class: 'small-button', onclick: () => busy(button, () => writeRegister(register, input)) }, '쓰기');
  return el('td', { class: 'reg-value' }, el('span', {}, String(register.value)), ' ', input, ' ', button);
}

function registerRow(register) {
  return el('tr', { dataset: { register: register.name } },
    el('td', {}, register.name),
    el('td', {}, String(register.address)),
    el('td', {}, String(register.size)),
    el('td', {}, register.memory),
    el('td', {}, register.access === 'read-only' ? '읽기 전용' : register.writable ? '쓰기 가능' : '여기서 쓰지 않음'),
    valueCell(register),
    el('td', {}, register.unit ?? ''),
    el('td', { class: 'muted small' }, register.writable ? `${register.minimum}–${register.maximum}` : ''));
}

async function readRegisters() {
  const servo = Number($('#registers-servo').value);
  try {
    const answer = await get(`/servos/${servo}/registers`);
    shownServo = servo;
    $('#registers-body').replaceChildren(...answer.registers.map(registerRow));
    $('#registers-caption').textContent = `서보 ${servo}: 레지스터 ${answer.registers.length}개`;
  } catch (error) {
    toast(error.userMessage, 'error');
  }
}

async function writeRegister(register, input) {
  const value = Number(input.value);
  const body = { name: register.name, value };
  if (register.memory === 'EEPROM') {
    const sure = await confirmAction('EEPROM에 쓰기',
      `${register.name}은(는) 서보의 EEPROM에 저장되어 전원을 꺼도 남습니다. 서보 ${shownServo}에 ${value}을(를) 쓸까요?`, '쓰기');
    if (!sure) return;
    body.confirm = true;
  }
  try {
    const answer = await post(`/servos/${shownServo}/registers`, body);
    toast(`서보 ${shownServo} ${register.name}: ${answer.old_value} → ${answer.value}`, 'success');
    await readRegisters();
  } catch (error) {
    toast(error.userMessage, 'error');
  }
}

// Downloads the support bundle as a file, or says why it could not be made.
async function downloadSupportBundle(button) {
  const response = await fetch('/api/support/bundle');
  if (!response.ok) {
    toast(`지원 번들을 만들지 못했습니다 (HTTP ${response.status}).`, 'error');
    return;
  }
  const disposition = response.headers.get('Content-Disposition') || '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? 'velkor-support.zip';
  const url = URL.createObjectURL(await response.blob());
  const link = el('a', { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  button.blur();
}

export function initRegisters() {
  $('#registers-read').addEventListener('click', (event) => busy(event.currentTarget, readRegisters));
  const bundle = $('#support-bundle-button');
  bundle.addEventListener('click', () => busy(bundle, () => downloadSupportBundle(bundle)));
}
