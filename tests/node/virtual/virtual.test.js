// The virtual arms through the real program: VELKOR_VIRTUAL=1 starts with the virtual
// follower connected and standing still, marked virtual in the state, on the console and in
// an episode's sidecar; teleoperation takes the moving virtual leader by default; the user's
// own calibration files are never read or written meanwhile; start and stop refuse what
// cannot be, with the reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, sleep, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const NO_ARM = '/dev/velkor-test-no-arm';
// The user's own files, bytes that no program would write: compared byte for byte after.
const SENTINELS = {
  'data/calibration/calibration.json': '{"joint_ranges": {"min": [1, 2, 3, 4, 5, 6], "max": [7, 8, 9, 10, 11, 12]}, "sentinel": "calibration"}\n',
  'data/calibration/leader.json': '{"sentinel": "leader", "joint_offsets": [0, 0, 0, 0, 0, 0]}  \n',
};

const state = async (server) => (await api(server, 'GET', '/api/state')).json;
const virtualStatus = async (server) => (await api(server, 'GET', '/api/virtual')).json;
const positions = async (server) => (await state(server)).joint_positions;
const largestChange = (a, b) => Math.max(...a.map((value, i) => Math.abs(value - b[i])));

describe('started with VELKOR_VIRTUAL=1', () => {
  let server;

  before(async () => {
    server = await startServer({ env: { VELKOR_VIRTUAL: '1', ROBOT_PORT: NO_ARM, TELEOP_RAMP_S: '0.3' }, files: SENTINELS });
    await waitFor(async () => (await state(server)).connected === true, { what: 'the virtual follower connected' });
  });

  after(async () => {
    await server?.stop();
  });

  test('the follower is connected, marked virtual, and stands still', async () => {
    const connection = (await state(server)).connection;
    assert.equal(connection.virtual, true);
    assert.equal(connection.port, join(server.runTree, 'data/virtual/follower-port'));
    const status = await virtualStatus(server);
    assert.equal(status.on, true);
    assert.equal(status.leader_moving, true);
    assert.equal(status.leader_port, join(server.runTree, 'data/virtual/leader-port'));
    assert.equal(status.camera, 'virtual');
    const first = await positions(server);
    await sleep(1000);
    assert.ok(largestChange(first, await positions(server)) < 0.5, 'nobody asked the follower to move');
  });

  test('every line about the arm says it is virtual', async () => {
    const lines = [...server.stdout, ...server.stderr];
    assert.ok(lines.some((line) => line.includes('[Virtual] [SOArmV2] Connected successfully')), lines.join('\n'));
    assert.ok(lines.some((line) => line.startsWith('[Virtual] Virtual arms on: follower on')), lines.join('\n'));
  });

  test('teleoperation starts on the virtual leader by default, and the follower follows it', async () => {
    const started = await api(server, 'POST', '/api/teleop/start', {});
    assert.equal(started.status, 200, started.text);
    assert.equal(started.json.status.leader_port, join(server.runTree, 'data/virtual/leader-port'));
    const first = await positions(server);
    await waitFor(async () => largestChange(first, await positions(server)) > 5, { what: 'the follower moving with the leader' });
    assert.equal((await api(server, 'POST', '/api/episodes/start', { name: 'virtual take' })).status, 200);
    await sleep(600);
    const stopped = await api(server, 'POST', '/api/episodes/stop');
    assert.equal(stopped.status, 200, stopped.text);
    assert.equal(stopped.json.episode.virtual, true);
    assert.equal(stopped.json.episode.frames > 10, true);
  });

  test('saving a calibration writes the virtual arms\' files and leaves the user\'s alone', async () => {
    assert.equal((await api(server, 'POST', '/api/teleop/stop')).status, 200);
    const saved = await api(server, 'POST', '/api/kinematics/setup', { model: 'so101', signs: [1, 1, 1, 1, 1, -1] });
    assert.equal(saved.status, 200, saved.text);
    const virtualFile = JSON.parse(readFileSync(join(server.runTree, 'data/virtual/calibration/calibration.json'), 'utf8'));
    assert.deepEqual(virtualFile.kinematics.signs, [1, 1, 1, 1, 1, -1]);
    assert.equal(virtualFile.joint_ranges.scale, 'servo_degrees');
    assert.ok(existsSync(join(server.runTree, 'data/virtual/calibration/leader.json')));
    assert.equal((await api(server, 'GET', '/api/teleop')).json.leader_calibrated, true);
  });

  test('turning them off disconnects, removes the camera and leaves the user\'s files byte for byte', async () => {
    const stopped = await api(server, 'POST', '/api/virtual/stop');
    assert.equal(stopped.status, 200, stopped.text);
    assert.equal(stopped.json.virtual.on, false);
    assert.equal((await state(server)).connected, false);
    assert.deepEqual((await api(server, 'GET', '/api/cameras')).json.cameras, []);
    for (const [relative, text] of Object.entries(SENTINELS)) {
      assert.equal(readFileSync(join(server.runTree, relative), 'utf8'), text, `${relative} untouched`);
    }
    assert.equal(existsSync(join(server.runTree, 'data/virtual/follower-port')), false, 'the link is gone with its bus');
  });

  test('turned on again with the button\'s endpoint, it connects without a restart', async () => {
    const started = await api(server, 'POST', '/api/virtual/start');
    assert.equal(started.status, 200, started.text);
    await waitFor(async () => (await state(server)).connected === true, { what: 'the follower connected again' });
    assert.equal((await state(server)).connection.virtual, true);
    const paused = await api(server, 'POST', '/api/virtual/leader', { moving: false });
    assert.equal(paused.json.virtual.leader_moving, false);
  });
});

describe('refusals', () => {
  let server;
  let sim;

  before(async () => {
    sim = await startSim();
    server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  });

  after(async () => {
    await server?.stop();
    await sim?.stop();
  });

  test('without the setting the program offers the virtual arms on the console', async () => {
    await server.waitForLine('VELKOR_VIRTUAL=1');
    assert.equal((await virtualStatus(server)).on, false);
    assert.equal((await state(server)).connected, false);
  });

  test('each request refused in the wrong state says why', async () => {
    const cases = [
      { what: 'stop when not on', path: '/api/virtual/stop', detail: /^The virtual arms are not on/ },
      { what: 'pause the leader when not on', path: '/api/virtual/leader', body: { moving: false }, detail: /^The virtual arms are not on/ },
      { what: 'start', path: '/api/virtual/start', status: 200 },
      { what: 'start twice', path: '/api/virtual/start', detail: /^The virtual arms are already on/ },
      { what: 'connect a real arm while they are on', path: '/api/connect', body: { port: sim.port },
        detail: new RegExp(`^The virtual arms are on: turn them off \\(가상 팔 끄기\\) before connecting ${sim.port}`) },
      { what: 'stop', path: '/api/virtual/stop', status: 200 },
      { what: 'connect a real arm', path: '/api/connect', body: { port: sim.port }, status: 200 },
      { what: 'start with a real arm connected', path: '/api/virtual/start',
        detail: new RegExp(`^A real arm is connected on ${sim.port}: disconnect it first`) },
    ];
    for (const { what, path, body, status = 409, detail } of cases) {
      const answer = await api(server, 'POST', path, body);
      assert.equal(answer.status, status, `${what}: ${answer.text}`);
      if (detail) assert.match(answer.json.detail, detail, what);
    }
    const connection = (await state(server)).connection;
    assert.equal(connection.virtual, false, 'the real arm is not marked virtual');
    assert.equal(connection.port, sim.port);
  });
});
