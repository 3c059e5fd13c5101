#!/usr/bin/env bash
# Installs every Debian and npm package that building, running and testing need.
# Does nothing when they are all there already.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libserialport-dev libzip-dev zlib1g-dev libturbojpeg0-dev
  libthrift-dev libsnappy-dev libflatbuffers-dev libavcodec-dev libavformat-dev libavutil-dev libswscale-dev ffmpeg
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  python3 python3-socketio python3-websocket python3-requests
  chromium fonts-noto-cjk fonts-noto-color-emoji
  wrk xdg-utils
)

missing=()
for package in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# Node.js may come from elsewhere with its own npm: only a machine without it gets Debian's.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node packages for the process, Socket.IO and browser tests.
if [[ -f tests/node/package.json ]]; then
  if [[ ! -d tests/node/node_modules ]] || [[ tests/node/package-lock.json -nt tests/node/node_modules ]]; then
    (cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
