// The register editor's endpoints on the virtual servo bus, through the running arm's bus:
// reads show the servo's registers, a safe write reaches the servo, a refused write sends
// nothing, an EEPROM write is wrapped in Lock 0 ... Lock 1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, startServer, waitFor } from '../lib/server.js';
import { startSim } from '../lib/sim.js';

const NO_ARM = '/dev/velkor-test-no-arm';
const WRITE = 0x03;
const SYNC_WRITE = 0x83;
const LOCK = 55;

async function connectedArm(t) {
  const sim = await startSim();
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  t.after(async () => {
    await server.stop();
    await sim.stop();
  });
  const answer = await api(server, 'POST', '/api/connect', { port: sim.port });
  assert.equal(answer.json?.ok, true, answer.text);
  return { sim, server };
}

// The register writes the bus carried since the record was last cleared, as
// {id, address, value} (values of one or two bytes, low byte first).
async function registerWrites(sim) {
  await sim.settle();
  const frames = await sim.frames();
  const writes = [];
  for (const frame of frames) {
    if (frame.dir !== 'in' || !frame.valid || (frame.instr !== WRITE && frame.instr !== SYNC_WRITE)) continue;
    const bytes = frame.bytes.split(' ').map((hex) => parseInt(hex, 16));
    if (frame.instr === WRITE) {
      const data = bytes.slice(6, -1);
      writes.push({ id: bytes[2], address: bytes[5], value: data[0] + (data[1] ?? 0) * 256 });
      continue;
    }
    const [address, width] = [bytes[5], bytes[6]];
    for (let at = 7; at + width < bytes.length; at += width + 1) {
      const data = bytes.slice(at + 1, at + 1 + width);
      writes.push({ id: bytes[at], address, value: data[0] + (data[1] ?? 0) * 256 });
    }
  }
  return writes;
}

test('the registers of one servo are read through the running bus', async (t) => {
  const { sim, server } = await connectedArm(t);
  const answer = await api(server, 'GET', '/api/servos/2/registers');
  assert.equal(answer.status, 200, answer.text);
  const registers = answer.json.registers;
  assert.equal(registers.length, 46);
  const simRegisters = await sim.regs(2);
  for (const register of registers) {
    if (register.name.startsWith('Present_') || register.name === 'Moving') continue;  // may change between reads
    assert.equal(register.value, simRegisters[register.name], register.name);
  }
  const byName = Object.fromEntries(registers.map((r) => [r.name, r]));
  assert.deepEqual(byName.P_Coefficient,
    { name: 'P_Coefficient', address: 21, size: 1, memory: 'EEPROM', access: 'read-write', value: simRegisters.P_Coefficient,
      unit: null, writable: true, minimum: 0, maximum: 254 });
  assert.equal(byName.Present_Voltage.unit, '0.1 V');
  assert.equal(byName.Present_Position.access, 'read-only');
  assert.equal(byName.ID.writable, false);
  assert.equal(byName.Torque_Limit.memory, 'RAM');
  // The extended registers from address 80 on are EEPROM again.
  assert.deepEqual([byName.Maximum_Acceleration.address, byName.Maximum_Acceleration.memory], [85, 'EEPROM']);
  // No hotter servo limit than the program's own protection takes (70 °C).
  assert.deepEqual([byName.Max_Temperature_Limit.minimum, byName.Max_Temperature_Limit.maximum], [0, 70]);
  // The arm stays connected and keeps streaming.
  assert.equal((await api(server, 'GET', '/api/state')).json.connected, true);
});

test('a safe RAM write reaches the servo and is logged with old and new value', async (t) => {
  const { sim, server } = await connectedArm(t);
  const before = await sim.reg(3, 'Torque_Limit');
  await sim.clearRecord();
  const answer = await api(server, 'POST', '/api/servos/3/registers', { name: 'Torque_Limit', value: 500 });
  assert.equal(answer.status, 200, answer.text);
  assert.deepEqual(answer.json, { ok: true, servo_id: 3, name: 'Torque_Limit', old_value: before, value: 500 });
  assert.equal(await sim.reg(3, 'Torque_Limit'), 500);
  assert.deepEqual(await registerWrites(sim), [{ id: 3, address: 48, value: 500 }]);
  await waitFor(() => server.stderr.some((line) => line.includes(`[Registers] Servo 3 Torque_Limit: ${before} -> 500`)),
    { what: 'the write in the log' });
});

