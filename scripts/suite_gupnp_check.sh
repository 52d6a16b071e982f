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
client="$here/server/content/tests/tools/gupnp_suite_client.py"
data=$(mktemp -d /tmp/orvel-suite-XXXXXX)
mkdir -p "$data/music/Album" "$data/Biblorn" "$data/Halvex"
/usr/bin/python3 "$client" make "$data/music/Album" "$data/extra.wav"
printf 'folder=%s\nlogFile=%s\nlogLevel=1\npinCores=0\n' "$data/music" "$data/Biblorn/Biblorn.log" \
  > "$data/Biblorn/Biblorn.ini"
dac="Suite DAC"
printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\noutputDevice=%s\nhttpPort=18400\neventPort=18401\nidleTimeoutSec=0\npinCores=0\n\n[DAC %s]\nbackendPriority=wasapi\nbitDepthMode=0\n' \
  "$data/Halvex/Halvex.log" "$dac" "$dac" > "$data/Halvex/Halvex.ini"
printf '[device %s]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0009\\1\nformFactor=1\nrates=44100\nformats=24/32\nspeed=20\ndefaultPeriodMs=10\nminPeriodMs=1\ncapture=%s\n' \
  "$dac" "$data/capture.raw" > "$data/audio-devices.ini"

ProgramData="$data" "$build/server/Biblorn" >/dev/null &
server=$!
ProgramData="$data" ORVEL_AUDIO_DEVICES="$data/audio-devices.ini" ORVEL_NO_REALTIME=1 \
  "$build/renderer/Halvex" >/dev/null &
renderer=$!
trap 'kill -INT $server $renderer 2>/dev/null; wait $server $renderer 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 150); do
  grep -q "scan finished: 2 tracks" "$data/Biblorn/Biblorn.log" 2>/dev/null &&
    grep -q "all subsystem threads started" "$data/Halvex/Halvex.log" 2>/dev/null && break
  sleep 0.2
done
if ! /usr/bin/python3 "$client" run lan0 "$data/music/Album" "$data/extra.wav" "$data/capture.raw" 60; then
  echo "--- Biblorn.log"; cat "$data/Biblorn/Biblorn.log"
  echo "--- Halvex.log"; tail -40 "$data/Halvex/Halvex.log"
  exit 1
fi
grep -q "scan finished: 3 tracks" "$data/Biblorn/Biblorn.log"
