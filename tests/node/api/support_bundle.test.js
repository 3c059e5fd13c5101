// The support bundle, downloaded from the running program with the arm connected and opened
// with Python's zipfile: its files, a register dump with one row per answering servo, the
// calibration file as saved, and nothing from outside the data and log folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, startServer } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const NO_ARM = '/dev/velkor-test-no-arm';
const SECRET = 'velkor-bundle-must-not-carry-this';
const CALIBRATION = '{\n  "joint_offsets": [0, 0, 0, 0, 0, 0],\n  "note": "saved by the test"\n}\n';

// Lists the archive and reads the files the checks need, with Python's zipfile.
const OPEN_WITH_PYTHON = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    assert archive.testzip() is None, "a damaged entry"
    names = archive.namelist()
    texts = {name: archive.read(name).decode("utf-8") for name in names}
print(json.dumps({"names": names, "texts": texts}))
`;

function openBundle(bytes) {
  const dir = mkdtempSync(join(tmpdir(), 'velkor-bundle-'));
  try {
    const path = join(dir, 'bundle.zip');
    writeFileSync(path, bytes);
    return JSON.parse(execFileSync('python3', ['-c', OPEN_WITH_PYTHON, path], { encoding: 'utf8' }));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('the bundle holds the dump of the answering servos, the calibration, logs and settings only', { timeout: 120000 }, async (t) => {
  const sim = await startSim();
  const server = await startServer({
    env: { ROBOT_PORT: NO_ARM, VELKOR_TEST_UNRELATED: SECRET },
    files: { 'data/calibration/calibration.json': CALIBRATION, 'outside.txt': SECRET },
  });
  t.after(async () => {
    await server.stop();
    await sim.stop();
  });
  // A link in the calibration folder that leads out of it must not bring its target in.
  symlinkSync(join(server.runTree, 'outside.txt'), join(server.runTree, 'data/calibration/link.json'));
  mkdirSync(join(server.runTree, 'data/calibration/old'), { recursive: true });
  writeFileSync(join(server.runTree, 'data/calibration/old/first.json'), '{}');

  const connected = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(connected.json?.ok, true, connected.text);
  await sim.fault(6, 'silent');  // five servos answer

  const response = await fetch(`${server.url}/api/support/bundle`, { signal: AbortSignal.timeout(60000) });
  assert.equal(response.status, 200, await response.clone().text());
  assert.equal(response.headers.get('content-type'), 'application/zip');
  assert.match(response.headers.get('content-disposition'), /^attachment; filename="velkor-support-\d{8}-\d{6}\.zip"$/);
  const { names, texts } = openBundle(Buffer.from(await response.arrayBuffer()));

  assert.deepEqual([...names].sort(), [
    'calibration/calibration.json', 'calibration/old/first.json', 'health.json', 'logs/recent.log',
    'serial_ports.json', 'servo_dump.csv', 'settings.json', 'summary.json',
  ]);
  const rows = texts['servo_dump.csv'].split('\r\n').filter(Boolean);
  assert.equal(rows.length, 1 + 5);
  assert.equal(rows[0].split(',').length, 47);
  assert.deepEqual(rows.slice(1).map((row) => row.split(',')[0]), ['servo1', 'servo2', 'servo3', 'servo4', 'servo5']);
  const servo2 = await sim.regs(2);
  assert.equal(rows[2].split(',')[rows[0].split(',').indexOf('P_Coefficient')], String(servo2.P_Coefficient));

  assert.equal(texts['calibration/calibration.json'], CALIBRATION);
  assert.match(texts['logs/recent.log'], /\| INFO {5}\| \[SOArmV2\] Connected successfully!/);
  // The console says the rate the bus runs at.
  assert.ok(texts['logs/recent.log'].includes(`[SOArmV2] Connecting to ${sim.port} at 1000000 baud...`));
  const settings = JSON.parse(texts['settings.json']);
  assert.equal(settings.environment.ROBOT_PORT, NO_ARM);
  assert.equal(settings.configuration.robot.default_port, NO_ARM);
  const summary = JSON.parse(texts['summary.json']);
  assert.match(summary.version, /^\d+\.\d+\.\d+$/);
  assert.equal(summary.operating_system.system, 'Linux');
  assert.equal(JSON.parse(texts['health.json']).connected, true);
  assert.ok(Array.isArray(JSON.parse(texts['serial_ports.json']).ports));
  for (const [name, text] of Object.entries(texts)) assert.ok(!text.includes(SECRET), `${name} carries text from outside`);

  // The arm stayed connected through the dump.
  await sim.clearFaults();
  assert.equal((await api(server, 'GET', '/api/state')).json.connected, true);
});

test('the bundle\'s settings are the ones the running program uses', async (t) => {
  // HOST unset: the default is where the server listens.
  const server = await startServer({
    env: { ROBOT_PORT: NO_ARM, HOST: undefined, TELEOP_RAMP_S: '0.5', RECORD_DIR: 'takes', ROBOT_BAUDRATE: '57600' },
    files: { '.env': 'TELEOP_RATE_HZ=50\n' },
  });
  t.after(() => server.stop());
  const response = await fetch(`${server.url}/api/support/bundle`, { signal: AbortSignal.timeout(60000) });
  const settings = JSON.parse(openBundle(Buffer.from(await response.arrayBuffer())).texts['settings.json']);

  assert.deepEqual(settings.configuration.server, { host: '127.0.0.1', port: server.port });
  assert.equal(new URL(server.url).hostname, '127.0.0.1');  // where the test reached it
  assert.equal(settings.configuration.robot.default_baudrate, 1000000);
  // The loop's rate and ramp in force, from the environment and from .env alike.
  const teleop = (await api(server, 'GET', '/api/teleop')).json;
  assert.deepEqual(settings.teleoperation, { rate_hz: teleop.rate_hz, ramp_s: 0.5 });
  assert.equal(teleop.rate_hz, 50);
  assert.equal(settings.record_dir, join(server.runTree, 'takes'));
  assert.equal(settings.environment.RECORD_DIR, 'takes');
  assert.deepEqual(settings.not_used, { ROBOT_BAUDRATE: 'the servo bus always runs at 1000000 baud' });
});

test('without an arm the bundle says why it has no dump', async (t) => {
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  t.after(() => server.stop());
  const response = await fetch(`${server.url}/api/support/bundle`, { signal: AbortSignal.timeout(60000) });
  assert.equal(response.status, 200);
  const { names, texts } = openBundle(Buffer.from(await response.arrayBuffer()));
  assert.ok(!names.includes('servo_dump.csv'));
  assert.deepEqual(JSON.parse(texts['summary.json']).notes, ['The arm is not connected: no register dump']);
});
