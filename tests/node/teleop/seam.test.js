// Teleoperation and replay never turn a follower joint the long way round: a servo knows one
// turn and cannot cross its 0/4095 seam, so a goal across the seam from where the shaft
// stands is never sent, whatever gives it. Through the real program over two virtual servo
// buses, each goal on the wire checked by the motion audit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { api, sleep, waitFor } from '../lib/server.js';
import { auditMotion } from '../lib/motion_audit.js';
import { SEAM_CALIBRATION, degreesOf, startArms } from './arms.js';

const WRIST_ROLL = 5;
const files = { 'data/calibration/calibration.json': SEAM_CALIBRATION };
const lastGoal = async (sim, id) => (await sim.goals(id)).at(-1);
const near = (a, b) => Math.abs(a - b) < 0.05;

// Turns the follower's wrist_roll by hand to each of `steps` in turn, hand guiding on, each
// seen by the program before the next (so it tracks the shaft across the seam).
async function turnFollowerByHand(arms, steps) {
  assert.equal((await api(arms.server, 'POST', '/api/kinematics/hand-guide', { enabled: true })).status, 200);
  for (const [at, degrees] of steps) {
    await arms.follower.move(WRIST_ROLL, at);
    await waitFor(async () => near((await api(arms.server, 'GET', '/api/state')).json.joint_positions[WRIST_ROLL - 1], degrees),
      { what: `wrist_roll read at ${degrees}°` });
  }
  assert.equal((await api(arms.server, 'POST', '/api/kinematics/hand-guide', { enabled: false })).status, 200);
}

test('a follower joint turned by hand across its seam: teleoperation and a replay are refused, naming the joint, and nothing moves', async () => {
  const arms = await startArms({ ramp: '0.2', files, followerSteps: { [WRIST_ROLL]: 100 }, leaderSteps: { [WRIST_ROLL]: 57 } });
  try {
    // An episode recorded with wrist_roll at 5° (step 57).
    assert.equal((await arms.start()).status, 200);
    await waitFor(async () => (await lastGoal(arms.follower, WRIST_ROLL)) === 57, { what: 'ramp end' });
    assert.equal((await api(arms.server, 'POST', '/api/episodes/start', { name: 'roll' })).status, 200);
    await sleep(300);
    assert.equal((await api(arms.server, 'POST', '/api/episodes/stop')).status, 200);
    assert.equal((await api(arms.server, 'POST', '/api/teleop/stop')).json.stopped, true);

    // Down past the seam by hand: the shaft stands at step 4000, which the program counts as
    // -96 (-8.4°), the turn below. Step 57 lies across the seam from it.
    await turnFollowerByHand(arms, [[100, degreesOf(100)], [4000, degreesOf(-96)]]);
    await arms.follower.settle();
    await arms.follower.clearRecord();

    const seam = /^The goal for 'wrist_roll' lies across the servo's 0\/4095 seam from where its shaft stands \(shaft at step 4000, goal at step 57 of the servo's turn\)/;
    const teleop = await arms.start();
    assert.equal(teleop.status, 400, teleop.text);
    assert.match(teleop.json.detail, seam);
    assert.match(teleop.json.detail, /nothing was started/);
    const replay = await api(arms.server, 'POST', '/api/episodes/roll/replay', { speed: 1 });
    assert.equal(replay.status, 400, replay.text);
    assert.match(replay.json.detail, seam);

    await sleep(300);  // a loop that had started would have written by now
    await arms.follower.settle();
    assert.deepEqual(await auditMotion(arms.follower), [], 'no goal written');
    assert.equal(await arms.follower.reg(WRIST_ROLL, 'Present_Position'), 4000);
    assert.equal((await arms.status()).running, false);
  } finally {
    await arms.stop();
  }
});

// Asked for: the ramp's 100 steps, shoulder_pan's 300 and wrist_roll's 200.
const ASKED = { 1: 300, 2: 100, 3: 100, 4: 100, [WRIST_ROLL]: 200, 6: 100 };

test('a leader joint turned across its own seam holds that follower joint where it stands and says so; the others keep following', async () => {
  const arms = await startArms({ ramp: '0.2', files, followerSteps: { [WRIST_ROLL]: 300 }, leaderSteps: { [WRIST_ROLL]: 300 } });
  try {
    assert.equal((await arms.start()).status, 200);
    await waitFor(async () => (await lastGoal(arms.follower, 1)) === 1600, { what: 'ramp end' });

    await arms.leader.move(WRIST_ROLL, 100);
    await waitFor(async () => (await arms.follower.reg(WRIST_ROLL, 'Present_Position')) === 100, { what: 'wrist_roll at 100' });
    // Down across the leader's seam: -106 steps (-9.3°), inside the follower's range, but
    // across its servo's seam from the shaft at 100.
    await arms.leader.move(WRIST_ROLL, 3990);
    await sleep(300);  // a goal the long way round would be on the wire by now
    await arms.follower.settle();
    await auditMotion(arms.follower, ASKED);
    const held = await waitFor(() => arms.updates.findLast((u) => u.running && u.held?.length > 0), { what: 'hold' });
    assert.deepEqual(held.held.map((h) => h.joint), ['wrist_roll']);
    assert.match(held.held[0].message, /^The goal for 'wrist_roll' lies across the servo's 0\/4095 seam .*shaft at step 100, goal at step 3990 .*: it holds where it stands/);

    await arms.leader.move(1, 1300);
    await waitFor(async () => (await lastGoal(arms.follower, 1)) === 1300, { what: 'shoulder_pan follows' });
    assert.equal(await lastGoal(arms.follower, WRIST_ROLL), 100, 'wrist_roll holds');

    // Back across the leader's seam: the follower's wrist_roll follows again.
    await arms.leader.move(WRIST_ROLL, 50);
    await waitFor(async () => (await lastGoal(arms.follower, WRIST_ROLL)) === 50, { what: 'wrist_roll follows again' });
    await waitFor(() => arms.updates.findLast((u) => u.running && u.held?.length === 0 && near(u.follower_goals[4], degreesOf(50))),
      { what: 'hold over' });
    assert.equal((await arms.status()).running, true);

    await arms.follower.settle();
    await auditMotion(arms.follower, ASKED);
  } finally {
    await arms.stop();
  }
});
