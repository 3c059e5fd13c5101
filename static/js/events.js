// Shared page state and a small publish/subscribe hub between the panels.
//
// `app` holds what more than one panel needs to decide what is allowed right now. Panels
// change it through `update`, which tells every `onChange` listener once per change. Joint
// positions arrive 20 times a second and go through `onSample` (every message, for data
// such as the plot's history, no drawing) and `onState` (the latest message, at most eight
// times a second, for drawing): each drawn frame costs the browser far more than reading a
// message, so the page draws below half the message rate and still keeps every sample.

export const app = {
  serverOnline: false,     // the Socket.IO channel is up
  robotConnected: false,   // from the latest "state:update"
  connection: null,        // {port, baudrate} of the arm, or null
  jointNames: ['shoulder_pan', 'shoulder_lift', 'elbow_flex', 'wrist_flex', 'wrist_roll', 'gripper'],
  jointLimits: null,       // six [a, b] pairs once known
  control: { mode: 'joint', estop_active: false, speed_multiplier: 1.0, step_size: 5.0, running: false },
  setupActive: false,      // the motor setup wizard holds the bus
  calibrationTool: false,  // homing, zeroing or the full run is in progress from this page
  wizardMeasuring: false,  // the calibration wizard waits for joints moved by hand
  followerLoop: null,      // 'teleop' or 'replay' while the follower loop drives the arm
  quitting: false,
};

const changeListeners = new Set();
const stateListeners = new Set();
const sampleListeners = new Set();
const DRAW_INTERVAL_MS = 125;

export function onChange(listener) {
  changeListeners.add(listener);
}

export function update(changes) {
  let changed = false;
  for (const [key, value] of Object.entries(changes)) {
    if (JSON.stringify(app[key]) !== JSON.stringify(value)) {
      app[key] = value;
      changed = true;
    }
  }
  if (changed) changeListeners.forEach((listener) => listener(app));
}

export function onState(listener) {
  stateListeners.add(listener);
}

export function onSample(listener) {
  sampleListeners.add(listener);
}

let latestState = null;
let lastDraw = 0;
let drawTimer = null;

function drawLatest() {
  drawTimer = null;
  lastDraw = performance.now();
  const state = latestState;
  latestState = null;
  if (state) stateListeners.forEach((listener) => listener(state));
}

export function publishState(state) {
  sampleListeners.forEach((listener) => listener(state));
  latestState = state;
  if (drawTimer !== null) return;
  const wait = Math.max(0, lastDraw + DRAW_INTERVAL_MS - performance.now());
  drawTimer = setTimeout(() => requestAnimationFrame(drawLatest), wait);
}

// Why an action that needs the arm cannot run now, or null when it can.
export function robotUnavailableReason() {
  if (app.quitting) return '앱이 종료되었습니다.';
  if (!app.serverOnline) return '서버와 연결이 끊겼습니다. 다시 연결하는 중입니다…';
  if (!app.robotConnected) return '로봇이 연결되어 있지 않습니다. 먼저 연결하세요.';
  return null;
}

// Why the arm cannot be moved from this page now that the follower loop drives it, or null.
// The server refuses such moves too; this says so before the user tries.
export function followerLoopReason() {
  if (app.followerLoop === 'replay') return '에피소드 재생 중에는 팔을 따로 움직일 수 없습니다. 원격 조작 패널에서 먼저 정지하세요.';
  if (app.followerLoop) return '원격 조작 중에는 팔을 따로 움직일 수 없습니다. 원격 조작 패널에서 먼저 정지하세요.';
  return null;
}

// Why an action that needs only the server cannot run now, or null when it can.
export function serverUnavailableReason() {
  if (app.quitting) return '앱이 종료되었습니다.';
  if (!app.serverOnline) return '서버와 연결이 끊겼습니다. 다시 연결하는 중입니다…';
  return null;
}
