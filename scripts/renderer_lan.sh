# Sourced by the whole-renderer checks that run inside a test LAN: a data folder with a
# virtual DAC, a first Halvex.ini and a FLAC tone, and the renderer started on it.

renderer_pid=""

# browser_check_start <script> <build dir>: the start of a browser check. Exits 77
# (skipped) when Chromium (CHROMIUM, default /usr/bin/chromium), node or playwright-core is
# missing; outside a test LAN it runs the script again inside a fresh one. Sets chromium.
browser_check_start() {
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  chromium=${CHROMIUM:-/usr/bin/chromium}
  if [ ! -x "$chromium" ] || ! command -v node >/dev/null ||
     [ ! -d "$here/tests/js/node_modules/playwright-core" ]; then
    echo "skipped: needs $chromium, node and tests/js/node_modules/playwright-core (scripts/setup.sh)"
    exit 77
  fi
  if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
    exec "$here/scripts/testlan.sh" "$1" "$2"
  fi
}

# renderer_data <folder> <httpPort> <eventPort> <tone seconds>
renderer_data() {
  mkdir -p "$1/Halvex" "$1/Orvel Audio" "$1/media"
  cat > "$1/Orvel Audio/audio-devices.ini" <<INI
[device Virtual USB DAC]
present=1
instanceId=USB\\VID_20B1&PID_0001\\0001
formFactor=10
rates=44100,48000,96000
formats=16/16,24/32
defaultPeriodMs=10
minPeriodMs=3
INI
  printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\nhttpPort=%s\neventPort=%s\npinCores=0\noutputDevice=Virtual USB DAC\n' \
    "$1/Halvex/Halvex.log" "$2" "$3" > "$1/Halvex/Halvex.ini"
  sox -n -r 44100 -c 2 -b 16 "$1/media/tone.flac" synth "$4" sine 440 vol 0.2
}

# capture_renderer_data <folder> <DAC name> <httpPort> <eventPort>: a Halvex.ini playing
# to one virtual DAC (44.1 kHz, 24 bits in 32, 20 times real time) that writes every frame
# it plays to <folder>/capture.raw.
capture_renderer_data() {
  mkdir -p "$1/Halvex" "$1/Orvel Audio"
  printf 'logFile=%s\nstreamBufMb=4\noutputBufMb=4\noutputDevice=%s\nhttpPort=%s\neventPort=%s\nidleTimeoutSec=0\npinCores=0\n\n[DAC %s]\nbackendPriority=wasapi\nbitDepthMode=0\n' \
    "$1/Halvex/Halvex.log" "$2" "$3" "$4" "$2" > "$1/Halvex/Halvex.ini"
  printf '[device %s]\npresent=1\ninstanceId=USB\\VID_20B1&PID_0009\\1\nformFactor=1\nrates=44100\nformats=24/32\nspeed=20\ndefaultPeriodMs=10\nminPeriodMs=1\ncapture=%s\n' \
    "$2" "$1/capture.raw" > "$1/Orvel Audio/audio-devices.ini"
}

# renderer_start <build dir> <folder>: starts the renderer in the background (its pid in
# renderer_pid) and waits until its log says every subsystem runs.
renderer_start() {
  ProgramData="$2" ORVEL_NO_REALTIME=1 "$1/renderer/Halvex" >/dev/null &
  renderer_pid=$!
  for _ in $(seq 100); do
    grep -q "all subsystem threads started" "$2/Halvex/Halvex.log" 2>/dev/null && break
    sleep 0.2
  done
}
