#!/usr/bin/env bash
# Sets up the machine, builds the suite and starts the renderer in the console with a
# temporary data folder and a virtual DAC, inside an isolated network namespace with a
# test LAN, so that nothing it sends leaves this machine.
#   scripts/run.sh                 isolated test LAN (default)
#   scripts/run.sh --real-network  on this machine's real network
set -euo pipefail
cd "$(dirname "$0")/.."
real=0
for a in "$@"; do
  case "$a" in
    --real-network) real=1 ;;
    *) echo "usage: scripts/run.sh [--real-network]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build >/dev/null || ninja -C build

data=$(mktemp -d /tmp/orvel-run.XXXXXX)
export ProgramData="$data"
mkdir -p "$data/Orvel Audio"
if [ ! -f "$data/Orvel Audio/audio-devices.ini" ]; then
  cat > "$data/Orvel Audio/audio-devices.ini" <<INI
[device Virtual USB DAC]
present=1
instanceId=USB\\VID_20B1&PID_0001\\0001
formFactor=10
rates=44100,48000,88200,96000,176400,192000,352800,384000
formats=16/16,24/24,24/32,32/32
defaultPeriodMs=10
minPeriodMs=3
log=$data/virtual-dac.log
INI
fi
# A log file, so the console shows the banner and the log can be followed, and the
# virtual DAC as the output device, so that it is probed at start and plays at once.
mkdir -p "$data/Halvex"
[ -f "$data/Halvex/Halvex.ini" ] ||
  printf 'logFile=%s\noutputDevice=Virtual USB DAC\n' "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
echo "data folder: $data (log: $data/Halvex/Halvex.log)"
if [ "$real" = 1 ]; then
  exec ./build/renderer/Halvex
fi
exec bash scripts/testlan.sh ./build/renderer/Halvex
