#!/usr/bin/env bash
# Configures and builds into build/ (extra arguments go to CMake), then lays out the run
# tree in build/run-tree: velkor-tandrel with templates/ and static/ beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C build
cmake --install build --prefix build/run-tree >/dev/null
