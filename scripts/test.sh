#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit, virtual-bus integration,
# process, Socket.IO and browser tests, and a short fuzzing run, all through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh -DVELKOR_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure --timeout 900 -j2
