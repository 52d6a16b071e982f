#!/bin/bash
# The Debian package built from the install rules holds the three programs and what they
# load at run time in one folder, and nothing else.
#   package_check.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb" | awk '{print $1, $6}' > "$out/contents"
dir=./usr/lib/orvel-dravik
expected="drwxr-xr-x $dir/
drwxr-xr-x $dir/Plugins/
-rwxr-xr-x $dir/Biblorn
-rwxr-xr-x $dir/Halvex
-rwxr-xr-x $dir/fennick
drwxr-xr-x $dir/images/
-rw-r--r-- $dir/images/Orvel-icon-120.png
-rw-r--r-- $dir/images/Orvel-icon-240.png
-rw-r--r-- $dir/images/Orvel-icon-335.png
-rw-r--r-- $dir/images/Orvel-icon-48.png"
got=$(grep " $dir/" "$out/contents" | sort -k2)
if [ "$got" != "$(sort -k2 <<< "$expected")" ]; then
  echo "package contents differ:"; diff <(sort -k2 <<< "$expected") <(echo "$got") || true; exit 1
fi
# Nothing outside the folder but the folders that lead to it.
if grep -v " $dir/" "$out/contents" | grep -qv '^d'; then
  echo "files outside $dir:"; grep -v " $dir/" "$out/contents"; exit 1
fi
dpkg-deb -f "$deb" Package Depends | tee "$out/fields"
grep -q '^Package: orvel-dravik$' "$out/fields"
grep -q '^Depends: .*libc6' "$out/fields"
echo "package ok: $(basename "$deb")"
