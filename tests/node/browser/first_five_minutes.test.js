// A newcomer's first five minutes, with no arm on the desk: the real program started with
// VELKOR_VIRTUAL=1, in Chromium. The page shows the virtual follower connected with the
// "가상" badge, a key moves a joint and the 3D view follows, teleoperation follows the moving
// virtual leader, a 3-second recording appears in the episode list and plays back, and the
// virtual camera's tile shows pictures that advance.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

let server;
let browser;
let page;

before(async () => {
  server = await startServer({ env: { VELKOR_VIRTUAL: '1', ROBOT_PORT: '/dev/velkor-test-no-arm', TELEOP_RAMP_S: '0.5' } });
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const shownAngles = async () => JSON.parse((await page.locator('#arm-view').getAttribute('data-angles')) ?? 'null');
const followerPositions = async () => (await api(server, 'GET', '/api/state')).json.joint_positions;

test('the page shows the arm connected, with the virtual badge', async () => {
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
  await page.locator('#virtual-badge', { hasText: '가상' }).waitFor();
  await page.locator('#virtual-on', { hasText: '가상 팔로 체험 중' }).waitFor();
  assert.equal(await page.locator('#virtual-stop').isVisible(), true);
  assert.equal(await page.locator('#virtual-start').isVisible(), false);
  await saveScreenshot(page.locator('header'), 'first-five-minutes-header');
  await saveScreenshot(page.locator('#panel-connection'), 'first-five-minutes-connection');
});

test('a key moves a joint and the 3D view follows', async () => {
  await page.locator('#arm-view').scrollIntoViewIfNeeded();
  await page.locator('#arm-view canvas').waitFor();
  await eventually(async () => (await shownAngles())?.every((a) => Math.abs(a) < 0.5), { what: 'the rest pose drawn as the zero pose' });
  await page.locator('#control-toggle').click();
  await page.locator('#control-toggle', { hasText: '키보드 제어 중지' }).waitFor();
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('k');  // shoulder_pan by -5°
  await eventually(async () => Math.abs((await shownAngles())[0] + 5) < 0.3, { what: 'the view turned by -5°' });
  await saveScreenshot(page.locator('#panel-arm'), 'first-five-minutes-arm-view');
  await page.locator('#control-toggle').click();
  await page.locator('#control-toggle', { hasText: '키보드 제어 시작' }).waitFor();
});

test('teleoperation starts on the virtual leader and the follower follows it', async () => {
  assert.match(await page.locator('#teleop-leader-port').getAttribute('placeholder'), /data\/virtual\/leader-port$/);
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '원격 조작 중' }).waitFor();
  const first = await followerPositions();
  await eventually(async () => {
    const now = await followerPositions();
    return Math.max(...now.map((value, i) => Math.abs(value - first[i]))) > 5;
  }, { what: 'the follower moving with the leader' });
  await saveScreenshot(page.locator('#panel-teleop'), 'first-five-minutes-teleop');
});

test('a 3-second recording appears in the episode list and plays back', async () => {
  await page.locator('#episode-name').fill('첫 체험');
  await page.locator('#record-toggle').click();
  await page.locator('#record-elapsed', { hasText: /● \d+\.\d s/ }).waitFor();
  await page.waitForTimeout(3000);
  await page.locator('#record-toggle').click();
  const item = page.locator('#episode-list li[data-episode="첫 체험"]');
  await item.waitFor();
  await page.locator('#teleop-toggle').click();
  await page.locator('#teleop-status', { hasText: '정지 버튼으로 멈췄습니다' }).waitFor();
  const sidecar = (await api(server, 'GET', '/api/episodes')).json.episodes.find((episode) => episode.id === '첫 체험');
  assert.equal(sidecar.virtual, true);
  assert.ok(sidecar.duration_s >= 2.5, `a 3-second take (${sidecar.duration_s} s)`);
  await item.locator('button', { hasText: '재생' }).click();
  await page.locator('#teleop-status', { hasText: "에피소드 '첫 체험' 재생 중" }).waitFor();
  await page.locator('#teleop-status', { hasText: '재생이 끝났습니다' }).waitFor({ timeout: 20000 });
});

test('the camera tile shows pictures that advance', async () => {
  const tile = page.locator('#camera-tiles [data-camera="virtual"]');
  await tile.locator('.camera-state', { hasText: '스트리밍 중' }).waitFor();
  const picture = () => tile.locator('img').evaluate((img) => (img.complete ? img.naturalWidth : 0));
  await eventually(async () => (await picture()) === 640, { what: 'a 640-wide picture' });
  const frames = async () => Number((await tile.locator('.camera-figures').textContent()).match(/프레임 (\d+)/)?.[1]);
  const before = await frames();
  await eventually(async () => (await frames()) > before, { what: 'the frame count advancing' });
  await saveScreenshot(tile, 'first-five-minutes-camera');
  assert.deepEqual(browser.problems, []);
});
