// The virtual arms from the connection panel, in Chromium, through the real program started
// without an arm: the panel offers "가상 팔로 체험하기", which connects them without a restart
// (the "가상" badge shows), the teleoperation panel pauses and resumes the virtual leader, and
// "가상 팔 끄기" ends them, the offer coming back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

let server;
let browser;
let page;

before(async () => {
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' } });
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const leaderMoving = async () => (await api(server, 'GET', '/api/virtual')).json.leader_moving;

test('with no arm the panel offers the virtual arms, and the button connects them', async () => {
  await page.locator('#link-status', { hasText: '로봇 연결 안 됨' }).waitFor();
  await page.locator('#virtual-offer').waitFor();
  assert.equal(await page.locator('#virtual-badge').isVisible(), false);
  await saveScreenshot(page.locator('#panel-connection'), 'virtual-offer');
  await page.locator('#virtual-start').click();
  await page.locator('#link-status', { hasText: '연결됨' }).waitFor();
  await page.locator('#virtual-badge', { hasText: '가상' }).waitFor();
  assert.equal(await page.locator('#virtual-start').isVisible(), false);
  assert.equal((await api(server, 'GET', '/api/state')).json.connection.virtual, true);
});

test('the teleoperation panel pauses and resumes the virtual leader', async () => {
  const toggle = page.locator('#virtual-leader-toggle');
  await toggle.filter({ hasText: '가상 리더 멈추기' }).click();
  await toggle.filter({ hasText: '가상 리더 움직이기' }).waitFor();
  assert.equal(await leaderMoving(), false);
  await toggle.click();
  await toggle.filter({ hasText: '가상 리더 멈추기' }).waitFor();
  assert.equal(await leaderMoving(), true);
});

test('"가상 팔 끄기" ends them and the offer comes back', async () => {
  await page.locator('#virtual-stop').click();
  await page.locator('#link-status', { hasText: '로봇 연결 안 됨' }).waitFor();
  await eventually(async () => !(await page.locator('#virtual-badge').isVisible()), { what: 'the badge gone' });
  await page.locator('#virtual-start').waitFor();
  await page.locator('#virtual-result', { hasText: '가상 팔을 껐습니다' }).waitFor();
  assert.equal(await page.locator('#virtual-leader-toggle').isVisible(), false);
  assert.deepEqual(browser.problems, []);
});
