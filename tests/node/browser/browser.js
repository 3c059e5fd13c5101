// Chromium for the page tests: one headless Debian Chromium per test file with a fresh
// profile, a record of console errors and failed requests, and screenshots saved as test
// artefacts.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const ARTIFACTS_DIR = process.env.VELKOR_ARTIFACTS_DIR ?? join(tmpdir(), 'velkor-artifacts');

export async function openBrowser({ viewport = { width: 1440, height: 900 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'velkor-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport,
    // WebGL (the 3D view) on the CPU: Chromium offers its software renderer only when asked.
    args: ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (message) => {
      // Chromium logs every HTTP error answer of a fetch; the tests provoke some on purpose
      // and check that the page explains them, so those lines are not problems of the page.
      const text = message.text();
      if (message.type() === 'error' && !/the server responded with a status of [45]\d\d/.test(text)) {
        problems.push(`console: ${text}`);
      }
    });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('requestfailed', (request) => {
      // A long-poll cut short by the upgrade to WebSocket or by closing the page is normal.
      if (!request.url().includes('/socket.io/')) problems.push(`request failed: ${request.url()}`);
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a screenshot of `target` (a page or a locator) as <name>.png in the artefacts folder.
export async function saveScreenshot(target, name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const path = join(ARTIFACTS_DIR, `${name}.png`);
  await target.screenshot({ path });
  return path;
}

// Polls `check` (sync or async) until it gives a truthy value; fails after `timeoutMs`.
export async function eventually(check, { timeoutMs = 15000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}
