#!/usr/bin/env node
// Writes the measured figures of a reliability run into RESULTS.md, between the markers
// "<!-- measured:begin -->" and "<!-- measured:end -->" (the text around them is kept).
//   node tests/reliability/results.mjs MODE OUT_DIR RESULTS_MD
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [mode, out, resultsPath] = process.argv.slice(2);
const read = (name) => (existsSync(join(out, name)) ? readFileSync(join(out, name), 'utf8') : null);
const readJson = (name) => { const text = read(name); try { return text ? JSON.parse(text) : null; } catch { return null; } };
const lines = [];
const stamp = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
lines.push(`Run: \`scripts/reliability.sh ${mode}\` at ${stamp}.`, '');

const status = read('status.txt');
if (status) {
  lines.push('| piece | exit status |', '|---|---|');
  for (const line of status.trim().split('\n')) {
    const [name, value] = line.split(': ');
    lines.push(`| ${name} | ${value.replace('exit ', '')} |`);
  }
  lines.push('');
}

// Fuzzing: executions per target from scripts/fuzz.sh's output.
const fuzz = read('fuzz.log');
if (fuzz) {
  lines.push('### Fuzzing', '', '| target | executions | outcome |', '|---|---|---|');
  let current = null;
  for (const line of fuzz.split('\n')) {
    const head = /^== (\S+): (\d+) runs/.exec(line);
    if (head) { current = head[1]; continue; }
    const stat = /stat::number_of_executed_units: (\d+)/.exec(line);
    if (stat && current) { lines.push(`| ${current} | ${Number(stat[1]).toLocaleString('en-US')} | no crash, leak or sanitizer report |`); current = null; }
    const failedTarget = /^(\S+) failed; the input is in/.exec(line);
    if (failedTarget) lines.push(`| ${failedTarget[1]} | | **failed** (see fuzz.log) |`);
  }
  lines.push('');
}

// Bus faults: the table of fault x operation.
const cells = readJson('bus_faults.json');
if (cells) {
  const operations = [...new Set(cells.map((c) => c.operation))];
  const faults = [...new Set(cells.map((c) => c.fault))];
  lines.push('### Bus faults', '', 'Each cell: what the user got; time to the answer; whether a fresh connect recovered. ' +
    'Every cell also checks /api/health and the simulator\'s record for goals nobody asked for.', '');
  lines.push(`| fault \\ operation | ${operations.join(' | ')} |`, `|---|${operations.map(() => '---').join('|')}|`);
  for (const fault of faults) {
    const row = operations.map((operation) => {
      const c = cells.find((x) => x.fault === fault && x.operation === operation);
      if (!c) return 'not run';
      if (c.crash) return `**server crashed (${c.crash})**${c.answer ? ` after ${c.answer}` : ''}`;
      if (c.error) return `**failed**: ${c.answer ? `${c.answer}; ` : ''}${c.error.replace(/\|/g, '/').slice(0, 120)}`;
      const tries = c.connectTries > 1 ? ` (${c.connectTries} connect tries)` : '';
      return `${c.answer}; ${(c.ms / 1000).toFixed(1)} s; no unasked goal; recovered${tries}`;
    });
    lines.push(`| ${fault} | ${row.join(' | ')} |`);
  }
  lines.push('');
}

const load = readJson('load.json');
if (load) {
  const s = load.state_updates_per_client_per_s;
  const w = load.wrk_api_state ?? {};
  const r = load.rss_kib;
  const d = load.key_wait_ms;
  lines.push('### Load', '',
    `${load.clients} Socket.IO clients (websocket), "control:key" asked at ${load.key_rate_asked}/s for ${load.seconds} s with control started, /api/state polled by wrk (1 thread, 4 connections).`, '',
    '| figure | value | goal |', '|---|---|---|',
    `| key events sent | ${load.keys_sent} (${load.key_rate_sent}/s) | ${load.key_rate_asked}/s |`,
    `| "control:response" records received | ${load.control_responses} | |`,
    `| dropped by the controller's 30 ms per-key debounce (server console) | ${load.debounced_by_controller} | |`,
    `| lost (neither answered nor reported) | ${load.lost} | 0 |`,
    `| keys answered per second (incl. backlog) | ${load.answered_per_s} | |`,
    `| backlog still being worked off after the senders stopped | ${load.backlog_drain_s} s | |`,
    `| key sent to the server taking it, p50 / p99 / max | ${d.p50} / ${d.p99} / ${d.max} ms | |`,
    `| "state:update" per client per second, min / median / max | ${s.min} / ${s.median} / ${s.max} | ≥ ${s.goal} (${s.clients_below_goal} clients below) |`,
    `| wrk /api/state | ${w.requests ?? '?'} requests, ${w.requests_per_s ?? '?'}/s, p50 ${w.latency_p50 ?? '?'}, p99 ${w.latency_p99 ?? '?'}, non-2xx ${w.non_2xx ?? '?'}, timeouts ${w.timeouts ?? '?'} | |`,
    `| RSS first / last / max | ${r.first} / ${r.last} / ${r.max} KiB | no growth trend |`,
    `| RSS slope over the second half | ${r.slope_second_half_kib_per_min} KiB/min | |`,
    `| server alive at the end | ${load.server_alive} | yes |`, '');
  if (load.failures?.length) lines.push(`Failures: ${load.failures.join('; ')}`, '');
}

const save = readJson('save_kill.json');
if (save) {
  lines.push('### Killed saves', '',
    `${save.rounds} rounds (${save.seconds} s): the save program killed with SIGKILL at a random point of its save loop. ` +
    `Old/new complete versions seen: ${save.versions_seen.join(' / ')}; missing: ${save.missing}; incomplete or mixed: ${save.incomplete_or_mixed}; ` +
    `temporary files left beside calibration.json: ${save.temporary_files_left}.`, '');
}

for (const kind of ['asan', 'tsan']) {
  const log = read(`ctest-${kind}.log`);
  if (!log) continue;
  const summary = /(\d+% tests passed, \d+ tests? failed out of \d+)/.exec(log);
  const failedTests = [...log.matchAll(/^\s*\d+ - (\S+) \(([^)]+)\)/gm)].map((m) => `${m[1]} (${m[2]})`);
  lines.push(`### Test suite under ${kind === 'asan' ? 'AddressSanitizer+UndefinedBehaviorSanitizer' : 'ThreadSanitizer'} (build-${kind})`, '',
    summary ? summary[1] : 'no summary (see the log)', '');
  if (failedTests.length) lines.push(`Failed: ${failedTests.join(', ')}`, '');
}

const block = `<!-- measured:begin -->\n${lines.join('\n')}\n<!-- measured:end -->`;
let text = existsSync(resultsPath) ? readFileSync(resultsPath, 'utf8') : '# Reliability results\n\n<!-- measured:begin -->\n<!-- measured:end -->\n';
if (!text.includes('<!-- measured:begin -->')) text += '\n<!-- measured:begin -->\n<!-- measured:end -->\n';
text = text.replace(/<!-- measured:begin -->[\s\S]*<!-- measured:end -->/, () => block);
writeFileSync(resultsPath, text);
console.log(`results written to ${resultsPath}`);
