// The calibration wizard run end to end in Chromium against the real program and the
// virtual servo bus, the joints moved by hand in the simulator while the page polls the
// live view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

const STEP_DEGREES = 180 / 2048;
const NAMES = ['shoulder_pan', 'shoulder_lift', 'elbow_flex', 'wrist_flex', 'wrist_roll', 'gripper'];
const shown = (steps) => `${(steps * STEP_DEGREES).toFixed(1)}°`;

let sim;
let server;
let browser;
let page;

before(async () => {
  sim = await startSim();
  server = await startServer();
  const connected = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(connected.json?.ok, true, connected.text);
  browser = await openBrowser();
  page = browser.page;
  await page.goto(`${server.url}/#calibration`);
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

const row = (index) => page.locator(`#cal-joints [data-joint="${index}"]`);

// Moves servo `id` by hand and waits until the page's live view shows it there.
async function moveAndSee(index, steps) {
  await sim.move(index + 1, steps);
  await row(index).locator('.cal-figures', { hasText: `현재 ${shown(steps)}` }).waitFor();
}

test('before the wizard starts, recording is refused with the reason shown', async () => {
  await page.locator('#wizard-step', { hasText: '대기 중' }).waitFor();
  assert.equal(await page.locator('#record-min').isDisabled(), true);
  assert.match(await page.locator('#record-min').getAttribute('title'), /측정 단계에서만/);
  await page.locator('#cal-flags [data-flag="is_calibrated"]', { hasText: '❌' }).waitFor();
});

test('the wizard measures every joint by buttons and by tracking, then saves the ranges', async () => {
  await page.locator('#wizard-next').click();
  await page.locator('#confirm-ok').click();
  const message = page.locator('#wizard-message');
  await message.filter({ hasText: 'Step 1/2: 조인트 범위 측정' }).waitFor();
  assert.match(await message.textContent(), /현재 측정 중: shoulder_pan \(조인트 1\/6\)/);

  const low = [1600, 1500, 1400, 1700, 1800, 1900];
  const high = [2500, 2600, 2700, 2400, 2300, 2200];
  for (let index = 0; index < 6; index++) {
    await row(index).and(page.locator('.active')).waitFor();
    // The instructions follow the joint being measured.
    await message.filter({ hasText: `현재 측정 중: ${NAMES[index]} (조인트 ${index + 1}/6)` }).waitFor();
    if (index < 3) {
      await moveAndSee(index, low[index]);
      await page.locator('#record-min').click();
      await page.locator('#cal-log li', { hasText: `${NAMES[index]} minimum position recorded` }).waitFor();
      await moveAndSee(index, high[index]);
      await page.locator('#record-max').click();
      await page.locator('#cal-log li', { hasText: `${NAMES[index]} maximum position recorded` }).waitFor();
    } else {
      // Swept from one end to the other while the page samples; auto-record takes the extremes.
      await moveAndSee(index, low[index]);
      await moveAndSee(index, high[index]);
      await row(index).locator('.cal-band').waitFor();
      if (index === 3) await saveScreenshot(page.locator('#panel-calibration'), 'calibration-measuring');
      await page.locator('#auto-record').click();
      await page.locator('#cal-log li', { hasText: `${NAMES[index]} auto-recorded` }).waitFor();
    }
    await row(index).locator('.cal-joint-state', { hasText: '기록됨' }).waitFor();
  }

  assert.equal(await page.locator('#record-max').isDisabled(), true, 'all joints are done');
  await page.locator('#wizard-next').click();
  await message.filter({ hasText: 'Step 2/2: 캘리브레이션 데이터 저장' }).waitFor();
  assert.match(await message.textContent(), /- shoulder_pan: 140\.6° ~ 219\.7°/);
  await page.locator('#wizard-next').click();
  await message.filter({ hasText: 'Calibration completed successfully!' }).waitFor();
  await page.locator('#wizard-step', { hasText: '대기 중' }).waitFor();
  await page.locator('#cal-flags [data-flag="is_calibrated"]', { hasText: '✅' }).waitFor();
  await saveScreenshot(page.locator('#panel-calibration'), 'calibration-done');

  const saved = JSON.parse(readFileSync(join(server.runTree, 'data', 'calibration', 'calibration.json'), 'utf8'));
  assert.deepEqual(saved.joint_ranges.min, low.map((steps) => steps * STEP_DEGREES));
  assert.deepEqual(saved.joint_ranges.max, high.map((steps) => steps * STEP_DEGREES));
});

test('while a calibration tool or the measuring runs, the page sends no other arm moves', async () => {
  // Homing is held at the browser so that the page sees it running for as long as needed.
  let releaseHome;
  const homeHeld = new Promise((resolve) => { releaseHome = resolve; });
  await page.route('**/api/calibration/home', async (route) => { await homeHeld; await route.continue(); });
  assert.equal(await page.locator('#wizard-next').isDisabled(), false);
  assert.equal(await page.locator('#cal-run').isDisabled(), false);
  await page.locator('#cal-home').click();
  await page.locator('#confirm-ok').click();
  await eventually(() => page.locator('#wizard-next').isDisabled(), { what: 'Next Step held back during homing' });
  assert.match(await page.locator('#wizard-next').getAttribute('title'), /홈 이동·영점·전체 실행이 진행 중/);
  assert.equal(await page.locator('#cal-run').isDisabled(), true);
  assert.equal(await page.locator('#slider-list [data-joint="0"] input').isDisabled(), true);
  releaseHome();
  await page.locator('#cal-log li', { hasText: /Home movement|홈 위치/ }).waitFor();
  await page.unroute('**/api/calibration/home');
  await eventually(async () => !(await page.locator('#wizard-next').isDisabled()), { what: 'Next Step free after homing' });

  // Measuring: the joints are moved by hand, so a key must not switch a joint's torque on.
  assert.equal((await api(server, 'POST', '/api/control/start')).status, 200);
  await page.locator('body.control-running').waitFor();
  await page.locator('#wizard-next').click();
  await page.locator('#confirm-ok').click();
  await page.locator('#wizard-step', { hasText: '범위 측정' }).waitFor();
  assert.equal(await page.locator('#slider-list [data-joint="0"] input').isDisabled(), true);
  await sim.clearRecord();
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('i');
  await page.locator('#ticker', { hasText: '캘리브레이션 측정 중에는 조인트를 손으로 움직입니다' }).waitFor();
  await page.waitForTimeout(500);
  assert.deepEqual(await sim.goals(1), []);
  assert.equal(await sim.reg(1, 'Torque_Enable'), 0);

  await page.locator('#wizard-reset').click();
  await page.locator('#confirm-ok').click();
  await page.locator('#wizard-step', { hasText: '대기 중' }).waitFor();
  await api(server, 'POST', '/api/control/stop');
});

test('a save that leaves a joint without torque is shown as a warning, not a success', async () => {
  // The measuring is done over HTTP, as from another window; the page follows the step.
  assert.equal((await api(server, 'POST', '/api/calibration/wizard/step')).json.step, 2);
  for (let id = 1; id <= 6; id += 1) {
    await sim.move(id, 1500);
    assert.equal((await api(server, 'POST', '/api/calibration/wizard/record-min')).status, 200);
    await sim.move(id, 2500);
    assert.equal((await api(server, 'POST', '/api/calibration/wizard/record-max')).status, 200);
  }
  assert.equal((await api(server, 'POST', '/api/calibration/wizard/step')).json.step, 3);
  await page.locator('#wizard-step', { hasText: '저장' }).waitFor();

  await sim.fault(4, 'silent');
  try {
    await page.locator('#wizard-next').click();
    const message = page.locator('#wizard-message.notice-warning');
    await message.filter({ hasText: "torque stays off for ['wrist_flex']" }).waitFor();
    await page.locator('.toast-warning', { hasText: '토크가 꺼진 조인트가 있습니다' }).waitFor();
    // The warning is the save's only toast: no success one follows it.
    assert.match(await page.locator('#toasts .toast').last().getAttribute('class'), /toast-warning/);
  } finally {
    await sim.clearFaults();
  }
});

test('the live view is polled only while measuring', async () => {
  const seen = [];
  const listener = (request) => { if (request.url().includes('/api/calibration/wizard/realtime')) seen.push(Date.now()); };
  page.on('request', listener);
  await page.waitForTimeout(1500);
  assert.equal(seen.length, 0, 'no polling at the idle step');

  await page.locator('#wizard-next').click();
  await page.locator('#confirm-ok').click();
  await eventually(() => seen.length >= 5, { what: 'polling while measuring' });
  await page.locator('#wizard-reset').click();
  await page.locator('#confirm-ok').click();
  await page.locator('#wizard-step', { hasText: '대기 중' }).waitFor();
  await page.waitForTimeout(500);
  const count = seen.length;
  await page.waitForTimeout(1500);
  page.off('request', listener);
  assert.equal(seen.length, count, 'polling stops after a reset');
});

test('homing is refused while the arm is away, in words, and the tools say why they are disabled', async () => {
  await api(server, 'POST', '/api/disconnect');
  await page.locator('#link-status', { hasText: '로봇 연결 안 됨' }).waitFor();
  assert.equal(await page.locator('#cal-home').isDisabled(), true);
  assert.match(await page.locator('#tools-reason').textContent(), /로봇이 연결되어 있지 않습니다/);
  await page.locator('#cal-load').click();
  await page.locator('#confirm-ok').click();
  await page.locator('.toast-error', { hasText: 'default.json' }).waitFor();
});

test('the page logged no console errors and no failed requests', () => {
  assert.deepEqual(browser.problems, []);
});
