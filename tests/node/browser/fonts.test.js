// The page's texts are drawn in real glyphs, not in the blank boxes a browser draws for
// characters no installed font has: the title, the tab labels with their icons, a heading.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from '../lib/server.js';
import { openBrowser, saveScreenshot } from './browser.js';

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

// The characters of `text` that the font of `selector` draws exactly as it draws a code point
// no font has (a private-use one of plane 16): those show as blank boxes.
function charactersDrawnAsBoxes(selector, text) {
  return page.evaluate(([selector, text]) => {
    const font = `32px ${getComputedStyle(document.querySelector(selector)).fontFamily}`;
    const pixels = (character) => {
      const canvas = document.createElement('canvas');
      canvas.width = 48;
      canvas.height = 48;
      const context = canvas.getContext('2d');
      context.font = font;
      context.textBaseline = 'top';
      context.fillText(character, 4, 4);
      return context.getImageData(0, 0, 48, 48).data.join(',');
    };
    const box = pixels('\u{10FFFD}');
    return [...new Set(text)].filter((character) => character.trim() && pixels(character) === box);
  }, [selector, text]);
}

test('the title, the tab labels, the quit button and their icons are drawn in real glyphs', async () => {
  await page.locator('#tab-button-calibration').waitFor();
  await saveScreenshot(page.locator('header.topbar'), 'fonts-topbar');
  await saveScreenshot(page.locator('nav.tabs'), 'fonts-tabs');
  const texts = [
    ['body', await page.title()],
    ['#tab-button-dashboard', await page.locator('#tab-button-dashboard').textContent()],
    ['#tab-button-calibration', await page.locator('#tab-button-calibration').textContent()],
    ['#tab-button-setup', await page.locator('#tab-button-setup').textContent()],
    ['#panel-connection h2', await page.locator('#panel-connection h2').textContent()],
    ['#quit-button', await page.locator('#quit-button').textContent()],
  ];
  for (const [selector, text] of texts) {
    assert.match(text, /[\uAC00-\uD7A3]/, `${selector} holds Korean text`);
    assert.deepEqual(await charactersDrawnAsBoxes(selector, text), [], `${selector}: "${text}"`);
  }
  assert.deepEqual(browser.problems, []);
});
