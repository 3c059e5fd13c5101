#!/usr/bin/env node
// The calibration file survives a process killed at random points while saving: a loop of
// rounds, each starting the calibration save loop (tests/calibration/save_loop_main.cpp, which
// saves over and over, alternating between two versions of the data), killing it with SIGKILL
// after a random pause, and reading "calibration.json". It must always be present and be one
// of the two complete versions, never a mix or a cut-off file.
//
//   node tests/reliability/save_kill.mjs --saver PATH/calibration_save_loop [--rounds 1000] [--out FILE]
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index >= 0 ? process.argv[index + 1] : fallback;
}
const SAVER = option('saver', process.env.VELKOR_SAVE_LOOP_BIN);
const ROUNDS = Number(option('rounds', 1000));
const OUT = option('out', null);
if (!SAVER) {
  console.error('usage: save_kill.mjs --saver PATH/calibration_save_loop [--rounds N] [--out FILE]');
  process.exit(2);
}

// Starts the saver; resolves with the child once it has finished its first save.
function startSaver(seed, target) {
  return new Promise((resolve, reject) => {
    const child = spawn(SAVER, [seed, target], { stdio: ['ignore', 'pipe', 'inherit'] });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('the saver never saved within 20 s')); }, 20000);
    child.stdout.once('data', () => { clearTimeout(timer); resolve(child); });
    child.once('exit', (code, signal) => { clearTimeout(timer); reject(new Error(`the saver ended early (${code ?? signal})`)); });
    child.once('error', (err) => { clearTimeout(timer); reject(err); });
  });
}

function kill(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) { resolve(); return; }
    child.removeAllListeners('exit');
    child.once('exit', () => resolve());
    child.kill('SIGKILL');
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const dir = mkdtempSync(join(tmpdir(), 'velkor-save-kill-'));
  try {
    const seed = join(dir, 'seed.json');
    // A large unknown member makes each save long enough to be cut in the middle.
    writeFileSync(seed, `{"joint_offsets": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "padding": "${'p'.repeat(512 * 1024)}"}`);
    const calibrationDir = join(dir, 'calibration');
    mkdirSync(calibrationDir);
    const target = join(calibrationDir, 'calibration.json');

    const versions = new Map();  // complete text -> times seen
    const failures = [];
    let missing = 0;
    const started = Date.now();
    for (let round = 0; round < ROUNDS; round += 1) {
      const child = await startSaver(seed, target);
      await sleep(Math.random() * 20);
      await kill(child);
      let text;
      try {
        text = readFileSync(target, 'utf8');
      } catch {
        missing += 1;
        failures.push(`round ${round}: calibration.json is missing`);
        continue;
      }
      let parsed = null;
      try { parsed = JSON.parse(text); } catch { /* counted below */ }
      if (!parsed || !Array.isArray(parsed.joint_offsets) || typeof parsed.padding !== 'string' || parsed.padding.length !== 512 * 1024) {
        failures.push(`round ${round}: a file of ${text.length} bytes is not a complete version`);
        continue;
      }
      versions.set(text, (versions.get(text) ?? 0) + 1);
      if (versions.size > 2) failures.push(`round ${round}: a third version of the file appeared`);
    }
    const leftovers = readdirSync(calibrationDir).filter((name) => name !== 'calibration.json');
    const result = {
      rounds: ROUNDS,
      seconds: +((Date.now() - started) / 1000).toFixed(1),
      versions_seen: [...versions.values()],
      missing,
      incomplete_or_mixed: failures.length - missing,
      temporary_files_left: leftovers.length,
      failures: failures.slice(0, 20),
    };
    console.log(JSON.stringify(result, null, 2));
    if (OUT) writeFileSync(OUT, JSON.stringify(result, null, 2));
    if (failures.length > 0) {
      console.error(`save_kill: FAILED in ${failures.length} of ${ROUNDS} rounds`);
      process.exitCode = 1;
    } else {
      console.log(`save_kill: passed (${ROUNDS} rounds)`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
