#!/usr/bin/env bash
# Runs the real renderer inside a fresh test LAN with a virtual DAC and has GUPnP (a
# third-party control point) discover it, subscribe to RenderingControl, set the volume
# and see it evented; then play, pause and resume a FLAC from a loopback HTTP server, find
# the renderer while it plays, read the track's duration and see a missing track evented;
# last, with OpenHome on, list the eight services, see OpenHome Volume evented and call Time.
#   scripts/gupnp_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
. "$here/scripts/renderer_lan.sh"
data=$(mktemp -d /tmp/halvex-gupnp-XXXXXX)
renderer_data "$data" 18300 18301 30
(cd "$data/media" && exec /usr/bin/python3 -m http.server 18400 --bind 127.0.0.1 >/dev/null 2>&1) &
media=$!
trap 'kill $media 2>/dev/null; kill -INT $renderer_pid 2>/dev/null; wait $renderer_pid 2>/dev/null; rm -rf "$data"' EXIT
renderer_start "$build" "$data"
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_rc_client.py" lan0 37 20
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_avt_client.py" lan0 \
  http://127.0.0.1:18400/tone.flac 0:00:30 http://127.0.0.1:18400/missing.flac 60

# The same renderer with OpenHome on.
kill -INT $renderer_pid 2>/dev/null; wait $renderer_pid 2>/dev/null || true
printf 'openHome=1\n' >> "$data/Halvex/Halvex.ini"
: > "$data/Halvex/Halvex.log"
renderer_start "$build" "$data"
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_openhome_client.py" lan0 42 20 || { tail -20 "$data/Halvex/Halvex.log"; exit 1; }
