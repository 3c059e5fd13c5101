// The teleoperation panel in Chromium: the real program with the follower on one virtual
// bus and the leader on another; start, the live figures, a recording, the episode list
// with download, replay and delete, the reason shown when the loop stops, and the joint
// sliders and arm buttons held back while the loop drives the follower.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

let follower;
let leader;
let server;
let browser;
let page;

before(async () => {
  follower = await startSim();
  leader = await startSim();
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm', TELEOP_RAMP_S: '0.3' } });
  const connected = await api(server, 'POST', '/api/connect', { port: follower.port });
  assert.equal(connected.json.ok, true, connected.text);
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await follower?.stop();
  await leader?.stop();
});

// The text of a reason line, hidden or not (its panel may be out of view).
const reasonText = async (selector) => (await page.locator(selector).textContent()) ?? '';

test('start teleoperation with a typed leader port; the panel shows the rate, jitter and both arms', async () => {
  await page.locator('#teleop-leader-port').fill(leader.port);
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '원격 조작 중' }).waitFor();
  await page.locator('#teleop-figures', { hasText: /주기 \d+\.\d Hz \(목표 100 Hz\) · 지터 p99/ }).waitFor();
  await leader.move(1, 1500);
  await page.locator('#teleop-joints', { hasText: '리더 131.8°' }).waitFor();
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-running');
  await eventually(async () => (await reasonText('#slider-reason')).includes('원격 조작 중에는'), { what: 'slider reason' });
  assert.equal(await page.locator('#slider-list input[type="range"]').first().isDisabled(), true);
  assert.match(await reasonText('#arm-reason'), /원격 조작 중에는/);
  assert.equal(await page.locator('#gripper-open').isDisabled(), true);
});

test('record an episode by name, see its elapsed time, then find it in the list', async () => {
  await page.locator('#episode-name').fill('pick 1');
  await page.locator('#record-toggle').click();
  await page.locator('#record-elapsed', { hasText: /● \d+\.\d s/ }).waitFor();
  await page.waitForTimeout(700);
  await page.locator('#record-toggle').click();
  const item = page.locator('#episode-list li[data-episode="pick 1"]');
  await item.waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'), item.locator('a', { hasText: '받기' }).click()]);
  assert.equal(download.suggestedFilename(), 'pick 1.zip');
});

test('stop shows why; replay shows its progress; delete empties the list', async () => {
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '정지 버튼으로 멈췄습니다' }).waitFor();
  await eventually(async () => !(await reasonText('#slider-reason')).includes('원격 조작'), { what: 'sliders released' });
  assert.equal(await page.locator('#gripper-open').isDisabled(), false);
  const item = page.locator('#episode-list li[data-episode="pick 1"]');
  await page.locator('#replay-speed').selectOption('0.25');
  await item.locator('button', { hasText: '재생' }).click();
  await page.locator('#teleop-status', { hasText: "에피소드 'pick 1' 재생 중" }).waitFor();
  await eventually(async () => !(await page.locator('#replay-progress').isHidden()), { what: 'progress bar' });
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-replaying');
  await page.locator('#teleop-status', { hasText: '재생이 끝났습니다' }).waitFor({ timeout: 20000 });

  await item.locator('button', { hasText: '삭제' }).click();
  await page.locator('#confirm-ok').click();
  await page.locator('#episode-list', { hasText: '녹화된 에피소드가 없습니다' }).waitFor();
});

test('unplugging the leader stops the loop and the panel says so', async () => {
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '원격 조작 중' }).waitFor();
  await leader.unplug();
  await page.locator('#teleop-status', { hasText: '리더 팔의 응답이 끊겨 멈췄습니다' }).waitFor();
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-leader-lost');
});
