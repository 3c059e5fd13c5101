// What the page costs on the wire: the first load comes compressed and without the 3D view's
// code until the view is scrolled to; a reload takes the vendored libraries from the
// browser's cache and gets a 304 for everything else.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../lib/server.js';
import { openBrowser } from './browser.js';

const FIRST_LOAD_LIMIT = 400 * 1024;

let server;
let browser;
let page;
let network;

before(async () => {
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' } });
  browser = await openBrowser();
  page = browser.page;
  network = await browser.context.newCDPSession(page);
  await network.send('Network.enable');
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Every request of the page except the live channel's: url, status, whether it came from the
// browser's cache, its content encoding, and the bytes it took on the wire.
function recordRequests() {
  const byId = new Map();
  network.on('Network.responseReceived', ({ requestId, response }) => {
    if (response.url.includes('/socket.io/')) return;
    const headers = Object.fromEntries(Object.entries(response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    byId.set(requestId, {
      url: new URL(response.url).pathname, status: response.status,
      cached: Boolean(response.fromDiskCache || response.fromMemoryCache),
      encoding: headers['content-encoding'] ?? '', wire: 0,
    });
  });
  const fromCache = new Set();
  network.on('Network.requestServedFromCache', ({ requestId }) => fromCache.add(requestId));
  network.on('Network.loadingFinished', ({ requestId, encodedDataLength }) => {
    if (byId.has(requestId)) byId.get(requestId).wire = encodedDataLength;
  });
  const list = () => [...byId.entries()].map(([id, r]) => ({ ...r, cached: r.cached || fromCache.has(id) }));
  return { list, stop: () => network.removeAllListeners() };
}

const total = (requests) => requests.reduce((sum, r) => sum + r.wire, 0);
const settle = () => page.waitForTimeout(1500);

test('the first load is compressed, loads the 3D view when it is seen, and stays small', async () => {
  const record = recordRequests();
  await page.goto(server.url);
  await page.locator('#link-status', { hasText: '로봇 연결 안 됨' }).waitFor();
  await settle();
  const beforeView = record.list();
  assert.ok(!beforeView.some((r) => r.url.includes('/vendor/three')), 'three.js waits until the view is seen');

  await page.locator('#arm-view').scrollIntoViewIfNeeded();
  await page.locator('#arm-view canvas').waitFor();
  await settle();
  const loaded = record.list();
  record.stop();
  assert.ok(loaded.some((r) => r.url.endsWith('/three.core.js')));
  for (const r of loaded.filter((r) => /\.(js|css)$|^\/$/.test(r.url))) {
    assert.equal(r.encoding, 'gzip', `${r.url} compressed`);
  }
  console.log(`first load: ${(total(beforeView) / 1024).toFixed(1)} KB before the 3D view, ` +
    `${(total(loaded) / 1024).toFixed(1)} KB with it, in ${loaded.length} requests`);
  assert.ok(total(loaded) <= FIRST_LOAD_LIMIT, `first load ${total(loaded)} bytes`);
});

test('a reload takes the libraries from the cache and revalidates the rest', async () => {
  const record = recordRequests();
  await page.reload();
  await page.locator('#arm-view').scrollIntoViewIfNeeded();
  await page.locator('#arm-view canvas').waitFor();
  await settle();
  const reloaded = record.list();
  record.stop();
  const vendor = reloaded.filter((r) => r.url.startsWith('/static/vendor/'));
  assert.ok(vendor.length >= 3, 'the libraries were asked for');
  for (const r of vendor) assert.ok(r.cached, `${r.url} from the cache`);
  for (const r of reloaded.filter((r) => !r.cached && /\.(js|css)$/.test(r.url))) {
    assert.equal(r.status, 304, `${r.url} revalidated`);
  }
  console.log(`reload: ${(total(reloaded) / 1024).toFixed(1)} KB in ${reloaded.length} requests`);
  assert.deepEqual(browser.problems, []);
});
