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
data=$(mktemp -d /tmp/halvex-gupnp-XXXXXX)
mkdir -p "$data/Halvex" "$data/Orvel Audio" "$data/media"
cat > "$data/Orvel Audio/audio-devices.ini" <<INI
[device Virtual USB DAC]
present=1
instanceId=USB\\VID_20B1&PID_0001\\0001
formFactor=10
rates=44100,48000,96000
formats=16/16,24/32
defaultPeriodMs=10
minPeriodMs=3
INI
printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18300\neventPort=18301\npinCores=0\noutputDevice=Virtual USB DAC\n' \
  "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
sox -n -r 44100 -c 2 -b 16 "$data/media/tone.flac" synth 30 sine 440 vol 0.2
ProgramData="$data" ORVEL_NO_REALTIME=1 "$build/renderer/Halvex" &
pid=$!
(cd "$data/media" && exec /usr/bin/python3 -m http.server 18400 --bind 127.0.0.1 >/dev/null 2>&1) &
media=$!
trap 'kill $media 2>/dev/null; kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do
  grep -q "all subsystem threads started" "$data/Halvex/Halvex.log" 2>/dev/null && break
  sleep 0.2
done
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_rc_client.py" lan0 37 20
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_avt_client.py" lan0 \
  http://127.0.0.1:18400/tone.flac 0:00:30 http://127.0.0.1:18400/missing.flac 60

# The same renderer with OpenHome on.
kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null || true
printf 'openHome=1\n' >> "$data/Halvex/Halvex.ini"
: > "$data/Halvex/Halvex.log"
ProgramData="$data" ORVEL_NO_REALTIME=1 "$build/renderer/Halvex" &
pid=$!
for _ in $(seq 100); do
  grep -q "all subsystem threads started" "$data/Halvex/Halvex.log" 2>/dev/null && break
  sleep 0.2
done
/usr/bin/python3 "$here/renderer/upnp/tests/tools/gupnp_openhome_client.py" lan0 42 20 || { tail -20 "$data/Halvex/Halvex.log"; exit 1; }