test('an EEPROM write is confirmed and wrapped in unlock and lock', async (t) => {
  const { sim, server } = await connectedArm(t);
  await sim.clearRecord();
  const unconfirmed = await api(server, 'POST', '/api/servos/4/registers', { name: 'P_Coefficient', value: 20 });
  assert.equal(unconfirmed.status, 409, unconfirmed.text);
  assert.match(unconfirmed.json.detail, /EEPROM.*confirm/);
  assert.deepEqual(await registerWrites(sim), []);

  const answer = await api(server, 'POST', '/api/servos/4/registers', { name: 'P_Coefficient', value: 20, confirm: true });
  assert.equal(answer.status, 200, answer.text);
  assert.deepEqual(await registerWrites(sim), [
    { id: 4, address: LOCK, value: 0 },
    { id: 4, address: 21, value: 20 },
    { id: 4, address: LOCK, value: 1 },
  ]);
  assert.equal(await sim.reg(4, 'P_Coefficient'), 20);
  assert.equal(await sim.reg(4, 'Lock'), 1);
});

test('refused writes send nothing to the bus and say why', async (t) => {
  const { sim, server } = await connectedArm(t);
  await sim.clearRecord();
  const cases = [
    ['/api/servos/2/registers', { name: 'ID', value: 7 }, 403, /setup wizard/],
    ['/api/servos/2/registers', { name: 'Baud_Rate', value: 1 }, 403, /setup wizard/],
    ['/api/servos/2/registers', { name: 'Goal_Position', value: 100 }, 403, /not in the set/],
    ['/api/servos/2/registers', { name: 'Present_Position', value: 100 }, 403, /read-only/],
    ['/api/servos/2/registers', { name: 'Torque_Limit', value: 1001 }, 422, /from 0 to 1000/],
    ['/api/servos/2/registers', { name: 'Max_Temperature_Limit', value: 100, confirm: true }, 422, /from 0 to 70, got 100/],
    ['/api/servos/2/registers', { name: 'Nonsense', value: 1 }, 404, /Register 'Nonsense' not found/],
    ['/api/servos/9/registers', { name: 'Torque_Limit', value: 1 }, 404, /Servo 9 not found/],
    ['/api/servos/two/registers', { name: 'Torque_Limit', value: 1 }, 422, /valid integer/],
    ['/api/servos/2/registers', { name: 'Torque_Limit', value: 1.5 }, 422, /valid integer/],
    ['/api/servos/2/registers', { name: 'Torque_Limit', value: '1' }, 200, null],  // the one write that goes out
  ];
  for (const [path, body, status, message] of cases) {
    const answer = await api(server, 'POST', path, body);
    assert.equal(answer.status, status, `${path} ${JSON.stringify(body)}: ${answer.text}`);
    if (message) assert.match(answer.text, message);
  }
  assert.deepEqual(await registerWrites(sim), [{ id: 2, address: 48, value: 1 }]);
  assert.equal((await api(server, 'GET', '/api/servos/9/registers')).status, 404);
});

test('writes wait while a wizard runs', async (t) => {
  const { sim, server } = await connectedArm(t);
  const write = { name: 'Acceleration', value: 10 };
  await sim.clearRecord();
  const step = await api(server, 'POST', '/api/calibration/wizard/step');
  assert.equal(step.status, 200, step.text);
  let refused = await api(server, 'POST', '/api/servos/1/registers', write);
  assert.equal(refused.status, 409, refused.text);
  assert.equal(refused.json.detail, 'Register writes are refused while the calibration wizard runs');
  assert.equal((await api(server, 'POST', '/api/calibration/wizard/reset')).status, 200);

  // Motor setup takes the port from the arm; the refusal names the wizard, not the connection.
  assert.equal((await api(server, 'POST', '/api/setup/start', { robot_type: 'follower' })).status, 200);
  refused = await api(server, 'POST', '/api/servos/1/registers', write);
  assert.equal(refused.status, 409, refused.text);
  assert.equal(refused.json.detail, 'Register writes are refused while the motor setup wizard runs');
  assert.deepEqual((await registerWrites(sim)).filter((w) => w.address === 41), []);

  assert.equal((await api(server, 'POST', '/api/setup/reset')).status, 200);
  assert.equal((await api(server, 'POST', '/api/connect', { port: sim.port })).json?.ok, true);
  assert.equal((await api(server, 'POST', '/api/servos/1/registers', write)).status, 200);
  assert.equal(await sim.reg(1, 'Acceleration'), 10);
});

test('without a connected arm the editor says so', async (t) => {
  const server = await startServer({ env: { ROBOT_PORT: NO_ARM } });
  t.after(() => server.stop());
  const answer = await api(server, 'GET', '/api/servos/1/registers');
  assert.equal(answer.status, 400);
  assert.equal(answer.json.detail, 'Robot not connected');
});
