#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each over its seed corpus.
#   scripts/fuzz.sh short   about one million executions in total, shared by all targets
#   scripts/fuzz.sh long    ten million executions per target
# Build directory: $VELKOR_FUZZ_BUILD_DIR (default build-fuzz). New inputs found while
# fuzzing go to a temporary copy of the corpus; the committed seed corpus is not changed.
# A crash stops the run with a non-zero status and leaves the input in the artifact dir.
# $VELKOR_FUZZ_TARGETS (names without "_fuzzer", space-separated) limits the run to those.
set -euo pipefail

mode="${1:-short}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELKOR_FUZZ_BUILD_DIR:-${root}/build-fuzz}"
case "$mode" in
  short) total_runs=1000000 ;;
  long) total_runs=0 ;;
  *) echo "usage: $0 [short|long]" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DVELKOR_FUZZ=ON -DVELKOR_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

targets=()
if [[ -n "${VELKOR_FUZZ_TARGETS:-}" ]]; then
  for name in $VELKOR_FUZZ_TARGETS; do targets+=("${name}_fuzzer"); done
else
  for source in "$root"/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
nice ninja -C "$build" "${targets[@]}"

if [[ "$mode" == short ]]; then
  runs_each=$(( total_runs / ${#targets[@]} ))
else
  runs_each=10000000
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
for target in "${targets[@]}"; do
  name="${target%_fuzzer}"
  corpus="$work/$name"
  mkdir -p "$corpus"
  if [[ -d "$root/fuzz/corpus/$name" ]]; then cp -r "$root/fuzz/corpus/$name/." "$corpus/"; fi
  echo "== $target: $runs_each runs"
  status=0
  "$build/fuzz/$target" -runs="$runs_each" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" >"$work/$name.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units)' "$work/$name.log" || true
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$work/$name.log" >&2
    echo "$target failed; the input is in $artifacts" >&2
    exit 1
  fi
done
echo "fuzzing ($mode) passed: ${#targets[@]} targets"
