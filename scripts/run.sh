#!/usr/bin/env bash
# Sets up the machine, builds the suite and starts the renderer in the console with a
# temporary data folder and a virtual DAC, inside an isolated network namespace with a
# test LAN, so that nothing it sends leaves this machine.
#   scripts/run.sh                 isolated test LAN (default)
#   scripts/run.sh --real-network  on this machine's real network, playing to its sound
#                                  card (no virtual DAC is made)
#   --device NAME                  the DAC to play to: the beginning of its name as
#                                  `Halvex --list-devices` prints it
set -euo pipefail
cd "$(dirname "$0")/.."
real=0
device=""
while [ $# -gt 0 ]; do
  case "$1" in
    --real-network) real=1 ;;
    --device) [ $# -ge 2 ] || { echo "usage: scripts/run.sh [--real-network] [--device NAME]" >&2; exit 2; }
              device="$2"; shift ;;
    *) echo "usage: scripts/run.sh [--real-network] [--device NAME]" >&2; exit 2 ;;
  esac
  shift
done
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build >/dev/null || ninja -C build

data=$(mktemp -d /tmp/orvel-run.XXXXXX)
export ProgramData="$data"
mkdir -p "$data/Orvel Audio"
if [ "$real" = 0 ] && [ ! -f "$data/Orvel Audio/audio-devices.ini" ]; then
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
[ -f "$data/Halvex/Halvex.ini" ] || printf 'logFile=%s\n' "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
# The DAC the renderer plays to: the run's virtual DAC, or with --real-network the first
# DAC the listing shows (a USB or S/PDIF output of a sound card), unless --device names one.
if [ -z "$device" ]; then
  if [ "$real" = 1 ]; then
    device=$(./build/renderer/Halvex --list-devices | sed -n 's/^ *1 - \(.*\) \[WASAPI\] .*/\1/p')
    [ -n "$device" ] || echo "no DAC found among this machine's sound cards (see Halvex --list-devices)"
  else
    device="Virtual USB DAC"
  fi
fi
[ -z "$device" ] || printf 'outputDevice=%s\n' "$device" >> "$data/Halvex/Halvex.ini"
echo "data folder: $data (log: $data/Halvex/Halvex.log)"
if [ "$real" = 1 ]; then
  exec ./build/renderer/Halvex
fi
exec bash scripts/testlan.sh ./build/renderer/Halvex
