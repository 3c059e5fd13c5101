// The health panel, the protection banner and the lost-arm notice in Chromium, with the real
// program and the virtual servo bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { openBrowser, saveScreenshot } from './browser.js';

let sim;
let server;
let browser;
let page;

before(async () => {
  sim = await startSim();
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' } });
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
  const answer = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(answer.json.ok, true, answer.text);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

test('the health panel shows every servo with its bars and the bus figures', async () => {
  await page.locator('#health-body .health-row').nth(5).waitFor();
  assert.equal(await page.locator('#health-body .health-row').count(), 6);
  const gripper = page.locator('#health-body .health-row[data-servo="6"]');
  assert.match(await gripper.locator('.health-name').textContent(), /6 · gripper/);
  assert.match(await gripper.textContent(), /12\.0 V/);
  assert.match(await gripper.textContent(), /32 °C/);
  await page.locator('#bus-stats', { hasText: '상태' }).waitFor();
  assert.match(await page.locator('#bus-stats').textContent(), /읽기 \d+ \(실패 0/);
});

test('a hot servo raises the banner, marks its bar and clears once cool', async () => {
  await sim.setTemperature(4, 66);
  const banner = page.locator('#protection-banner');
  await banner.locator('.protection-item', { hasText: 'wrist_flex (servo 4) reached 66 °C' }).waitFor();
  await page.locator('#health-body .health-row[data-servo="4"] .health-bar.danger').waitFor();
  await page.locator('#health-body .health-row[data-servo="4"] .badge', { hasText: '토크 꺼짐' }).waitFor();
  await saveScreenshot(page.locator('main'), 'dashboard-health-hot-servo');
  await sim.setTemperature(4, 40);
  await banner.waitFor({ state: 'hidden' });
});

test('a pulled cable shows the lost arm and why', async () => {
  await sim.unplug();
  const lost = page.locator('#lost-reason');
  await lost.filter({ hasText: '로봇 팔을 잃었습니다' }).waitFor();
  assert.match(await lost.textContent(), /is gone|no servo answered/);
  await saveScreenshot(page.locator('#panel-connection'), 'dashboard-arm-lost');
});
