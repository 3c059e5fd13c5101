#!/bin/sh
# Copies the API viewer (swagger-ui-dist: the standalone bundle and its style sheet) from the
# test tree's npm install into static/vendor/swagger-ui-VERSION/, with its licence, notice and
# version, so that /docs runs offline from the program's own origin. Run after `npm ci` in
# tests/node whenever swagger-ui-dist is updated.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
source_dir="$root/tests/node/node_modules/swagger-ui-dist"
. "$root/scripts/vendor-common.sh"

if [ ! -f "$source_dir/swagger-ui-bundle.js" ]; then
  echo "swagger-ui-dist not found in $source_dir; run 'npm ci' in tests/node first" >&2
  exit 1
fi

version=$(node -p "require('$source_dir/package.json').version")
target_dir=$(vendor_folder swagger-ui "$version")
# The source-map comments point at maps that are not shipped: without them the browser's
# developer tools ask for nothing that would answer 404.
sed '/^\/\/# sourceMappingURL=/d' "$source_dir/swagger-ui-bundle.js" > "$target_dir/swagger-ui-bundle.js"
sed 's|/\*# sourceMappingURL=[^*]*\*/||' "$source_dir/swagger-ui.css" > "$target_dir/swagger-ui.css"
cp "$source_dir/LICENSE" "$target_dir/LICENSE"
cp "$source_dir/NOTICE" "$target_dir/NOTICE"
cp "$source_dir/swagger-ui-bundle.js.LICENSE.txt" "$target_dir/swagger-ui-bundle.js.LICENSE.txt"
printf 'swagger-ui-dist %s\nfiles: swagger-ui-bundle.js, swagger-ui.css\n' "$version" > "$target_dir/VERSION"
echo "vendored swagger-ui-dist $version into $target_dir"
