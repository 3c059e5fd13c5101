// The API page and the register editor in Chromium: /docs renders the program's own document
// offline from its origin and runs a request; the dashboard links to it, downloads the
// support bundle, and reads and writes servo registers on the virtual bus.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';

let sim;
let server;
let browser;
let page;
const foreignRequests = [];

before(async () => {
  sim = await startSim();
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' } });
  browser = await openBrowser();
  page = browser.page;
  page.on('request', (request) => {
    if (!request.url().startsWith(server.url) && !request.url().startsWith('blob:') && !request.url().startsWith('data:')) {
      foreignRequests.push(request.url());
    }
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await sim?.stop();
});

test('/docs shows every operation of the document and runs a request, from our origin only', async () => {
  const document = (await api(server, 'GET', '/openapi.json')).json;
  const operations = Object.values(document.paths).reduce((sum, methods) => sum + Object.keys(methods).length, 0);
  await page.goto(`${server.url}/docs`);
  await eventually(async () => (await page.locator('.opblock').count()) === operations, { what: `${operations} operations` });
  assert.match(await page.locator('.docs-topbar').textContent(), /Velkor Tandrel/);

  const health = page.locator('.opblock', { has: page.locator('[data-path="/api/health"]') });
  await health.locator('.opblock-summary').first().click();
  await health.locator('.try-out__btn').click();
  await health.locator('.execute').click();
  await health.locator('.live-responses-table .response-col_status', { hasText: '200' }).waitFor();
  assert.match(await health.locator('.live-responses-table').textContent(), /velkor-tandrel/);
  await saveScreenshot(page, 'docs-page');
  assert.deepEqual(foreignRequests, []);
  assert.deepEqual(browser.problems, []);
});

test('the dashboard links the API page and downloads the support bundle', async () => {
  await page.goto(server.url);
  assert.equal(await page.locator('a[href="/docs"]').count(), 1);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#support-bundle-button').click()]);
  assert.match(download.suggestedFilename(), /^velkor-support-\d{8}-\d{6}\.zip$/);
  assert.deepEqual(browser.problems, []);
});

test('the register editor reads a servo and writes a safe register, EEPROM only after confirming', async () => {
  const connected = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(connected.json?.ok, true, connected.text);
  await page.locator('#tab-button-registers').click();
  await page.locator('#registers-servo').selectOption('2');
  await page.locator('#registers-read').click();
  await eventually(async () => (await page.locator('#registers-body tr').count()) === 46, { what: '46 registers' });

  const torque = page.locator('#registers-body tr[data-register="Torque_Limit"]');
  await torque.locator('input').fill('640');
  await torque.locator('button').click();
  await eventually(async () => (await sim.reg(2, 'Torque_Limit')) === 640, { what: 'Torque_Limit written' });
  // The table is read again after a write: the next edit goes into the fresh rows.
  await torque.locator('.reg-value span', { hasText: '640' }).waitFor();

  const gain = page.locator('#registers-body tr[data-register="P_Coefficient"]');
  await gain.locator('input').fill('24');
  await gain.locator('button').click();
  await page.locator('#confirm-dialog[open]').waitFor();
  await page.locator('#confirm-dialog button[value="cancel"]').click();
  await gain.locator('button').click();
  await page.locator('#confirm-dialog[open]').waitFor();
  await saveScreenshot(page, 'register-editor-eeprom-confirm');
  await page.locator('#confirm-ok').click();
  await eventually(async () => (await sim.reg(2, 'P_Coefficient')) === 24, { what: 'P_Coefficient written' });
  assert.equal(await sim.reg(2, 'Lock'), 1);
  assert.deepEqual(browser.problems, []);
});
