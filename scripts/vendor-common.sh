# Sourced by the vendor-*.sh scripts. A vendored library lives in static/vendor/NAME-VERSION/,
# so that its URLs change with its version and browsers may keep its files for good.
# vendor_folder NAME VERSION: empties static/vendor/NAME-VERSION/ (removing the folders of
# other versions) and points the page's references to the new folder; prints its path.
vendor_folder() {
  name=$1
  version=$2
  folder="$root/static/vendor/$name-$version"
  for old in "$root"/static/vendor/"$name"-[0-9]*; do
    [ -d "$old" ] && rm -rf "$old"
  done
  mkdir -p "$folder"
  grep -rlE "vendor/$name-[0-9][^/]*/" "$root/templates" "$root/static/js" 2>/dev/null |
    while read -r file; do
      sed -i -E "s#vendor/$name-[0-9][^/]*/#vendor/$name-$version/#g" "$file"
    done
  echo "$folder"
}
