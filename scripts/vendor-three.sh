#!/bin/sh
# Copies the parts of three.js the page's 3D view uses (the ES module build, which imports
# three.core.js beside it, and the orbit controls) from the test tree's npm install into
# static/vendor/three/, with its licence and version, so the page runs offline from its own
# origin. Run after `npm ci` in tests/node whenever three is updated.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
source_dir="$root/tests/node/node_modules/three"
target_dir="$root/static/vendor/three"

if [ ! -f "$source_dir/build/three.module.js" ]; then
  echo "three not found in $source_dir; run 'npm ci' in tests/node first" >&2
  exit 1
fi

version=$(node -p "require('$source_dir/package.json').version")
rm -rf "$target_dir"
mkdir -p "$target_dir/addons/controls"
cp "$source_dir/build/three.module.js" "$source_dir/build/three.core.js" "$target_dir/"
cp "$source_dir/examples/jsm/controls/OrbitControls.js" "$target_dir/addons/controls/"
cp "$source_dir/LICENSE" "$target_dir/LICENSE"
printf 'three %s\nfiles: build/three.module.js, build/three.core.js, examples/jsm/controls/OrbitControls.js\n' \
  "$version" > "$target_dir/VERSION"
echo "vendored three $version into $target_dir"
