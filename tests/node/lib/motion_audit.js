// The motion audit: reads the virtual bus's record and checks that every goal the program
// wrote would move its servo by no more than what the test asked for, plus one step. The
// witness is the wire itself: each goal (SYNC WRITE or WRITE at Goal_Position) is compared
// with the position the servo last reported before it (any read whose answer covers
// Present_Position). Goals to a servo whose position was never read are reported too.
const GOAL_POSITION = 42;
const PRESENT_POSITION = 56;
const INST_WRITE = 0x03;
const INST_SYNC_READ = 0x82;
const INST_SYNC_WRITE = 0x83;
const INST_READ = 0x02;

// Every complete frame in a run of bytes: {id, code, params} (code: instruction or error).
export function framesIn(hex) {
  const bytes = hex.trim().split(/\s+/).filter(Boolean).map((b) => parseInt(b, 16));
  const frames = [];
  for (let i = 0; i + 5 < bytes.length + 1; ) {
    if (bytes[i] !== 0xff || bytes[i + 1] !== 0xff) { i += 1; continue; }
    const id = bytes[i + 2];
    const length = bytes[i + 3];
    if (i + 4 + length > bytes.length) break;
    frames.push({ id, code: bytes[i + 4], params: bytes.slice(i + 5, i + 3 + length) });
    i += 4 + length;
  }
  return frames;
}

const word = (low, high) => low | (high << 8);

// The goal writes of the record, each with the servo's last reported position before it.
export function goalMoves(record) {
  const present = new Map();        // id -> last reported step
  let asked = null;                 // {address, count} of the read the answers belong to
  const moves = [];
  for (const entry of record) {
    if (!entry.valid && entry.dir === 'in') continue;
    for (const frame of framesIn(entry.bytes)) {
      if (entry.dir === 'in') {
        if (!entry.heard) continue;
        if (frame.code === INST_SYNC_READ || frame.code === INST_READ) {
          asked = { address: frame.params[0], count: frame.params[1] };
        } else if (frame.code === INST_SYNC_WRITE && frame.params[0] === GOAL_POSITION) {
          const width = frame.params[1];
          for (let at = 2; at + width < frame.params.length + 1; at += width + 1) {
            const id = frame.params[at];
            moves.push({ index: entry.index, id, goal: word(frame.params[at + 1], frame.params[at + 2]), from: present.get(id) });
          }
        } else if (frame.code === INST_WRITE && frame.params[0] === GOAL_POSITION && frame.params.length >= 3) {
          moves.push({ index: entry.index, id: frame.id, goal: word(frame.params[1], frame.params[2]), from: present.get(frame.id) });
        }
      } else if (asked && asked.address <= PRESENT_POSITION && asked.address + asked.count >= PRESENT_POSITION + 2) {
        const at = PRESENT_POSITION - asked.address;
        if (frame.params.length >= at + 2) present.set(frame.id, word(frame.params[at], frame.params[at + 1]));
      }
    }
  }
  return moves;
}

// Throws when a goal would move its servo further than `asked[id]` steps (default 0: only
// "stay where you are") plus one step. Gives the goal moves it checked.
export async function auditMotion(sim, asked = {}) {
  const moves = goalMoves(await sim.frames());
  const faults = moves.filter(({ id, goal, from }) => from === undefined || Math.abs(goal - from) > (asked[id] ?? 0) + 1);
  if (faults.length) {
    const text = faults.map(({ index, id, goal, from }) => `record ${index}: servo ${id} goal ${goal} from ${from ?? 'unknown'}`);
    throw new Error(`goals that move a joint further than asked:\n${text.join('\n')}`);
  }
  return moves;
}
