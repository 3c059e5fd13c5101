#!/usr/bin/env bash
# Sets up the machine, builds, and starts the dashboard (http://127.0.0.1:8000).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVELKOR_BUILD_TESTS=OFF
exec build/run-tree/velkor-tandrel
