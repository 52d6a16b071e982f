#!/usr/bin/env bash
# Sets up the machine, builds the suite and starts the renderer (with a temporary data
# folder and a virtual DAC) and the media server (with a small generated library) in the
# console, inside an isolated network namespace with a test LAN, so that nothing they send
# leaves this machine.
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
# The media server with a small library made here: one album of three tagged FLAC tones.
album="$data/music/Orvel Test Artist/Tones (2026)"
mkdir -p "$album" "$data/Biblorn"
n=0
for hz in 440 554 659; do
  n=$((n + 1))
  f="$album/0$n - Tone $hz Hz.flac"
  sox -q -n -r 44100 -b 16 -c 2 "$f" synth 20 sine "$hz" vol 0.3
  metaflac --set-tag="TITLE=Tone $hz Hz" --set-tag="ARTIST=Orvel Test Artist" \
    --set-tag="ALBUM=Tones" --set-tag="DATE=2026" --set-tag="TRACKNUMBER=$n" "$f"
done
[ -f "$data/Biblorn/Biblorn.ini" ] ||
  printf 'folder=%s\nlogFile=%s\n' "$data/music" "$data/Biblorn/Biblorn.log" > "$data/Biblorn/Biblorn.ini"
echo "data folder: $data (logs: $data/Halvex/Halvex.log, $data/Biblorn/Biblorn.log)"
# Both programs in the console; Ctrl+C ends both.
both='./build/server/Biblorn > "$ProgramData/Biblorn/console.txt" 2>&1 & trap "kill $! 2>/dev/null" EXIT; ./build/renderer/Halvex'
if [ "$real" = 1 ]; then
  exec bash -c "$both"
fi
exec bash scripts/testlan.sh bash -c "$both"
