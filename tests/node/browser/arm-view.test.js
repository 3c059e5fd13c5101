// The 3D view and cartesian controls in Chromium: the real program and the virtual bus. The
// view renders, follows a move within a second, shows a goal's ghost and a joint's range
// near its limit, and the buttons move the arm or say in words why not.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

const STEP = 180 / 2048;
const steps = (degrees) => Math.round(degrees / STEP);
const CALIBRATION = JSON.stringify({
  joint_ranges: { min: [60, 60, 60, 60, 60, 150], max: [260, 260, 260, 260, 260, 200], middle: [180, 180, 180, 180, 180, 175] },
});

let sim;
let server;
let browser;
let page;

before(async () => {
  sim = await startSim();
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' }, files: { 'data/calibration/calibration.json': CALIBRATION } });
  assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json.ok, true);
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

const shownAngles = async () => JSON.parse((await page.locator('#arm-view').getAttribute('data-angles')) ?? 'null');

test('before the zero pose is taken, a cartesian button is refused in words', async () => {
  await sim.clearRecord();
  await page.locator('#cartesian-buttons button[aria-label="X +"]').click();
  await page.locator('#arm-result', { hasText: '직교 좌표 이동에는 영점이 필요합니다' }).waitFor();
  await sim.settle();
  assert.deepEqual(await sim.goals(1), []);
});

test('the view renders the arm and follows a move within a second', async () => {
  assert.equal((await api(server, 'POST', '/api/calibration/zero')).status, 200);
  await page.locator('#arm-view').scrollIntoViewIfNeeded();  // the view loads when seen
  await page.locator('#arm-view canvas').waitFor();
  await eventually(async () => (await shownAngles())?.every((a) => Math.abs(a) < 0.01), { what: 'the zero pose drawn' });
  await page.locator('#arm-readout', { hasText: '도구 끝 (391.' }).waitFor();
  await saveScreenshot(page.locator('#panel-arm'), 'arm-view');

  assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 1, target_deg: 200 })).status, 200);
  await eventually(async () => (await sim.servos())[1].position === steps(200), { what: 'the lift at 200°' });
  await eventually(async () => Math.abs((await shownAngles())[1] - 20) < 0.1, { timeoutMs: 1000, what: 'the view at 20°' });
});

test('a slow move shows the goal as a ghost until it is reached', async () => {
  await sim.command('speed 1 150');
  assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 0, target_deg: 210 })).status, 200);
  await eventually(() => page.evaluate(() => window.armView.ghost.root.visible), { what: 'the ghost shown' });
  await saveScreenshot(page.locator('#arm-view'), 'arm-view-ghost');
  await eventually(() => page.evaluate(() => !window.armView.ghost.root.visible), { what: 'the ghost gone at the goal' });
  await sim.command('speed 1 3000');
});

test('a joint near its limit shows its range', async () => {
  assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 2, target_deg: 255 })).status, 200);
  await page.locator('#arm-limits', { hasText: 'elbow_flex: 한계까지' }).waitFor();
  assert.equal(await page.evaluate(() => window.armView.fans[2].group.visible), true);
  await saveScreenshot(page.locator('#arm-view'), 'arm-view-near-limit');
  assert.equal((await api(server, 'POST', '/api/joint/set', { joint_index: 2, target_deg: 180 })).status, 200);
  await eventually(async () => page.locator('#arm-limits').isHidden(), { what: 'the limit note gone' });
});

test('cartesian and gripper buttons move the arm', async () => {
  await sim.clearRecord();
  await page.locator('#cartesian-buttons button[aria-label="Z −"]').click();
  await eventually(async () => (await sim.goals(2)).length === 1, { what: 'a goal for the lift' })
    .catch(async (error) => assert.fail(`${error.message}; the page says: ${await page.locator('#arm-result').textContent()}`));
  assert.equal((await sim.goals(6)).length, 0);
  await page.locator('#gripper-close').click();
  await eventually(async () => (await sim.goals(6)).at(-1) === steps(150), { what: 'the gripper closed' });
  await page.locator('#gripper-open').click();
  await eventually(async () => (await sim.goals(6)).at(-1) === steps(200), { what: 'the gripper open' });
});

test('the sign check flips a joint in the view and saves it', async () => {
  await page.locator('#arm-setup summary').click();
  const before = (await shownAngles())[0];
  assert.ok(Math.abs(before) > 5, `the pan stands away from zero (${before})`);
  await page.locator('#sign-list button[data-flip="0"]').click();
  await eventually(async () => Math.abs((await shownAngles())[0] + before) < 0.1, { what: 'the pan drawn the other way' });
  await page.locator('#sign-check-save').click();
  await page.locator('#arm-result', { hasText: '저장했습니다' }).waitFor();
  assert.equal((await api(server, 'GET', '/api/kinematics')).json.signs[0], -1);
  await page.locator('#zero-pose-show').click();
  await saveScreenshot(page.locator('#panel-arm'), 'arm-view-zero-pose');
  assert.deepEqual(browser.problems, []);
});
