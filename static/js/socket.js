// The page's one Socket.IO connection to its own origin: state updates in, key and slider
// events out. Other modules subscribe with `onEvent`.
import { io } from '../vendor/socket.io-4.8.4/socket.io.esm.min.js';
import { app, update, publishState } from './events.js';

const socket = io({ reconnectionDelayMax: 3000 });
const eventListeners = new Map();

export function onEvent(name, listener) {
  if (!eventListeners.has(name)) {
    eventListeners.set(name, new Set());
    socket.on(name, (payload) => eventListeners.get(name).forEach((fn) => fn(payload || {})));
  }
  eventListeners.get(name).add(listener);
}

socket.on('connect', () => update({ serverOnline: true }));
socket.on('disconnect', () => update({ serverOnline: false, robotConnected: false }));

socket.on('state:update', (state) => {
  const connected = state.connected === true;
  const changes = { robotConnected: connected, connection: state.connection || null };
  if (connected) {
    if (Array.isArray(state.joint_names)) changes.jointNames = state.joint_names;
    if (Array.isArray(state.joint_limits)) changes.jointLimits = state.joint_limits;
  }
  update(changes);
  publishState(state);
});

export function sendKey(key, eventType) {
  if (!app.serverOnline) return false;
  socket.emit('control:key', { key, event_type: eventType, timestamp: Date.now() / 1000 });
  return true;
}

export function sendSlider(jointIndex, targetPosition) {
  if (!app.serverOnline) return false;
  socket.emit('control:slider', { joint_index: jointIndex, target_position: targetPosition });
  return true;
}

// After a quit the server is gone for good: stop trying to reconnect.
export function closeChannel() {
  socket.io.reconnection(false);
  socket.disconnect();
}
