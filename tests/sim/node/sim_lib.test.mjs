// The Node helper of the virtual bus (tests/node/lib/sim.js) against the real velkor-sim.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openSync, closeSync, writeSync, constants } from 'node:fs';
import { startSim } from '../../node/lib/sim.js';

test('arm: port, move, registers, goals, unplug and plug', async () => {
  const sim = await startSim();
  try {
    assert.match(sim.port, /^\/dev\/pts\/\d+$/);
    await sim.move(2, 1000);
    assert.equal(await sim.reg(2, 'Present_Position'), 1000);
    assert.deepEqual(await sim.goals(2), []);
    const servos = await sim.servos();
    assert.deepEqual(servos.map((s) => s.id), [1, 2, 3, 4, 5, 6]);
    assert.match(await sim.command('bogus'), /^error /);
    await assert.rejects(sim.move(9, 1), /error/);
    const before = sim.port;
    await sim.unplug();
    assert.equal(await sim.plug(), before);
  } finally {
    assert.equal((await sim.stop()).code, 0);
  }
});

test('bench: a ping at another rate than the servo\'s is recorded, not heard', async () => {
  const sim = await startSim({ bench: true, servos: [{ id: 3, baud: 500000 }] });
  try {
    const servos = await sim.servos();
    assert.deepEqual(servos.map((s) => [s.id, s.baud]), [[3, 500000]]);
    // The port comes up at 1,000,000 baud (Node cannot set a rate): the ping is on the line,
    // but the servo at 500000 does not hear it.
    const fd = openSync(sim.port, constants.O_RDWR | constants.O_NOCTTY);
    writeSync(fd, Buffer.from([0xff, 0xff, 0x03, 0x02, 0x01, 0xf9]));
    closeSync(fd);
    let frames = [];
    for (let i = 0; i < 100 && frames.length === 0; i += 1) {
      frames = await sim.frames();
      if (frames.length === 0) await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(frames[0].bytes, 'FF FF 03 02 01 F9');
    assert.equal(frames[0].heard, false);
  } finally {
    await sim.stop();
  }
});

test('a command after the tool has ended rejects instead of hanging', async () => {
  const sim = await startSim();
  await sim.stop();
  await assert.rejects(sim.command('servos'), /exited/);
});
