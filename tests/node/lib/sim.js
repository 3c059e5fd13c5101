// The virtual servo bus for Node tests: spawns velkor-sim (process.env.VELKOR_SIM_BIN) and
// drives it through its standard input, one command per line, one answer line each.
//
//   const sim = await startSim();                       // six-joint arm, ids 1..6 at 1 Mbaud
//   const sim = await startSim({ bench: true, servos: [{ id: 3, baud: 500000 }] });
//   sim.port                                            // '/dev/pts/N' for the program under test
//   await sim.goals(3)                                  // goal steps written to id 3
//   await sim.stop();
//
// Every wait is bounded: start-up and each command time out (5 s by default) with an Error.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

function servoArg(servo) {
  if (typeof servo === 'string') return servo;
  return Object.entries(servo).map(([key, value]) => `${key}=${value}`).join(',');
}

/**
 * Starts a virtual bus.
 * @param {object} [options]
 * @param {boolean} [options.bench] a motor-setup bench instead of the arm
 * @param {Array<object|string>} [options.servos] e.g. [{id: 3, baud: 500000, pos: 2048, volt: 120}]
 * @param {string[]} [options.args] further velkor-sim options (e.g. ['--wire-time'])
 * @param {string} [options.bin] the velkor-sim binary (default: VELKOR_SIM_BIN)
 * @param {number} [options.timeoutMs] bound of start-up and of each command
 */
export async function startSim({ bench = false, servos = [], args = [], bin = process.env.VELKOR_SIM_BIN,
  timeoutMs = 5000 } = {}) {
  if (!bin) throw new Error('startSim: VELKOR_SIM_BIN is not set');
  const argv = [];
  if (bench) argv.push('--bench');
  for (const servo of servos) argv.push('--servo', servoArg(servo));
  argv.push(...args);

  const child = spawn(bin, argv, { stdio: ['pipe', 'pipe', 'inherit'] });
  child.stdin.on('error', () => { /* the tool has gone; its waiters are rejected on exit */ });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];  // one per line expected, in order; a timed-out one still takes its line
  let exited = null;
  const exitPromise = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      exited = { code, signal };
      for (const w of waiters.splice(0)) w.reject(new Error(`velkor-sim exited (${code ?? signal})`));
      resolve(exited);
    });
  });
  child.once('error', (err) => {
    for (const w of waiters.splice(0)) w.reject(err);
  });
  lines.on('line', (line) => {
    const w = waiters.shift();
    if (w) w.resolve(line);
  });

  function nextLine(what) {
    return new Promise((resolve, reject) => {
      if (exited) {
        reject(new Error(`velkor-sim has exited (${exited.code ?? exited.signal})`));
        return;
      }
      const waiter = { resolve: () => {}, reject: () => {} };
      const timer = setTimeout(() => {
        waiter.resolve = () => {};
        waiter.reject = () => {};
        reject(new Error(`velkor-sim: no answer to ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      waiter.resolve = (line) => { clearTimeout(timer); resolve(line); };
      waiter.reject = (err) => { clearTimeout(timer); reject(err); };
      waiters.push(waiter);
    });
  }

  let port;
  try {
    const first = await nextLine('start-up');
    const match = /^PORT (\S+)$/.exec(first);
    if (!match) throw new Error(`velkor-sim: unexpected first line: ${first}`);
    port = match[1];
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }

  // Sends one command line; resolves with its answer line as text.
  function command(text) {
    if (/[\r\n]/.test(text)) return Promise.reject(new Error('command: one line only'));
    const answer = nextLine(JSON.stringify(text));
    if (!exited) child.stdin.write(`${text}\n`);
    return answer;
  }
  // Sends a command whose answer must be "ok" or JSON; rejects on "error ...".
  async function checked(text) {
    const answer = await command(text);
    if (answer.startsWith('error')) throw new Error(`velkor-sim: ${text}: ${answer}`);
    return answer === 'ok' ? undefined : JSON.parse(answer);
  }

  return {
    get port() { return port; },
    command,
    goals: (id) => checked(`goals ${id}`),
    move: (id, steps) => checked(`move ${id} ${steps}`),
    regs: (id) => checked(`regs ${id}`),
    reg: (id, name) => checked(`reg ${id} ${name}`),
    servos: () => checked('servos'),
    frames: (last) => checked(last === undefined ? 'frames' : `frames ${last}`),
    clearRecord: () => checked('clear'),
    settle: () => checked('settle'),
    powerCycle: () => checked('power-cycle'),
    setVoltage: (id, decivolts) => checked(`voltage ${id} ${decivolts}`),
    setTemperature: (id, celsius) => checked(`temperature ${id} ${celsius}`),
    block: (id) => checked(`block ${id}`),
    unblock: (id) => checked(`unblock ${id}`),
    fault: (id, kind, delayMs) => checked(delayMs === undefined ? `fault ${id} ${kind}` : `fault ${id} ${kind} ${delayMs}`),
    clearFaults: () => checked('clear-faults'),
    unplug: () => checked('unplug'),
    async plug() {
      const answer = await checked('plug');
      port = answer.port;
      return port;
    },
    // Ends velkor-sim: "quit", then SIGKILL if it has not exited within the bound.
    async stop() {
      if (exited) return exited;
      try { child.stdin.end('quit\n'); } catch { /* already closed */ }
      let timer;
      const timeout = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, 'timeout'); });
      const first = await Promise.race([exitPromise, timeout]);
      clearTimeout(timer);
      if (first === 'timeout') {
        child.kill('SIGKILL');
        const grace = new Promise((resolve) => { timer = setTimeout(resolve, 1000); });
        await Promise.race([exitPromise, grace]);
        clearTimeout(timer);
      }
      return exited;
    },
  };
}
