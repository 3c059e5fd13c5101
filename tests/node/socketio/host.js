// Starts the server layer's test host on a free port and stops it again.
import { spawn } from 'node:child_process';
import net from 'node:net';

const HOST_BIN = process.env.VELKOR_TEST_HOST_BIN;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Resolves with { url, port, process, output(), stop() } once the host prints LISTENING.
async function startHost(env = {}, { port = 0, timeoutMs = 15000 } = {}) {
  if (!HOST_BIN) throw new Error('VELKOR_TEST_HOST_BIN is not set');
  const child = spawn(HOST_BIN, [], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const boundPort = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`host did not start in ${timeoutMs} ms: ${output}`)), timeoutMs);
    const check = () => {
      const match = /LISTENING (\d+)/.exec(output);
      if (match) { clearTimeout(timer); resolve(Number(match[1])); }
    };
    child.stdout.on('data', check);
    child.on('exit', () => { clearTimeout(timer); reject(new Error(`host exited: ${output}`)); });
  });
  return {
    port: boundPort,
    url: `http://127.0.0.1:${boundPort}`,
    process: child,
    output: () => output,
    exited,
    async stop(signal = 'SIGTERM', timeoutMs = 10000) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// Waits for one event on an emitter, failing after `timeoutMs`.
function once(emitter, event, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, handler);
      reject(new Error(`no "${event}" within ${timeoutMs} ms`));
    }, timeoutMs);
    const handler = (...args) => { clearTimeout(timer); resolve(args[0]); };
    emitter.once(event, handler);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export { startHost, freePort, once, sleep };
