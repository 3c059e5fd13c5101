// The leader's port through the real program over virtual servo buses: a leader with one
// silent servo is refused with that servo named, and an empty leader port takes only a USB
// serial adapter, never a built-in port; the follower is left where it stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { startServer } from '../lib/server.js';
import { documentedApi } from '../lib/documented.js';
import { auditMotion } from '../lib/motion_audit.js';
import { startSim } from '../lib/sim.js';
import { FOLLOWER_CALIBRATION, NO_ARM } from './arms.js';

async function withFollower(t) {
  const follower = await startSim();
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM }, files: { 'data/calibration/calibration.json': FOLLOWER_CALIBRATION } });
  t.after(async () => {
    await server.stop();
    await follower.stop();
  });
  const call = await documentedApi(server);
  assert.equal((await call('POST', '/api/connect', { port: follower.port })).json.ok, true);
  return { follower, server, call };
}

test('a leader with one silent servo is refused with that servo named', async (t) => {
  const { follower, call } = await withFollower(t);
  const leader = await startSim();
  t.after(() => leader.stop());
  const cases = [
    [[4], 'servo 4 (wrist_flex) is silent'],
    [[2, 6], 'servo 2 (shoulder_lift), servo 6 (gripper) are silent'],
  ];
  for (const [silent, reason] of cases) {
    await leader.clearFaults();
    for (const id of silent) await leader.fault(id, 'silent');
    const answer = await call('POST', '/api/teleop/start', { leader_port: leader.port });
    assert.equal(answer.status, 400, answer.text);
    assert.equal(answer.json.detail, `Leader arm on ${leader.port} does not answer: ${reason}`);
  }
  assert.equal((await call('GET', '/api/teleop')).json.running, false);
  await auditMotion(follower);  // only goals where the follower stood
});

test('an empty leader port never takes a built-in serial port', async (t) => {
  const devices = readdirSync('/dev');
  const usb = devices.filter((name) => name.startsWith('ttyUSB') || name.startsWith('ttyACM'));
  if (usb.length > 0) {
    t.skip(`this machine has USB serial ports (${usb.join(', ')}): one of them would be taken`);
    return;
  }
  const { follower, call } = await withFollower(t);
  const answer = await call('POST', '/api/teleop/start', { leader_port: '' });
  assert.equal(answer.status, 400, answer.text);
  assert.equal(answer.json.detail, "No leader arm: no USB serial port other than the follower's was found; give the leader's port");
  // Built-in ports are listed as what they are.
  const ports = (await call('GET', '/api/ports')).json.ports;
  for (const port of ports.filter((p) => p.port.startsWith('/dev/ttyS'))) assert.equal(port.description, 'Serial Port', port.port);
  await auditMotion(follower);
});
