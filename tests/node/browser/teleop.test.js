// The teleoperation panel in Chromium: the real program with the follower on one virtual
// bus and the leader on another; start, the live figures, a recording, the episode list
// with download, replay and delete, the calibration wizard on the leader, the reason shown
// when the loop stops, a follower joint held at its servo's seam, the joint sliders and arm
// buttons held back while the loop drives the follower, and a recording the program did not
// finish, salvaged.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { SEAM_CALIBRATION } from '../teleop/arms.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

let follower;
let leader;
let server;
let browser;
let page;

before(async () => {
  follower = await startSim();
  leader = await startSim();
  server = await startServer({
    env: { ROBOT_PORT: '/dev/velkor-test-no-arm', TELEOP_RAMP_S: '0.3' },
    files: { 'data/calibration/calibration.json': SEAM_CALIBRATION },
  });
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
  await page.locator('#teleop-figures', { hasText: '리더 캘리브레이션이 없어' }).waitFor();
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

test('a leader joint turned across its seam: the panel says which follower joint holds, until it follows again', async () => {
  await leader.move(5, 100);
  await eventually(async () => (await follower.reg(5, 'Present_Position')) === 100, { what: 'wrist_roll at 100' });
  await leader.move(5, 3990);
  const held = page.locator('#teleop-joints [data-held="wrist_roll"]');
  await held.filter({ hasText: '0/4095 경계 너머' }).waitFor();
  assert.match(await held.textContent(), /The goal for 'wrist_roll' lies across the servo's 0\/4095 seam/);
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-joint-held');
  await leader.move(5, 50);
  await held.waitFor({ state: 'detached' });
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

test('the calibration wizard asks which arm: the leader is measured limp and saved as leader.json', async () => {
  await page.locator('#tab-button-calibration').click();
  await page.locator('#wizard-leader-port').fill(leader.port);
  await page.locator('#wizard-leader-port').press('Enter');
  await page.locator('#wizard-leader-port').blur();
  await page.locator('#cal-log li', { hasText: `measures the leader arm on ${leader.port}` }).waitFor();
  assert.equal(await page.locator('input[name="wizard-arm"][value="leader"]').isChecked(), true);
  await page.locator('#wizard-message', { hasText: 'leader.json' }).waitFor();

  await page.locator('#wizard-next').click();  // the leader is limp already: nothing to confirm
  await page.locator('#wizard-step', { hasText: '범위 측정' }).waitFor();
  assert.equal(await page.locator('input[name="wizard-arm"][value="follower"]').isDisabled(), true);
  for (let id = 1; id <= 6; id += 1) {
    await leader.move(id, 1400);
    await page.locator('#record-min').click();
    await page.locator('#cal-log li', { hasText: /minimum position recorded: 123\.05°/ }).nth(id - 1).waitFor();
    await leader.move(id, 2600);
    await page.locator('#record-max').click();
    await page.locator('#cal-log li', { hasText: /maximum position recorded: 228\.52°/ }).nth(id - 1).waitFor();
  }
  await page.locator('#wizard-next').click();
  await page.locator('#wizard-step', { hasText: '저장' }).waitFor();
  await page.locator('#wizard-next').click();
  await page.locator('#wizard-step', { hasText: '대기 중' }).waitFor();
  await page.locator('.toast', { hasText: '리더 캘리브레이션을 leader.json에 저장했습니다' }).waitFor();
  for (let id = 1; id <= 6; id += 1) assert.equal(await leader.reg(id, 'Torque_Enable'), 0);
  await saveScreenshot(page.locator('#panel-calibration'), 'calibration-leader-saved');

  await page.locator('input[name="wizard-arm"][value="follower"]').check();
  await page.locator('#cal-log li', { hasText: 'measures the follower arm' }).waitFor();
  assert.equal((await api(server, 'GET', '/api/calibration/wizard/arm')).json.arm, 'follower');
  await page.locator('#tab-button-dashboard').click();
  await page.locator('#teleop-figures', { hasText: 'leader.json의 관절 범위' }).waitFor();
});

test('unplugging the leader stops the loop and the panel says so', async () => {
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '원격 조작 중' }).waitFor();
  await leader.unplug();
  await page.locator('#teleop-status', { hasText: '리더 팔의 응답이 끊겨 멈췄습니다' }).waitFor();
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-leader-lost');
});

test('a recording the program did not finish is listed as such; salvage makes it an episode', async () => {
  // What a killed program leaves: the working file, three whole rows and one the crash cut.
  const header = ['t_s', ...['leader', 'goal', 'present'].flatMap((group) =>
    ['shoulder_pan', 'shoulder_lift', 'elbow_flex', 'wrist_flex', 'wrist_roll', 'gripper'].map((joint) => `${group}_${joint}_deg`))];
  const row = (t) => [t.toFixed(6), ...Array(18).fill('1.000')].join(',');
  writeFileSync(join(server.runTree, 'data/records/crashed.csv.recording'),
    `${header.join(',')}\n${row(0)}\n${row(0.01)}\n${row(0.02)}\n0.030000,1.0`);
  await page.reload();
  const listed = page.locator('#episode-list');
  const unfinished = page.locator('#episode-list li[data-unfinished="crashed"]');
  // On a time-out, say what the list held instead.
  await unfinished.filter({ hasText: '끝나지 않은 녹화' }).waitFor({ timeout: 60000 }).catch(async (error) => {
    throw new Error(`${error.message}\nthe list: ${await listed.innerHTML()}`);
  });
  await saveScreenshot(page.locator('#panel-teleop'), 'teleop-unfinished');
  await unfinished.locator('button', { hasText: '복구' }).click();
  await page.locator('#episode-list li[data-episode="crashed"]', { hasText: '3 프레임' }).waitFor();
  assert.equal(await unfinished.count(), 0);
});
