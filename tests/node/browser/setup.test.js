// The motor setup wizard in Chromium against the real program and a virtual bench with one
// factory-fresh servo: role, port, one screen per motor, and the repair tools.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { openBrowser, saveScreenshot } from './browser.js';

let sim;
let server;
let browser;
let page;

before(async () => {
  sim = await startSim({ bench: true });
  server = await startServer();
  browser = await openBrowser();
  page = browser.page;
  await page.goto(`${server.url}/#setup`);
  await page.locator('#setup-start').waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

const ids = async () => (await sim.servos()).map((servo) => servo.id);

test('starting the setup lists the motors; a port search that sees no change is explained', async () => {
  await saveScreenshot(page.locator('#panel-setup'), 'setup-role');
  await page.locator('#setup-start').click();
  await page.locator('#setup-motor-list li').nth(5).waitFor();
  assert.match(await page.locator('#setup-motor-list').textContent(), /gripper.*ID 6.*shoulder_pan.*ID 1/s);
  await page.locator('#setup-status', { hasText: 'follower' }).waitFor();

  assert.equal(await page.locator('#find-port-button').isDisabled(), true, 'needs the list taken before unplugging');
  await page.locator('#ports-before-button').click();
  await page.locator('#ports-before-list').waitFor();
  await page.locator('#find-port-button').click();
  await page.locator('.toast-error', { hasText: '포트 목록이 같습니다' }).waitFor({ timeout: 15000 });
  await saveScreenshot(page.locator('#panel-setup'), 'setup-port');
});

// Waits for a result text; on time-out the failure shows what the page said instead.
async function waitForResult(selector, text) {
  try {
    await page.locator(selector, { hasText: text }).waitFor({ timeout: 30000 });
  } catch (error) {
    const shown = await page.locator(selector).textContent().catch(() => '(nothing)');
    throw new Error(`expected "${text}" in ${selector}, the page shows: ${shown}`, { cause: error });
  }
}

test('configures a fresh servo as the gripper, then as the next motor of the list', async () => {
  await page.locator('.manual-port summary').click();
  await page.locator('#setup-manual-port').fill(sim.port);
  await page.locator('#setup-manual-port-button').click();
  await page.locator('#setup-port-found').getByRole('button').click();

  await page.locator('.motor-screen h3', { hasText: 'gripper' }).waitFor();
  await page.locator('#configure-motor').click();
  await waitForResult('#motor-result', '모터 6 설정 완료');
  assert.match(await page.locator('#motor-result').textContent(), /원래 ID 1/);
  assert.deepEqual(await ids(), [6]);
  await saveScreenshot(page.locator('#panel-setup'), 'setup-motor');

  // The configured gripper servo is unplugged and a fresh one takes its place on the bench.
  assert.equal(await sim.command('remove 6'), 'ok');
  assert.equal(await sim.command('add id=1,baud=1000000'), 'ok');
  await page.locator('#next-motor').click();
  await page.locator('.motor-screen h3', { hasText: 'wrist_roll' }).waitFor();
  await page.locator('#configure-motor').click();
  await waitForResult('#motor-result', '모터 5 설정 완료');
  assert.deepEqual(await ids(), [5]);
});

test('a motor that is not plugged in gives a failure the user can act on', async () => {
  assert.equal(await sim.command('remove 5'), 'ok');
  await page.locator('#next-motor').click();
  await page.locator('.motor-screen h3', { hasText: 'wrist_flex' }).waitFor();
  await page.locator('#configure-motor').click();
  await page.locator('#motor-result', { hasText: '모터를 찾지 못했습니다' }).waitFor({ timeout: 60000 });
  assert.match(await page.locator('#setup-motor-list li.current').textContent(), /❌/);
});

test('the repair tools check and reset a servo id', async () => {
  assert.equal(await sim.command('add id=4,baud=1000000'), 'ok');
  await page.locator('.repair summary').click();
  assert.equal(await page.locator('#repair-port').inputValue(), sim.port);
  await page.locator('#check-id-button').click();
  await waitForResult('#repair-result', '모터 ID 4');
  await page.locator('#reset-new-id').fill('2');
  await page.locator('#reset-id-button').click();
  await waitForResult('#repair-result', '4에서 2(으)로');
  assert.deepEqual(await ids(), [2]);
  await saveScreenshot(page.locator('#panel-setup'), 'setup-repair');
});

test('resetting the setup returns to the start with no motor list left over', async () => {
  await page.locator('#setup-reset').click();
  await page.locator('#confirm-ok').click();
  await page.locator('#setup-status', { hasText: '역할: —' }).waitFor();
  assert.equal(await page.locator('#setup-motor-list').isHidden(), true);
});

test('the page logged no console errors and no failed requests', () => {
  assert.deepEqual(browser.problems, []);
});
