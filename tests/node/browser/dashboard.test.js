// The dashboard as a user drives it in Chromium: the real program, the virtual servo bus,
// and the page's connection, live state, keyboard control, sliders and emergency stop.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

const STEP_DEGREES = 180 / 2048;
const steps = (degrees) => Math.round(degrees / STEP_DEGREES);

let sim;
let server;
let browser;
let page;

before(async () => {
  sim = await startSim();
  server = await startServer();
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

// Moves a joint by hand as a user would with the torque off (with torque on the servo
// would drive itself back to its goal).
async function moveByHand(id, position) {
  assert.equal(await sim.command(`set ${id} Torque_Enable 0`), 'ok');
  await sim.move(id, position);
}

const jointFigure = (index) => page.locator(`#joint-list [data-joint="${index}"] .figure`);

test('the page loads from its own origin and shows the arm as not connected', async () => {
  await page.locator('#link-status', { hasText: '로봇 연결 안 됨' }).waitFor();
  await page.locator('#port-list .port-option.manual').waitFor();
  assert.match(await page.locator('#control-status').textContent(), /로봇이 연결되어 있지 않습니다/);
  assert.equal(await page.locator('#estop-button').isDisabled(), true);
  await saveScreenshot(page.locator('#panel-connection'), 'dashboard-connection-disconnected');
});

test('a failed connection is explained and the port list stays on screen', async () => {
  await page.locator('#port-list .port-option.manual input[type="radio"]').check();
  await page.locator('#manual-port').fill('/dev/velkor-no-such-port');
  await page.locator('#connect-button').click();
  const result = page.locator('#connect-result');
  await result.filter({ hasText: '로봇에 연결하지 못했습니다' }).waitFor();
  assert.match(await result.textContent(), /Connection failed/);
  assert.ok(await page.locator('#port-list .port-option').count() >= 1);
});

test('connects to the virtual bus by a typed port and follows a joint moved by hand', async () => {
  // Enter in the port field connects, as the button does.
  await page.locator('#manual-port').fill(sim.port);
  await page.locator('#manual-port').press('Enter');
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
  await page.locator('#conn-state', { hasText: sim.port }).waitFor();

  await moveByHand(1, 1024);
  await eventually(async () => (await jointFigure(0).textContent()) === '90.0°', { what: 'joint 1 at 90°' });
  await moveByHand(1, 1536);
  await eventually(async () => (await jointFigure(0).textContent()) === '135.0°', { what: 'joint 1 at 135°' });

  await page.locator('#voltage-body .voltage-list li').first().waitFor();
  assert.equal(await page.locator('#voltage-body .voltage-list li').count(), 6);
  // With a servo silent, the five readings are not labelled as servos 1 to 5.
  await sim.fault(6, 'silent');
  await page.locator('#voltage-refresh').click();
  await page.locator('#voltage-missing', { hasText: '서보 6개 중 5개만 응답했습니다' }).waitFor();
  assert.equal(await page.locator('#voltage-body .voltage-list li', { hasText: '서보 1' }).count(), 0);
  await sim.clearFaults();
  await page.locator('#voltage-refresh').click();
  await eventually(async () => (await page.locator('#voltage-missing').count()) === 0, { what: 'all six voltages again' });
  await page.waitForTimeout(2500); // a few seconds of history in the plot
  await saveScreenshot(page.locator('#panel-connection'), 'dashboard-connection');
  await saveScreenshot(page.locator('#panel-state'), 'dashboard-state');
  await saveScreenshot(page.locator('#panel-voltage'), 'dashboard-voltage');
});

test('keyboard control moves a joint on a key press, and a slider moves a joint', async () => {
  await page.locator('#control-toggle').click();
  await page.locator('#control-toggle', { hasText: '키보드 제어 중지' }).waitFor();

  // Joint 1 stands at 135°: "k" moves it by -5° (the key map of joint mode).
  await sim.clearRecord();
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('k');
  await eventually(async () => (await sim.goals(1)).includes(steps(130)), { what: 'goal of 130° for servo 1' });
  await eventually(async () => (await jointFigure(0).textContent()) === '130.0°', { what: 'joint 1 at 130°' });

  // Joint 2 stands at 180°: Page Down on its slider moves the slider by a tenth of its range.
  const slider = page.locator('#slider-list [data-joint="1"] input[type="range"]');
  assert.equal(await slider.inputValue(), '180');
  await slider.focus();
  await page.keyboard.press('PageDown');
  await eventually(async () => (await sim.goals(2)).includes(steps(144)), { what: 'goal of 144° for servo 2' });
  await saveScreenshot(page.locator('#panel-control'), 'dashboard-control');
});

test('keys reach the arm with the step selector focused, and the digit keys work with Shift held', async () => {
  await page.locator('#step-size').focus();
  await sim.clearRecord();
  await page.keyboard.press('k');
  await eventually(async () => (await sim.goals(1)).includes(steps(125)), { what: 'goal of 125° for servo 1' });
  // Shift+9 gives "(" on a US layout; the key on the digit row still means wrist_flex −5°.
  await page.keyboard.press('Shift+Digit9');
  await eventually(async () => (await sim.goals(4)).includes(steps(175)), { what: 'goal of 175° for servo 4' });
  // The space bar engages the stop from the selector too.
  await page.locator('#step-size').focus();
  await page.keyboard.press(' ');
  await page.locator('#estop-button', { hasText: '비상 정지 중' }).waitFor();
  await page.locator('#estop-button').click();
  await page.locator('#estop-button', { hasText: /^🛑 비상 정지$/ }).waitFor();
});

test('a move past a limit is shown as refused and sends no goal', async () => {
  // Joint 1 stands at 125°; its limit is 180°. The + button moves by 10° at a time.
  await page.locator('#step-size').selectOption('10');
  await moveByHand(1, steps(175));
  await eventually(async () => (await jointFigure(0).textContent()) === '175.0°', { what: 'joint 1 at 175°' });
  await sim.clearRecord();
  await page.locator('#slider-list [data-joint="0"] button', { hasText: '+' }).click();
  await page.locator('.toast-error', { hasText: '이동이 거부되었습니다' }).waitFor();
  assert.deepEqual(await sim.goals(1), []);
});

test('a slider whose joint stands well outside its limits is locked, so a nudge cannot swing it to the limit', async () => {
  // Joint 3 stands at 180°, its default limits are -180° to 180°; 2900 steps read 254.9°.
  const slider = page.locator('#slider-list [data-joint="2"] input[type="range"]');
  await moveByHand(3, 2900);
  await eventually(() => slider.isDisabled(), { what: 'the slider of joint 3 locked' });
  assert.match(await page.locator('#slider-reason').textContent(), /elbow_flex 254\.9°: 관절 한계 밖/);

  await sim.clearRecord();
  await slider.click({ force: true });
  await slider.press('ArrowLeft', { force: true }).catch(() => {});
  await page.waitForTimeout(500);
  assert.deepEqual(await sim.goals(3), []);

  // Back inside its limits by hand, the slider is free again.
  await moveByHand(3, steps(175));
  await eventually(async () => !(await slider.isDisabled()), { what: 'the slider of joint 3 free again' });
  assert.equal(await page.locator('#slider-reason').textContent(), '');
});

test('a wizard started from another window holds back this page\'s slider moves while it measures', async () => {
  const slider = page.locator('#slider-list [data-joint="0"] input[type="range"]');
  assert.equal(await slider.isDisabled(), false);
  assert.equal((await api(server, 'POST', '/api/calibration/wizard/step')).json.step, 2);
  await eventually(() => slider.isDisabled(), { what: 'the slider held back during measuring' });
  assert.match(await page.locator('#slider-reason').textContent(), /캘리브레이션 측정 중/);
  assert.equal((await api(server, 'POST', '/api/calibration/wizard/reset')).status, 200);
  await eventually(async () => !(await slider.isDisabled()), { what: 'the slider free after the reset' });
});

test('the emergency stop blocks key moves until it is released', async () => {
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press(' ');
  await page.locator('#estop-button', { hasText: '비상 정지 중' }).waitFor();
  assert.equal(await page.locator('body.estop-active').count(), 1);
  assert.equal(await page.locator('#slider-list [data-joint="0"] input').isDisabled(), true);
  // The page's own arm-moving tools are held back too; zeroing moves nothing and stays.
  assert.equal(await page.locator('#cal-home').isDisabled(), true);
  assert.equal(await page.locator('#cal-run').isDisabled(), true);
  assert.equal(await page.locator('#cal-zero').isDisabled(), false);

  await sim.clearRecord();
  for (const key of ['k', 'k', 'l']) {
    await page.keyboard.press(key);
    await page.waitForTimeout(100);
  }
  // A second space bar press does not release the stop; only the button does.
  await page.keyboard.press(' ');
  await page.waitForTimeout(1000);
  assert.deepEqual(await sim.goals(1), []);
  assert.deepEqual(await sim.goals(2), []);
  assert.equal(await page.locator('body.estop-active').count(), 1);
  await saveScreenshot(page, 'dashboard-estop');

  await page.locator('#estop-button').click();
  await page.locator('#estop-button', { hasText: /^🛑 비상 정지$/ }).waitFor();
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('k');
  await eventually(async () => (await sim.goals(1)).length > 0, { what: 'a goal once the stop is released' });
});

test('a cartesian key the arm refuses is explained on the page', async () => {
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('m');  // cartesian mode: no zero pose was taken yet
  await page.locator('#mode-label', { hasText: '직교 좌표' }).waitFor();
  await page.keyboard.press('w');
  await page.locator('#ticker', { hasText: '직교 좌표 이동에는 영점이 필요합니다.' }).waitFor();
  await page.keyboard.press('m');
  await page.locator('#mode-label', { hasText: '그리퍼' }).waitFor();
  await page.waitForTimeout(100);  // past the per-key debounce
  await page.keyboard.press('m');
  await page.locator('#mode-label', { hasText: '조인트' }).waitFor();
});

test('stopping keyboard control stops sending keys', async () => {
  await page.locator('#control-toggle').click();
  await page.locator('#control-toggle', { hasText: '키보드 제어 시작' }).waitFor();
  await sim.clearRecord();
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('k');
  await page.waitForTimeout(800);
  assert.deepEqual(await sim.goals(1), []);
  await saveScreenshot(page, 'dashboard');
});

test('the page logged no console errors and no failed requests', () => {
  assert.deepEqual(browser.problems, []);
});
