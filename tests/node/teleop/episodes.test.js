// Episodes through the real program over two virtual servo buses: a recording whose program
// is killed (SIGKILL) is found at the next start, listed as unfinished, keeps its name with
// the reason, and is salvaged row by whole row or deleted; names count characters, not
// bytes, and are trimmed; a name ending in ".recording" shares no file with another; the
// episodes go to RECORD_DIR. Every answer is checked against the API document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, copyFileSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, startServer, waitFor } from '../lib/server.js';
import { documentedApi } from '../lib/documented.js';
import { auditMotion } from '../lib/motion_audit.js';
import { startSim } from '../lib/sim.js';
import { FOLLOWER_CALIBRATION, NO_ARM } from './arms.js';

const ENV = { ROBOT_PORT: NO_ARM, TELEOP_RAMP_S: '0.2', RECORD_DIR: 'takes' };
const ALL_JOINTS_100 = { 1: 100, 2: 100, 3: 100, 4: 100, 5: 100, 6: 100 };

// The program (again, on the same run tree) with the follower connected and teleoperating.
async function teleoperating(follower, leader, options = {}) {
  const files = { 'data/calibration/calibration.json': FOLLOWER_CALIBRATION };
  const server = await startServer({ env: ENV, keepRunTree: true, files, ...options });
  const call = await documentedApi(server);
  const connected = await call('POST', '/api/connect', { port: follower.port });
  assert.equal(connected.json.ok, true, connected.text);
  const started = await call('POST', '/api/teleop/start', { leader_port: leader.port, rate_hz: 100 });
  assert.equal(started.status, 200, started.text);
  await sleep(400);  // past the ramp
  return { server, call };
}

// The rows a crash left whole: those ended by their newline, after the header.
const wholeRows = (text) => text.split('\n').slice(1, -1).length;

