#!/usr/bin/env bash
# The reliability suite: fuzzing, bus faults, load, killed saves, security, sanitizer builds.
#   scripts/reliability.sh short   about 3 minutes of load, faults and saves plus 1 million fuzz runs
#                                  (the same pieces run in the normal test command as CTest tests)
#   scripts/reliability.sh long    the release check: 200 clients for 60 s, 1,000 killed saves,
#                                  10 million runs per fuzzer, the whole test suite under
#                                  AddressSanitizer+UndefinedBehaviorSanitizer (build-asan) and
#                                  ThreadSanitizer (build-tsan)
# The measured figures go to tests/reliability/RESULTS.md (between its "measured" markers) and
# the raw outcomes to <build>/reliability-out/. Every piece runs even when an earlier one
# failed; the exit status is 1 when any failed.
# Build directory: $VELKOR_RELIABILITY_BUILD_DIR (default build-reliability).
set -uo pipefail

mode="${1:-short}"
case "$mode" in
  short | long) ;;
  *) echo "usage: $0 [short|long]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELKOR_RELIABILITY_BUILD_DIR:-${root}/build-reliability}"
out="$build/reliability-out"
install="$build/test-install"
failed=()

step() { echo; echo "== $*"; }
run() {  # run NAME COMMAND...: runs it, records a failure, never stops the suite
  local name="$1"; shift
  local status=0
  "$@" || status=$?
  echo "$name: exit $status" >>"$out/status.txt"
  if [[ $status -ne 0 ]]; then failed+=("$name"); fi
  return 0
}

step "build ($build)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
nice ninja -C "$build" velkor-tandrel velkor-sim calibration_save_loop || exit 1
cmake --install "$build" --prefix "$install" >/dev/null || exit 1
rm -rf "$out" && mkdir -p "$out"
(cd "$root/tests/node" && [[ -d node_modules/socket.io-client ]] || npm ci --no-audit --no-fund >/dev/null)

export VELKOR_INSTALL_DIR="$install"
export VELKOR_SIM_BIN="$build/sim/velkor-sim"
export VELKOR_RELIABILITY_OUT="$out"

step "bus faults x operations"
run bus_faults bash -c "cd '$root/tests/node' && node --test reliability/bus_faults.test.js 2>&1 | tee '$out/bus_faults.log'; exit \${PIPESTATUS[0]}"

step "security with the arm connected"
run security bash -c "cd '$root/tests/node' && node --test reliability/security.test.js 2>&1 | tee '$out/security.log'; exit \${PIPESTATUS[0]}"

step "load"
if [[ "$mode" == long ]]; then load_args=(--clients 200 --rate 500 --seconds 60); else load_args=(--clients 50 --rate 500 --seconds 10); fi
run load node "$root/tests/reliability/load.mjs" "${load_args[@]}" --out "$out/load.json"

step "killed saves"
if [[ "$mode" == long ]]; then rounds=1000; else rounds=50; fi
run save_kill node "$root/tests/reliability/save_kill.mjs" --saver "$build/tests/calibration/calibration_save_loop" \
  --rounds "$rounds" --out "$out/save_kill.json"

step "fuzzing ($mode)"
run fuzz bash -c "'$root/scripts/fuzz.sh' '$mode' 2>&1 | tee '$out/fuzz.log'; exit \${PIPESTATUS[0]}"

if [[ "$mode" == long ]]; then
  for kind in asan tsan; do
    if [[ $kind == asan ]]; then sanitize="address,undefined"; else sanitize="thread"; fi
    step "whole test suite under $sanitize (build-$kind)"
    dir="$root/build-$kind"
    run "build-$kind" bash -c "cmake -S '$root' -B '$dir' -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_SANITIZE=$sanitize >/dev/null \
      && nice ninja -C '$dir' 2>&1 | tail -n 20"
    # AddressSanitizer keeps freed memory in quarantine (256 MB by default), which the load
    # run's memory check would take for growth; 8 MB still catches a use soon after a free.
    run "ctest-$kind" bash -c "cd '$dir' && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=8 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j2 -E fuzz_short 2>&1 | tee '$out/ctest-$kind.log'; exit \${PIPESTATUS[0]}"
  done
fi

step "results"
node "$root/tests/reliability/results.mjs" "$mode" "$out" "$root/tests/reliability/RESULTS.md"

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "reliability ($mode): FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "reliability ($mode): passed"
