#!/usr/bin/env bash
# Runs the real media server inside a fresh test LAN on an album of three WAV files with
# no tags (in a folder whose name looks like markup), its MusicBrainz address pointed at a
# fake service inside the namespace, and drives the untagged-albums page in headless
# Chromium; screenshots stay in the build folder.
# Exit code 77 (skipped) when Chromium, node, playwright-core or sox is missing.
#   scripts/server_untagged_check.sh <build dir> [screenshot name]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
shot=${2:-server_untagged.png}
source "$here/scripts/chromium_prelude.sh"
chromium_check_prelude sox -- "$@"
data=$(mktemp -d /tmp/biblorn-untagged-XXXXXX)
hostile='<img src=x onerror=alert(1)>'
fake_port=18089
mkdir -p "$data/Biblorn" "$data/profile" "$data/Music/$hostile"
for n in 1 2 3; do
  sox -n -r 44100 -c 2 -b 16 "$data/Music/$hostile/0$n.wav" synth 1 sine 440 vol 0.1
done
printf 'logFile=%s\nlogLevel=2\npinCores=0\nfolder=%s\n' \
  "$data/Biblorn/Biblorn.log" "$data/Music" > "$data/Biblorn/Biblorn.ini"
export ORVEL_MUSICBRAINZ_SITE=http://127.0.0.1:$fake_port
start_biblorn
HOME="$data" CHROMIUM="$chromium" node "$here/tests/js/server_untagged_check.mjs" http://10.77.0.2:9400 "$data" \
  "$build/$shot" "$fake_port" || { tail -30 "$data/Biblorn/Biblorn.log"; exit 1; }
