// What teleoperation checks before it starts and how protection ends it, through the real
// program over two virtual servo buses: a refused start changes nothing on the follower,
// and once protection holds a servo or takes its torque the loop writes no further goal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, sleep, waitFor } from '../lib/server.js';
import { framesIn, goalMoves } from '../lib/motion_audit.js';
import { startArms, torques } from './arms.js';

const WRITES = new Set([0x03, 0x04, 0x83]);  // WRITE, REG WRITE, SYNC WRITE
const TORQUE_ENABLE = 40;

// Every write on a bus's record.
async function writes(sim) {
  const frames = (await sim.frames()).filter((entry) => entry.dir === 'in').flatMap((entry) => framesIn(entry.bytes));
  return frames.filter((frame) => WRITES.has(frame.code));
}

test('a refused start changes nothing on the follower: a bad rate, a silent leader, ranges not recorded', async (t) => {
  const cases = [
    ['a rate of 5000 Hz', {}, async () => {}, { rate_hz: 5000 }, /^rate_hz must be between 1 and 1000 Hz$/],
    ['a leader that does not answer', {}, async (arms) => {
      for (let id = 1; id <= 6; id += 1) await arms.leader.fault(id, 'silent');
    }, {}, /^Leader arm on .* does not answer: /],
    ['a follower without recorded joint ranges', { files: {} }, async () => {}, {},
      /^The follower's joint ranges are not recorded \(shoulder_pan, shoulder_lift, elbow_flex, wrist_flex, wrist_roll, gripper\): .*Calibrate the follower first/],
  ];
  for (const [what, options, arrange, body, detail] of cases) {
    await t.test(what, async () => {
      const arms = await startArms(options);
      try {
        await arrange(arms);
        // Hand guiding leaves the follower limp: a start that went ahead would switch it on.
        assert.equal((await api(arms.server, 'POST', '/api/kinematics/hand-guide', { enabled: true })).status, 200);
        await arms.follower.settle();
        await arms.follower.clearRecord();
        const refused = await arms.start(body);
        assert.equal(refused.status, 400, refused.text);
        assert.match(refused.json.detail, detail);
        await sleep(200);  // a loop that had started would have written by now
        await arms.follower.settle();
        assert.deepEqual(await writes(arms.follower), [], 'nothing written to the follower');
        assert.deepEqual(await torques(arms.follower), [0, 0, 0, 0, 0, 0]);
        assert.equal((await arms.status()).running, false);
      } finally {
        await arms.stop();
      }
    });
  }
});

test('once protection takes a servo\'s torque, the loop writes no further goal that moves a joint', async () => {
  // A long way to the leader over a short ramp: each of the loop's goals moves the follower.
  const arms = await startArms({ ramp: '2', leaderSteps: { 1: 2600, 2: 2600, 3: 1700, 4: 2600, 5: 2600, 6: 2600 } });
  try {
    assert.equal((await arms.start()).status, 200);
    await sleep(200);
    await arms.follower.setTemperature(3, 66);
    const ended = await waitFor(() => arms.updates.findLast((u) => !u.running && u.last_stop), { what: 'stop' });
    assert.equal(ended.last_stop.reason, 'protection');
    await arms.follower.settle();

    const record = await arms.follower.frames();
    const torqueOff = record.find((entry) => entry.dir === 'in' && framesIn(entry.bytes).some((f) =>
      f.code === 0x83 && f.params[0] === TORQUE_ENABLE && f.params[2] === 3 && f.params[3] === 0));
    assert.ok(torqueOff, 'protection took servo 3\'s torque');
    const before = goalMoves(record).filter((move) => move.index < torqueOff.index);
    assert.ok(before.some(({ goal, from }) => Math.abs(goal - from) > 1), 'the loop was moving the follower');
    const after = goalMoves(record).filter((move) => move.index > torqueOff.index);
    const moving = after.filter(({ goal, from }) => from === undefined || Math.abs(goal - from) > 1);
    assert.deepEqual(moving, [], 'after protection acted, only goals that hold where the joints stand');
    assert.deepEqual(await torques(arms.follower), [1, 1, 0, 1, 1, 1]);
  } finally {
    await arms.stop();
  }
});
