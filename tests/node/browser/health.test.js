// The health panel, the protection banner and the lost-arm notice in Chromium, with the real
// program and the virtual servo bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { openBrowser, saveScreenshot } from './browser.js';

let sim;
let server;
let browser;
let page;

// The arm is reached through a link that follows the cable, as a USB device path does.
const link = join(tmpdir(), `velkor-browser-health-${process.pid}-${Date.now()}`);

before(async () => {
  sim = await startSim({ args: ['--link', link] });
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' } });
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
  const answer = await api(server, 'POST', '/api/connect', { port: link });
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

test('a silent servo is shown as not answering, its joint as stale, the others with their figures', async () => {
  await sim.fault(3, 'silent');
  const silent = page.locator('#health-body .health-row[data-servo="3"]');
  await silent.locator('.badge', { hasText: '응답 없음' }).waitFor();
  assert.doesNotMatch(await silent.textContent(), /\d °C|\d V/, 'no last figures for it');
  await page.locator('#joint-list [data-joint="2"].stale').waitFor();
  assert.match(await page.locator('#health-body .health-row[data-servo="2"]').textContent(), /12\.0 V/);
  assert.equal(await page.locator('#joint-list [data-joint="1"].stale').count(), 0);
  await saveScreenshot(page.locator('main'), 'dashboard-health-silent-servo');
  await sim.clearFaults();
  await silent.locator('.badge', { hasText: '응답 없음' }).waitFor({ state: 'detached' });
  await page.locator('#joint-list [data-joint="2"].stale').waitFor({ state: 'detached' });
});

test('a supply sag is marked against the arm\'s 12 V supply and its lowest reading stays shown', async () => {
  const row = page.locator('#health-body .health-row[data-servo="2"]');
  await sim.setVoltage(2, 80);
  await row.locator('.health-bar.danger', { hasText: '8.0 V' }).waitFor();
  await sim.setVoltage(2, 120);
  await row.locator('.health-sag.sagged', { hasText: '최근 최저 8.0 V' }).waitFor();
  assert.match(await row.locator('.health-sag').textContent(), /12 V 전원: 10\.5–12\.9 V/);
});

test('a pulled cable shows the lost arm and why, and a silent servo replaces the reason', async () => {
  await sim.unplug();
  const lost = page.locator('#lost-reason');
  await lost.filter({ hasText: '로봇 팔을 잃었습니다' }).waitFor();
  assert.match(await lost.textContent(), /is gone|no servo answered/);
  await saveScreenshot(page.locator('#panel-connection'), 'dashboard-arm-lost');

  // plugged back with servo 2 silent: the reconnection fails, and the page says why now
  await sim.fault(2, 'silent');
  await sim.plug();
  await lost.filter({ hasText: 'servo 2 (shoulder_lift) does not answer' }).waitFor({ timeout: 15000 });
  const text = await lost.textContent();
  assert.match(text, /여섯 서보가 모두 응답하면 자동으로 다시 연결합니다/);
  assert.doesNotMatch(text, /다시 꽂으면|is gone/);
  await saveScreenshot(page.locator('#panel-connection'), 'dashboard-arm-lost-silent-servo');
});
