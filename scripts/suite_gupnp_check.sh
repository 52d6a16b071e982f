#!/usr/bin/env bash
# The whole suite with a third-party control point: the real media server and the real
# renderer (with a capturing virtual DAC) in one fresh test LAN, driven by GUPnP
# (server/content/tests/tools/gupnp_suite_client.py): discovery of both, Browse of the
# albums, the album's first two tracks sent with SetAVTransportURI, SetNextAVTransportURI
# and Play, a file added while they run with the SystemUpdateID change evented, and the
# capture exactly both tracks' frames.
#   scripts/suite_gupnp_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
. "$here/scripts/server_lan.sh"
. "$here/scripts/renderer_lan.sh"
client="$here/server/content/tests/tools/gupnp_suite_client.py"
data=$(mktemp -d /tmp/orvel-suite-XXXXXX)
mkdir -p "$data/music/Album"
/usr/bin/python3 "$client" make "$data/music/Album" "$data/extra.wav"
capture_renderer_data "$data" "Suite DAC" 18400 18401

trap 'kill -INT $server_pid $renderer_pid 2>/dev/null; wait $server_pid $renderer_pid 2>/dev/null; rm -rf "$data"' EXIT
server_start "$build" "$data" 2
renderer_start "$build" "$data"
if ! /usr/bin/python3 "$client" run lan0 "$data/music/Album" "$data/extra.wav" "$data/capture.raw" 60; then
  echo "--- Biblorn.log"; cat "$data/Biblorn/Biblorn.log"
  echo "--- Halvex.log"; tail -40 "$data/Halvex/Halvex.log"
  exit 1
fi
grep -q "scan finished: 3 tracks" "$data/Biblorn/Biblorn.log"