test('a killed recording is found at start, keeps its name, and is salvaged or deleted; names are characters, trimmed', { timeout: 120000 }, async () => {
  const follower = await startSim();
  const leader = await startSim();
  for (let id = 1; id <= 6; id += 1) {
    await follower.move(id, 1500);
    await leader.move(id, 1600);
  }
  let server;
  try {
    let call;
    ({ server, call } = await teleoperating(follower, leader));
    const takes = join(server.runTree, 'takes');
    assert.equal((await call('POST', '/api/episodes/start', { name: 'crash1' })).status, 200);
    await waitFor(async () => (await call('GET', '/api/teleop')).json.recording_elapsed_s > 1.6, { what: 'a second and more recorded' });
    server.child.kill('SIGKILL');
    assert.equal((await server.exited).signal, 'SIGKILL');

    // What the crash left: rows up to the last flush, perhaps a row cut in the middle.
    const working = join(takes, 'crash1.csv.recording');
    assert.ok(existsSync(working), 'the recording went to RECORD_DIR under its working name');
    assert.ok(!existsSync(join(server.runTree, 'data', 'records', 'crash1.csv.recording')));
    appendFileSync(working, '1.700000,3.5');  // a row surely cut
    const rows = wholeRows(readFileSync(working, 'utf8'));
    assert.ok(rows >= 10, `${rows} whole rows on disk after the kill`);  // a second's flush at least
    // A second killed recording to delete, and one with the working name of earlier versions.
    copyFileSync(working, join(takes, 'crash2.csv.recording'));
    copyFileSync(working, join(takes, 'legacy.recording.csv'));

    ({ server, call } = await teleoperating(follower, leader, { runTree: server.runTree }));
    assert.ok(server.stderr.some((line) => line.includes("[Teleop] Unfinished recording 'crash1' found")), server.stderr.join('\n'));
    let listed = (await call('GET', '/api/episodes')).json;
    assert.deepEqual(listed.episodes, []);
    assert.deepEqual(listed.unfinished.map((u) => u.id).sort(), ['crash1', 'crash2', 'legacy']);
    assert.ok(listed.unfinished.every((u) => u.size_bytes > 0 && /^\d{4}-\d\d-\d\dT/.test(u.modified_utc)));

    // Its name is taken, and the refusals say why.
    const again = await call('POST', '/api/episodes/start', { name: 'crash1' });
    assert.equal(again.status, 400);
    assert.equal(again.json.detail, "An unfinished recording named 'crash1' is kept: salvage or delete it first");
    const download = await call('GET', '/api/episodes/crash1/download');
    assert.equal(download.status, 404);
    assert.match(download.json.detail, /not finished: salvage or delete it/);
    assert.equal((await call('POST', '/api/episodes/crash1/rename', { name: 'x' })).status, 404);

    // Salvage: every whole row, the sidecar counting them and saying it was recovered.
    const salvaged = await call('POST', '/api/episodes/crash1/salvage');
    assert.equal(salvaged.status, 200, salvaged.text);
    assert.equal(salvaged.json.episode.frames, rows);
    assert.equal(salvaged.json.episode.recovered, true);
    assert.equal(salvaged.json.episode.rate_hz, 100);
    assert.match(salvaged.json.episode.note, new RegExp(`^Recovered from a recording the program did not finish: ${rows} whole rows kept, 1 cut row left out`));
    assert.deepEqual(salvaged.json.episodes.map((e) => e.id), ['crash1']);
    const csv = readFileSync(join(takes, 'crash1.csv'), 'utf8').trim().split('\n');
    assert.equal(csv.length, 1 + rows);
    assert.ok(csv.slice(1).every((row) => row.split(',').length === 19));
    assert.equal((await call('GET', '/api/episodes/crash1/download')).status, 200);
    assert.equal((await call('POST', '/api/episodes/crash1/salvage')).status, 404);

    // Delete: the working files go and the name is free again, trimmed when typed.
    const deleted = await call('DELETE', '/api/episodes/crash2');
    assert.equal(deleted.status, 200, deleted.text);
    assert.deepEqual(deleted.json.unfinished.map((u) => u.id), ['legacy']);
    assert.ok(!existsSync(join(takes, 'crash2.csv.recording')));
    const trimmed = await call('POST', '/api/episodes/start', { name: '  crash2\u3000' });
    assert.equal(trimmed.status, 200, trimmed.text);
    assert.equal(trimmed.json.episode.name, 'crash2');
    // The recording under way is neither unfinished nor to be touched.
    assert.deepEqual((await call('GET', '/api/episodes')).json.unfinished.map((u) => u.id), ['legacy']);
    assert.equal((await call('DELETE', '/api/episodes/crash2')).status, 409);
    assert.equal((await call('POST', '/api/episodes/crash2/salvage')).status, 409);
    await sleep(300);
    assert.equal((await call('POST', '/api/episodes/stop')).json.episode.name, 'crash2');

    // The earlier versions' working file was taken over; as an episode it may be renamed to
    // a name ending in ".recording", and "take" then records beside it.
    assert.equal((await call('POST', '/api/episodes/legacy/salvage')).json.episode.frames, rows);
    assert.equal((await call('POST', '/api/episodes/legacy/rename', { name: 'take.recording' })).status, 200);
    assert.equal((await call('POST', '/api/episodes/start', { name: 'take' })).status, 200);
    await sleep(300);
    assert.equal((await call('POST', '/api/episodes/stop')).status, 200);
    listed = (await call('GET', '/api/episodes')).json;
    assert.deepEqual(listed.episodes.map((e) => e.id).sort(), ['crash1', 'crash2', 'take', 'take.recording']);
    assert.equal(listed.episodes.find((e) => e.id === 'take.recording').frames, rows);
    assert.deepEqual(listed.unfinished, []);

    // Names: characters, not bytes; blanks only and too long are refused with the reason.
    const korean = '집게로컵을집어올리기'.repeat(4);  // 40 characters, 120 bytes
    const cases = [
      [korean, 200, null],
      ['   ', 400, 'Episode name must not be empty'],
      ['가'.repeat(101), 400, 'Episode name must be at most 100 characters'],
    ];
    for (const [name, status, detail] of cases) {
      const answer = await call('POST', '/api/episodes/start', { name });
      assert.equal(answer.status, status, `${name}: ${answer.text}`);
      if (detail) assert.equal(answer.json.detail, detail);
      else assert.equal((await call('POST', '/api/episodes/stop')).json.episode.name, name);
    }
    assert.ok(existsSync(join(takes, `${korean}.csv`)));
    assert.equal((await call('POST', '/api/episodes/take/rename', { name: ' \t ' })).status, 400);
    assert.equal((await call('POST', '/api/teleop/stop')).status, 200);
    await auditMotion(follower, ALL_JOINTS_100);
  } finally {
    await server?.stop();
    if (server) rmSync(server.runTree, { recursive: true, force: true });
    await follower.stop();
    await leader.stop();
  }
});
