#!/bin/sh
# Copies the Socket.IO browser client (ES module build) from the test tree's npm install into
# static/vendor/socket.io-VERSION/, with its licence and version, so the page runs offline from its
# own origin. Run after `npm ci` in tests/node whenever socket.io-client is updated.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
source_dir="$root/tests/node/node_modules/socket.io-client"
. "$root/scripts/vendor-common.sh"

if [ ! -f "$source_dir/dist/socket.io.esm.min.js" ]; then
  echo "socket.io-client not found in $source_dir; run 'npm ci' in tests/node first" >&2
  exit 1
fi

version=$(node -p "require('$source_dir/package.json').version")
target_dir=$(vendor_folder socket.io "$version")
cp "$source_dir/dist/socket.io.esm.min.js" "$target_dir/socket.io.esm.min.js"
cp "$source_dir/LICENSE" "$target_dir/LICENSE"
printf 'socket.io-client %s\nfile: dist/socket.io.esm.min.js\n' "$version" > "$target_dir/VERSION"
echo "vendored socket.io-client $version into $target_dir"
