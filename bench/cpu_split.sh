#!/usr/bin/env bash
# Where a server's CPU goes under the ws100 load: user time (its own code) and system time
# (the kernel's work for it: the sends, the loopback delivery to the clients, the wake-ups).
# Runs the Node peer and this program in turns, round after round, so both see the same
# moments of the machine, and prints one line per server and round.
#
#   bench/cpu_split.sh [rounds]          (default 3; 100 WebSocket clients, 100 keys/s)
#
# Env: SHARED_BENCH (default ../shared/bench beside the repository), VELKOR_BIN (default
# build/run-tree/velkor-tandrel; build with scripts/build.sh first), PORT (8000).
#
# The two servers make the same sends, so their system times come out close: the part of
# the gap between them that any server code can close is the user time.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH="${SHARED_BENCH:-$ROOT/../shared/bench}"
VELKOR_BIN="${VELKOR_BIN:-$ROOT/build/run-tree/velkor-tandrel}"
PORT="${PORT:-8000}"
ROUNDS="${1:-3}"
WARM_S=6      # connect and settle before the window opens
WINDOW_S=15   # the measured window, inside the load's 25 s
TICK="$(getconf CLK_TCK)"

[ -x "$VELKOR_BIN" ] || { echo "no $VELKOR_BIN: run scripts/build.sh first" >&2; exit 1; }
for dir in "$BENCH/load" "$BENCH/peers/node-socketio"; do
  [ -d "$dir/node_modules" ] || (cd "$dir" && npm ci --no-audit --no-fund >/dev/null)
done

server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap stop_server EXIT

# user and system ticks of a process, from /proc/PID/stat (fields 14 and 15)
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12, $13}'; }

measure() {  # name, directory, command...
  local name="$1" dir="$2"; shift 2
  (cd "$dir" && exec env PORT="$PORT" VELKOR_NO_BROWSER=1 ROBOT_PORT=/dev/velkor-none "$@" >/dev/null 2>&1) &
  server_pid=$!
  local up=0
  for _ in $(seq 1 100); do
    curl -fsS --max-time 1 "http://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && { up=1; break; }
    sleep 0.1
  done
  [ "$up" = 1 ] || { echo "$name did not answer on port $PORT" >&2; exit 1; }
  timeout 60 node "$BENCH/load/load.js" --url "http://127.0.0.1:$PORT" --clients 100 --duration 25 \
    --rate 100 >/dev/null 2>&1 &
  local load=$!
  sleep "$WARM_S"
  read -r u0 s0 < <(cpu_ticks "$server_pid")
  sleep "$WINDOW_S"
  read -r u1 s1 < <(cpu_ticks "$server_pid")
  wait "$load" || true
  stop_server
  awk -v n="$name" -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v t="$TICK" -v w="$WINDOW_S" \
    'BEGIN { printf "%-6s user %.4f  system %.4f  total %.4f CPU s/s\n", n, u/t/w, s/t/w, (u+s)/t/w }'
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round"
  measure node "$BENCH/peers/node-socketio" node server.js
  measure ours "$ROOT" "$VELKOR_BIN"
done
