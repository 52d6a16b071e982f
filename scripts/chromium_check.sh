#!/usr/bin/env bash
# Runs the real renderer inside a fresh test LAN with a virtual DAC, opens its status event
# stream in headless Chromium and checks that a SOAP Play shows in the page within 1 s.
# Exit code 77 (skipped) when Chromium, node or playwright-core is missing.
#   scripts/chromium_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
chromium=${CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ] || ! command -v node >/dev/null ||
   [ ! -d "$here/tests/js/node_modules/playwright-core" ]; then
  echo "skipped: needs $chromium, node and tests/js/node_modules/playwright-core (scripts/setup.sh)"
  exit 77
fi
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
data=$(mktemp -d /tmp/halvex-chromium-XXXXXX)
mkdir -p "$data/Halvex" "$data/Orvel Audio" "$data/media" "$data/profile"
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
printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\nhttpPort=18310\neventPort=18311\npinCores=0\noutputDevice=Virtual USB DAC\n' \
  "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
sox -n -r 44100 -c 2 -b 16 "$data/media/tone.flac" synth 20 sine 440 vol 0.2
ProgramData="$data" ORVEL_NO_REALTIME=1 "$build/renderer/Halvex" >/dev/null &
pid=$!
(cd "$data/media" && exec /usr/bin/python3 -m http.server 18410 --bind 127.0.0.1 >/dev/null 2>&1) &
media=$!
trap 'kill $media 2>/dev/null; kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 100); do
  grep -q "all subsystem threads started" "$data/Halvex/Halvex.log" 2>/dev/null && break
  sleep 0.2
done
HOME="$data" CHROMIUM="$chromium" node "$here/tests/js/setup_events_check.mjs" \
  http://127.0.0.1:18310 http://127.0.0.1:18410/tone.flac "$data/profile" ||
  { tail -20 "$data/Halvex/Halvex.log"; exit 1; }
