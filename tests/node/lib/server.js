// Starts the real velkor-tandrel binary the way a user runs it: from a fresh copy of the
// installed run tree, on a free port, without opening a browser.
import { spawn } from 'node:child_process';
import { closeSync, cpSync, mkdtempSync, mkdirSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const INSTALL_DIR = process.env.VELKOR_INSTALL_DIR;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` until it returns a truthy value or `timeoutMs` passes.
export async function waitFor(check, { timeoutMs = 10000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// Options: env (extra environment), files ({relative path: text} written into the run tree
// before start, e.g. {'data/calibration/calibration.json': '...'}), cwd (for .env tests),
// waitReady (default true), runTree (reuse a run tree, e.g. after a restart), consoleToFile
// (standard output goes to console.txt in the run tree instead of a pipe to this process,
// which a pipe would wake on every console line: for benchmarks that time this process's
// own sends; `waitForLine` then sees nothing).
export async function startServer(options = {}) {
  if (!INSTALL_DIR) throw new Error('VELKOR_INSTALL_DIR is not set (run the tests through ctest)');
  const runTree = options.runTree ?? mkdtempSync(join(tmpdir(), 'velkor-run-'));
  if (!options.runTree) cpSync(INSTALL_DIR, runTree, { recursive: true });
  for (const [relative, text] of Object.entries(options.files ?? {})) {
    const path = join(runTree, relative);
    mkdirSync(join(path, '..'), { recursive: true });
    writeFileSync(path, text);
  }
  const port = options.port ?? (await freePort());
  const env = {
    ...process.env,
    VELKOR_NO_BROWSER: '1',
    HOST: '127.0.0.1',
    PORT: String(port),
    ...options.env,
  };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  const stdout = options.consoleToFile ? openSync(join(runTree, 'console.txt'), 'w') : 'pipe';
  const child = spawn(join(runTree, 'velkor-tandrel'), [], { cwd: options.cwd ?? runTree, env, stdio: ['pipe', stdout, 'pipe'] });
  if (options.consoleToFile) closeSync(stdout);
  const server = {
    url: `http://127.0.0.1:${port}`,
    port,
    runTree,
    child,
    stdout: [],
    stderr: [],
    exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
  };
  if (child.stdout) collectLines(child.stdout, server.stdout);
  collectLines(child.stderr, server.stderr);
  server.output = () => server.stdout.join('\n');
  server.waitForLine = (pattern, timeoutMs = 10000) =>
    waitFor(() => server.stdout.find((line) => matches(line, pattern)), { timeoutMs, what: `line ${pattern}` });
  server.stop = (signal = 'SIGTERM') => stopServer(server, signal, options.keepRunTree);
  if (options.waitReady !== false) {
    const early = server.exited.then(({ code }) => {
      throw new Error(`server exited with ${code} before it was ready:\n${server.stderr.join('\n')}`);
    });
    await Promise.race([waitFor(() => isHealthy(server.url), { timeoutMs: 20000, what: 'health' }), early]);
  }
  return server;
}

export async function api(server, method, path, body, headers = {}) {
  const init = { method, headers: { ...headers } };
  if (body !== undefined) {
    init.body = typeof body === 'string' ? body : JSON.stringify(body);
    init.headers['Content-Type'] ??= 'application/json';
  }
  const response = await fetch(server.url + path, { ...init, signal: AbortSignal.timeout(30000) });
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: response.status, json, text, headers: response.headers };
}

function matches(line, pattern) {
  return typeof pattern === 'string' ? line.includes(pattern) : pattern.test(line);
}

function collectLines(stream, lines) {
  let rest = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    lines.push(...parts);
  });
  stream.on('end', () => {
    if (rest) lines.push(rest);
  });
}

async function isHealthy(url) {
  try {
    const response = await fetch(`${url}/api/health`, { signal: AbortSignal.timeout(1000) });
    return response.ok;
  } catch {
    return false;
  }
}

async function stopServer(server, signal, keepRunTree) {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill(signal);
  const timeout = sleep(10000).then(() => 'timeout');
  let result = await Promise.race([server.exited, timeout]);
  if (result === 'timeout') {
    server.child.kill('SIGKILL');
    result = await server.exited;
  }
  if (!keepRunTree) rmSync(server.runTree, { recursive: true, force: true });
  return result;
}
