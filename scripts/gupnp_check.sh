#!/usr/bin/env bash
# Runs the real renderer inside a fresh test LAN and has GUPnP (a third-party control
# point) discover it, subscribe to RenderingControl, set the volume and see it evented.
#   scripts/gupnp_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
data=$(mktemp -d /tmp/halvex-gupnp-XXXXXX)
mkdir -p "$data/Halvex"
printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18300\neventPort=18301\npinCores=0\n' \
  "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
ProgramData="$data" ORVEL_NO_REALTIME=1 "$build/renderer/Halvex" &
pid=$!
trap 'kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do
  grep -q "all subsystem threads started" "$data/Halvex/Halvex.log" 2>/dev/null && break
  sleep 0.2
done
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_rc_client.py" lan0 37 20
