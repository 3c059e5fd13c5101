// The camera panel in Chromium through the real program: a virtual camera added from the form
// streams into its tile (pictures that change, numbered frames that advance, a measured
// fps), a YUYV camera streams too, refusals are shown beside the form in the server's words,
// a camera whose device is not plugged in shows its state instead of a picture, a camera's
// mode changes under its key, the tiles fit a phone, and removing a camera removes its tile.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer } from '../lib/server.js';
import { eventually, openBrowser, saveScreenshot } from './browser.js';
import { readTimeCode } from '../lib/time_code.js';

const GONE_DEVICE = '/dev/v4l/by-id/usb-velkor-test-unplugged-video-index0';
const CAMERAS_FILE = JSON.stringify({
  cameras: [{ key: 'gone', device: GONE_DEVICE, format: 'MJPEG', width: 640, height: 480, fps: 30 }],
});

let server;
let browser;
let page;

before(async () => {
  server = await startServer({ env: { ROBOT_PORT: '/dev/velkor-test-no-arm' }, files: { 'data/cameras.json': CAMERAS_FILE } });
  browser = await openBrowser();
  page = browser.page;
  await page.goto(server.url);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const tile = (key) => page.locator(`#camera-tiles [data-camera="${key}"]`);

// Chooses a device and mode in the form as a user does, types the key and presses the button.
async function addFromForm({ device, format, size, fps, key }) {
  await page.locator(`#camera-device option[value="${device}"]`).waitFor({ state: 'attached' });
  await page.locator('#camera-device').selectOption(device);
  await page.locator('#camera-format').selectOption(format);
  await page.locator('#camera-size').selectOption(size);
  await page.locator('#camera-fps').selectOption(String(fps));
  await page.locator('#camera-key').fill(key);
  await page.locator('#camera-add').click();
}

// The tile's picture as it is now, read back through a canvas: its size, a checksum of its
// pixels and the RGBA of its top-left corner (where the virtual camera draws its time code).
function readPicture(key) {
  return tile(key).locator('img').evaluate((img) => {
    if (!img.complete || img.naturalWidth === 0) return null;
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(img, 0, 0);
    const all = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let checksum = 0;
    for (let i = 0; i < all.length; i += 4) checksum = (checksum * 31 + all[i] + all[i + 1] + all[i + 2]) >>> 0;
    const cornerWidth = Math.min(canvas.width, 256);
    const cornerHeight = Math.min(canvas.height, 160);
    const corner = context.getImageData(0, 0, cornerWidth, cornerHeight).data;
    return { width: canvas.width, height: canvas.height, checksum, corner: { width: cornerWidth, height: cornerHeight, rgba: Array.from(corner) } };
  });
}

// Waits until the tile shows a picture of this size whose content and frame number advance.
async function expectLivePictures(key, width, height) {
  const first = await eventually(async () => {
    const picture = await readPicture(key);
    return picture && picture.width === width ? picture : null;
  }, { what: `a ${width}×${height} picture in '${key}'` });
  assert.equal(first.height, height);
  const frameNumber = ({ corner }) => readTimeCode(corner.rgba, corner.width, corner.height)?.number;
  const firstNumber = frameNumber(first);
  assert.equal(typeof firstNumber, 'number', 'the time code is readable in the shown picture');
  await eventually(async () => (await readPicture(key)).checksum !== first.checksum, { what: `the picture of '${key}' to change` });
  await eventually(async () => frameNumber(await readPicture(key)) > firstNumber, { what: `the frame number of '${key}' to advance` });
}

// The words a tile shows for each state the server reports.
const STATE_WORDS = {
  starting: '시작 중', streaming: '스트리밍 중', stalled: '멈춤 (1초 넘게 프레임 없음)', lost: '연결 끊김',
  missing: '없음 (장치가 연결되어 있지 않음)', failed: '실패',
};

test('a camera whose device is not plugged in shows its state and the server\'s reason, not a picture', async () => {
  const { status } = (await api(server, 'GET', '/api/cameras')).json.cameras.find((c) => c.key === 'gone');
  assert.ok(['missing', 'failed'].includes(status.state), status.state);
  await tile('gone').locator('.camera-state', { hasText: STATE_WORDS[status.state] }).waitFor();
  await tile('gone').locator('.camera-message', { hasText: status.message }).waitFor();
  assert.equal(await tile('gone').locator('img').count(), 0);
  assert.equal(await page.locator('#camera-empty').isHidden(), true);
});

test('a virtual MJPEG camera added from the form streams pictures that change, with its measured fps', async () => {
  await addFromForm({ device: 'virtual', format: 'MJPEG', size: '640x480', fps: 30, key: 'front' });
  await page.locator('#camera-result', { hasText: "카메라 'front'를 시작했습니다" }).waitFor();
  await tile('front').locator('.camera-state', { hasText: '스트리밍 중' }).waitFor();
  await expectLivePictures('front', 640, 480);
  await tile('front').locator('.camera-figures', { hasText: /[1-9]\d*\.\d fps · 프레임 \d+ · 버림 \d+ · 손상 \d+/ }).waitFor();
  assert.match(await tile('front').locator('.camera-mode').textContent(), /MJPEG 640×480 · 30 fps · virtual/);
  const listed = await api(server, 'GET', '/api/cameras');
  assert.ok(listed.json.cameras.some((c) => c.key === 'front' && c.device === 'virtual'));
  await saveScreenshot(page.locator('#panel-cameras'), 'cameras-streaming');
});

test('typing a key is not driving: the space bar in the key field engages no emergency stop', async () => {
  await page.locator('#camera-key').focus();
  await page.keyboard.down(' ');
  assert.equal(await page.locator('.keycap.pressed').count(), 0);
  await page.keyboard.up(' ');
  assert.equal(await page.locator('#camera-key').inputValue(), ' ');
  await page.locator('#camera-key').fill('');
});

// Each refusal: what the user did, then the Korean explanation and the server's own words.
const REFUSALS = [
  {
    name: 'a key with capitals and a space',
    act: () => addFromForm({ device: 'virtual:2', format: 'MJPEG', size: '640x480', fps: 30, key: 'Front Cam' }),
    hint: true, korean: /키: 카메라 키는 영어 소문자, 숫자, "_"만/, server: /lower-case letters, digits and "_"/,
  },
  {
    name: 'a second camera on a device already in use',
    act: async () => {
      await tile('front').locator('button', { hasText: '모드' }).click();
      await page.locator('#camera-key').fill('back');
      await page.locator('#camera-add').click();
    },
    hint: false, korean: /이미 카메라 'front'가 쓰고 있습니다/, server: /already the camera "front"/,
  },
];

for (const refusal of REFUSALS) {
  test(`the server's refusal of ${refusal.name} is shown beside the form`, async () => {
    await refusal.act();
    const result = page.locator('#camera-result.notice-error');
    await result.filter({ hasText: refusal.korean }).waitFor();
    assert.match(await result.textContent(), refusal.server);
    assert.equal(await page.locator('#camera-key-hint').isVisible(), refusal.hint);
    assert.equal(await tile('back').count() + await tile('Front Cam').count(), 0);
  });
}

test('a YUYV virtual camera streams too: the server encodes its frames', async () => {
  await page.locator('#camera-refresh').click();
  await addFromForm({ device: 'virtual:2', format: 'YUYV', size: '320x240', fps: 30, key: 'side' });
  await tile('side').locator('.camera-state', { hasText: '스트리밍 중' }).waitFor();
  await expectLivePictures('side', 320, 240);
  await saveScreenshot(page.locator('#panel-cameras'), 'cameras-two-streaming');
});

test('a camera\'s mode changes under its key: the tile shows the new size', async () => {
  await tile('front').locator('button', { hasText: '모드' }).click();
  assert.equal(await page.locator('#camera-key').inputValue(), 'front');
  await page.locator('#camera-add', { hasText: '모드 바꾸기' }).waitFor();
  await page.locator('#camera-size').selectOption('1280x720');
  await page.locator('#camera-fps').selectOption('15');
  await page.locator('#camera-add').click();
  await tile('front').locator('.camera-mode', { hasText: 'MJPEG 1280×720 · 15 fps' }).waitFor();
  await expectLivePictures('front', 1280, 720);
  assert.equal(await page.locator('#camera-tiles .camera-tile').count(), 3);
});

// A second page whose live channel runs through the test: the server's camera updates pass
// until `scripted` is set, then the test's own take their place, as if the camera went away.
async function pageWithScriptedCameras() {
  const watcher = await openBrowser();
  const channel = { scripted: false, upgraded: false, socket: null };
  await watcher.page.routeWebSocket(/\/socket\.io\//, (socket) => {
    const upstream = socket.connectToServer();
    socket.onMessage((message) => {
      if (message === '5') channel.upgraded = true;  // Engine.IO's upgrade: events now come this way
      upstream.send(message);
    });
    upstream.onMessage((message) => {
      if (!(channel.scripted && String(message).startsWith('42["cameras:update"'))) socket.send(message);
    });
    channel.socket = socket;
  });
  channel.send = (cameras) => channel.socket.send(`42${JSON.stringify(['cameras:update', { cameras }])}`);
  return { watcher, channel };
}

test('a tile whose camera stops streaming shows its state instead of a picture, and the picture returns with the camera', async () => {
  const { watcher, channel } = await pageWithScriptedCameras();
  const saved = page;
  try {
    page = watcher.page;
    await page.goto(server.url);
    await tile('front').locator('img').waitFor();
    await eventually(() => channel.upgraded, { what: 'the live channel on WebSocket' });
    const cameras = (await api(server, 'GET', '/api/cameras')).json.cameras;
    const withFront = (status) => cameras.map((c) => (c.key === 'front' ? { ...c, status: { ...c.status, ...status } } : c));
    channel.scripted = true;
    channel.send(withFront({ state: 'lost', message: 'Camera virtual was unplugged', fps: 0 }));
    await tile('front').locator('.camera-state', { hasText: STATE_WORDS.lost }).waitFor();
    await tile('front').locator('.camera-message', { hasText: 'Camera virtual was unplugged' }).waitFor();
    assert.equal(await tile('front').locator('img').count(), 0);
    await saveScreenshot(tile('front'), 'cameras-tile-lost');
    channel.send(withFront({ state: 'streaming', message: '' }));
    await expectLivePictures('front', 1280, 720);
    assert.equal(await tile('front').locator('.camera-message').count(), 0);
  } finally {
    page = saved;
    await watcher.close();
  }
});

test('on a phone 390 px wide the tiles and the form fit the screen', async () => {
  const phone = await openBrowser({ viewport: { width: 390, height: 844 } });
  try {
    await phone.page.goto(server.url);
    const panel = phone.page.locator('#panel-cameras');
    await panel.locator('[data-camera="front"] img').waitFor();
    await panel.scrollIntoViewIfNeeded();
    const boxes = await panel.locator('.camera-tile, #camera-form > *').evaluateAll((elements) =>
      elements.map((e) => { const r = e.getBoundingClientRect(); return { left: r.left, right: r.right, name: e.className || e.tagName }; }));
    for (const box of boxes) assert.ok(box.left >= 0 && box.right <= 390, `${box.name} within the screen: ${box.left}–${box.right}`);
    await saveScreenshot(panel, 'cameras-phone');
  } finally {
    await phone.close();
  }
});

test('removing a camera asks first, then its tile goes and the server forgets it', async () => {
  for (const key of ['side', 'front', 'gone']) {
    await tile(key).locator('button', { hasText: '삭제' }).click();
    await page.locator('#confirm-ok').click();
    await tile(key).waitFor({ state: 'detached' });
  }
  assert.deepEqual((await api(server, 'GET', '/api/cameras')).json.cameras, []);
  await page.locator('#camera-empty').waitFor();
  // Ending a stream by removing its image cancels that request: that is the design, not a fault.
  assert.deepEqual(browser.problems.filter((problem) => !/\/api\/cameras\/\w+\/stream\?/.test(problem)), []);
});
