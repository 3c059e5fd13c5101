#!/usr/bin/env bash
# Sets up, builds, and starts the dashboard (http://127.0.0.1:8000).
#   scripts/run.sh             the arm on the desk, found by itself
#   scripts/run.sh --virtual   no arm needed: a virtual follower and leader arm and a virtual
#                              camera inside the program (the same as VELKOR_VIRTUAL=1)
set -euo pipefail
cd "$(dirname "$0")/.."
for argument in "$@"; do
  case "$argument" in
    --virtual) export VELKOR_VIRTUAL=1 ;;
    *) echo "Unknown option '$argument': use --virtual, or nothing" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
scripts/build.sh -DVELKOR_BUILD_TESTS=OFF
exec build/run-tree/velkor-tandrel
