#!/usr/bin/env bash
# File names as Linux has them, through the whole suite: the real media server (with
# localFiles=1) and the real renderer (with a capturing virtual DAC) in one fresh test LAN,
# driven by GUPnP (server/content/tests/tools/gupnp_names_client.py): every Search answer
# read by GUPnP-AV's DIDL-Lite parser, and a track named with a backslash and one with a
# Latin-1 name each played by its file:/// address and over HTTP, the capture bit-exact.
#   scripts/suite_names_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
. "$here/scripts/server_lan.sh"
. "$here/scripts/renderer_lan.sh"
client="$here/server/content/tests/tools/gupnp_names_client.py"
data=$(mktemp -d /tmp/orvel-names-XXXXXX)
mkdir -p "$data/music/Odd Names"
/usr/bin/python3 "$client" make "$data/music/Odd Names"
capture_renderer_data "$data" "Names DAC" 18410 18411

trap 'kill -INT $server_pid $renderer_pid 2>/dev/null; wait $server_pid $renderer_pid 2>/dev/null; rm -rf "$data"' EXIT
server_start "$build" "$data" 2 "localFiles=1"
renderer_start "$build" "$data"
if ! /usr/bin/python3 "$client" run lan0 "$data/music/Odd Names" "$data/capture.raw" 90; then
  echo "--- Biblorn.log"; cat "$data/Biblorn/Biblorn.log"
  echo "--- Halvex.log"; tail -60 "$data/Halvex/Halvex.log"
  exit 1
fi
