#!/bin/sh
# Copies the parts of three.js the page's 3D view uses (the ES module build, which imports
# three.core.js beside it, and the orbit controls) from the test tree's npm install into
# static/vendor/three-VERSION/, minified with terser, with its licence and version, so the
# page runs offline from its own origin. Run after `npm ci` in tests/node whenever three is
# updated.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
source_dir="$root/tests/node/node_modules/three"
terser="$root/tests/node/node_modules/.bin/terser"
. "$root/scripts/vendor-common.sh"

if [ ! -f "$source_dir/build/three.module.js" ] || [ ! -x "$terser" ]; then
  echo "three or terser not found in tests/node/node_modules; run 'npm ci' in tests/node first" >&2
  exit 1
fi

version=$(node -p "require('$source_dir/package.json').version")
target_dir=$(vendor_folder three "$version")
mkdir -p "$target_dir/addons/controls"
# Module syntax kept, names inside each module shortened; the files keep their names so that
# three.module.js still finds three.core.js and the controls still import 'three'.
minify() { "$terser" "$1" --module --compress --mangle --comments '/@license/' --output "$2"; }
minify "$source_dir/build/three.module.js" "$target_dir/three.module.js"
minify "$source_dir/build/three.core.js" "$target_dir/three.core.js"
minify "$source_dir/examples/jsm/controls/OrbitControls.js" "$target_dir/addons/controls/OrbitControls.js"
cp "$source_dir/LICENSE" "$target_dir/LICENSE"
printf 'three %s, minified with terser\nfiles: build/three.module.js, build/three.core.js, examples/jsm/controls/OrbitControls.js\n' \
  "$version" > "$target_dir/VERSION"
echo "vendored three $version into $target_dir"
