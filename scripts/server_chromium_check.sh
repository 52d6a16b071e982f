#!/usr/bin/env bash
# Runs the real media server inside a fresh test LAN on a small library and opens its
# setup page in headless Chromium: the Library card filled from /api/status, the Plugins
# card, names from the disk shown as text; a screenshot is kept in the build folder.
# Exit code 77 (skipped) when Chromium, node or playwright-core is missing.
#   scripts/server_chromium_check.sh <build dir> <check script> [screenshot name]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
check=${2:-$here/tests/js/server_setup_check.mjs}
shot=${3:-server_setup.png}
source "$here/scripts/chromium_prelude.sh"
chromium_check_prelude -- "$@"
data=$(mktemp -d /tmp/biblorn-chromium-XXXXXX)
hostile='<img src=x onerror=alert(1)>'
mkdir -p "$data/Biblorn" "$data/profile" "$data/Music/Album One" "$data/Music/$hostile"
for n in 1 2 3; do
  sox -n -r 44100 -c 2 -b 16 "$data/Music/Album One/0$n Track.flac" synth 1 sine 440 vol 0.1
done
sox -n -r 44100 -c 2 -b 16 "$data/Music/$hostile/01 $hostile.flac" synth 1 sine 440 vol 0.1
printf 'logFile=%s\nlogLevel=2\npinCores=0\nfolder=%s\nfolder=%s\n' \
  "$data/Biblorn/Biblorn.log" "$data/Music" "$data/Missing $hostile" > "$data/Biblorn/Biblorn.ini"
start_biblorn
HOME="$data" CHROMIUM="$chromium" node "$check" http://10.77.0.2:9400 "$data" "$build/$shot" ||
  { tail -30 "$data/Biblorn/Biblorn.log"; exit 1; }
