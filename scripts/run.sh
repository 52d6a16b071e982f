#!/usr/bin/env bash
# Sets up the machine, builds the three programs and starts the renderer (with a virtual
# DAC) and the media server (with a small generated library) in the console, inside an
# isolated network namespace with a test LAN, so that nothing they send leaves this
# machine. Both run in a process namespace of their own: a renderer that restarts itself
# (a settings save) stays in the run, and nothing outlives it.
#   scripts/run.sh                 isolated test LAN (default)
#   scripts/run.sh --real-network  on this machine's real network, playing to its sound
#                                  card (no virtual DAC is made)
#   --device NAME                  the DAC to play to: the beginning of its name as
#                                  `Halvex --list-devices` prints it
#   --data DIR                     the run's data folder (default build/run-data, or
#                                  build/run-data-real), kept between runs so that
#                                  settings made on the pages stay
#   --fresh                        start from an empty data folder
#   --shell [-- COMMAND...]        a shell (or COMMAND) in the network of the run that is
#                                  going on, to start a control point or a browser there
#   --build-dir DIR, --no-build    use an existing build (tests)
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
usage() {
  echo "usage: scripts/run.sh [--real-network] [--device NAME] [--data DIR] [--fresh]" >&2
  echo "       scripts/run.sh --shell [--data DIR] [-- COMMAND...]" >&2
  exit 2
}
real=0 device="" data="" fresh=0 shell=0 build=build no_build=0
shell_cmd=()
while [ $# -gt 0 ]; do
  case "$1" in
    --real-network) real=1 ;;
    --device) [ $# -ge 2 ] || usage; device="$2"; shift ;;
    --data) [ $# -ge 2 ] || usage; data="$2"; shift ;;
    --fresh) fresh=1 ;;
    --shell) shell=1 ;;
    --build-dir) [ $# -ge 2 ] || usage; build="$2"; shift ;;
    --no-build) no_build=1 ;;
    --) shift; shell_cmd=("$@"); break ;;
    *) usage ;;
  esac
  shift
done
if [ -z "$data" ]; then
  data="$here/build/run-data"
  # The real network's run has no virtual DAC: its own folder.
  [ "$real" = 1 ] && data="$here/build/run-data-real"
fi
mkdir -p "$data"
data=$(cd "$data" && pwd)
build=$(cd "$build" 2>/dev/null && pwd || echo "$here/$build")
# The process that holds the run's namespaces, as seen from this machine.
holder_file="$data/run.pid"

if [ "$shell" = 1 ]; then
  holder=$(cat "$holder_file" 2>/dev/null || true)
  if [ -z "$holder" ] || ! kill -0 "$holder" 2>/dev/null; then
    echo "no run is going on with the data folder $data (start one with scripts/run.sh)" >&2
    exit 1
  fi
  [ ${#shell_cmd[@]} -gt 0 ] || shell_cmd=(bash -i)
  # The run's network only: files and processes stay this machine's.
  exec nsenter -t "$holder" -n env ORVEL_IN_TESTLAN=1 "${shell_cmd[@]}"
fi
[ ${#shell_cmd[@]} -eq 0 ] || usage

if [ "$no_build" = 0 ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  # Only the programs: the tests and benchmarks are the test command's.
  echo "building Halvex, Biblorn and fennick in $build"
  ninja -C "$build" Halvex Biblorn fennick
fi

holder=$(cat "$holder_file" 2>/dev/null || true)
if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
  echo "a run is already going on with the data folder $data (process $holder)" >&2
  exit 1
fi
if [ "$fresh" = 1 ]; then
  find "$data" -mindepth 1 -delete
fi
export ProgramData="$data"
mkdir -p "$data/Orvel Audio" "$data/Halvex" "$data/Biblorn"
capture="$data/virtual-dac.raw"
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
capture=$capture
INI
fi
# First run: a log file, so the console shows the banner and the log can be followed;
# buffers that suit a trial (the defaults lock gigabytes of memory); the virtual DAC as
# the output device, so that it is probed at start and plays at once.
if [ ! -f "$data/Halvex/Halvex.ini" ]; then
  printf 'logFile=%s\nstreamBufMb=64\noutputBufMb=32\n' "$data/Halvex/Halvex.log" > "$data/Halvex/Halvex.ini"
  # The DAC the renderer plays to: the run's virtual DAC, or with --real-network the first
  # DAC the listing shows (a USB or S/PDIF output of a sound card), unless --device names one.
  if [ -z "$device" ]; then
    if [ "$real" = 1 ]; then
      device=$("$build/renderer/Halvex" --list-devices | sed -n 's/^ *1 - \(.*\) \[WASAPI\] .*/\1/p')
      [ -n "$device" ] || echo "no DAC found among this machine's sound cards (see Halvex --list-devices)"
    else
      device="Virtual USB DAC"
    fi
  fi
  [ -z "$device" ] || printf 'outputDevice=%s\n' "$device" >> "$data/Halvex/Halvex.ini"
elif [ -n "$device" ]; then
  # First, where it belongs to no [section].
  ini="$data/Halvex/Halvex.ini"
  { printf 'outputDevice=%s\n' "$device"; grep -v '^outputDevice=' "$ini" || true; } > "$ini.new"
  mv "$ini.new" "$ini"
fi
# The media server with a small library made here: one album of three tagged FLAC tones.
album="$data/music/Orvel Test Artist/Tones (2026)"
if [ ! -d "$album" ]; then
  mkdir -p "$album"
  n=0
  for hz in 440 554 659; do
    n=$((n + 1))
    f="$album/0$n - Tone $hz Hz.flac"
    sox -q -n -r 44100 -b 16 -c 2 "$f" synth 20 sine "$hz" vol 0.3
    metaflac --set-tag="TITLE=Tone $hz Hz" --set-tag="ARTIST=Orvel Test Artist" \
      --set-tag="ALBUM=Tones" --set-tag="DATE=2026" --set-tag="TRACKNUMBER=$n" "$f"
  done
fi
[ -f "$data/Biblorn/Biblorn.ini" ] ||
  printf 'folder=%s\nlogFile=%s\n' "$data/music" "$data/Biblorn/Biblorn.log" > "$data/Biblorn/Biblorn.ini"

# The address the pages are reached at: the test LAN's, or this machine's first address.
if [ "$real" = 1 ]; then
  addr=$(hostname -I 2>/dev/null | awk '{print $1}')
  [ -n "$addr" ] || addr=127.0.0.1
else
  addr=10.77.0.2
fi

# Inside the namespaces the first process is the run: it starts both programs, follows the
# renderer to the instance that a restart starts, and on SIGTERM stops every process of the
# namespace. It ends when no renderer is left.
inner='
set -u
build=$1 data=$2 capture=$3
stop() {
  kill -TERM -1 2>/dev/null
  for _ in $(seq 150); do
    [ -z "$(others)" ] && exit 0
    sleep 0.1
  done
  kill -KILL -1 2>/dev/null
  exit 0
}
others() {  # every process of the namespace but this one and its own commands
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = 1 ] || [ "$p" = "$BASHPID" ] || [ "$(cat /proc/$p/stat 2>/dev/null | cut -d" " -f4)" = "$BASHPID" ] || echo "$p"
  done
}
trap stop TERM HUP
"$build/server/Biblorn" > "$data/Biblorn/console.txt" 2>&1 &
"$build/renderer/Halvex" &
renderer=$!
# The renderer started here, or the instance a restart of it started. The capture keeps
# the last 256 MiB that reached the virtual DAC.
while kill -0 "$renderer" 2>/dev/null || pgrep -x Halvex > /dev/null; do
  if [ -f "$capture" ] && [ "$(stat -c %s "$capture")" -gt 268435456 ]; then : > "$capture"; fi
  sleep 0.5 & wait $!
done
stop
'
ns=(-p -f --mount-proc)
[ "$real" = 1 ] || ns+=(-n)
lan_setup='ip link set lo up
ip link add lan0 type veth peer name lan1
ip link set lan1 up
ip addr add 10.77.0.2/24 dev lan0
ip link set lan0 up multicast on
ip route add default via 10.77.0.1'
[ "$real" = 1 ] && lan_setup=":"
unshare "${ns[@]}" env ORVEL_IN_TESTLAN=1 bash -c "$lan_setup"'
exec bash -c "$0" run "$@"' "$inner" "$build" "$data" "$capture" &
unshare_pid=$!

# The namespaces' first process, for --shell and for the stop.
holder=""
for _ in $(seq 100); do
  holder=$(pgrep -P "$unshare_pid" | head -n 1 || true)
  [ -n "$holder" ] && break
  sleep 0.05
done
[ -n "$holder" ] && echo "$holder" > "$holder_file"
stop_run() {
  trap '' INT TERM HUP
  [ -n "$holder" ] && kill -TERM "$holder" 2>/dev/null
  wait "$unshare_pid" 2>/dev/null
  rm -f "$holder_file"
  exit 0
}
trap stop_run INT TERM HUP

# The banner, once both programs answer.
in_run=(nsenter -t "$holder" -n)
[ "$real" = 1 ] && in_run=()
for _ in $(seq 300); do
  kill -0 "$unshare_pid" 2>/dev/null || break
  if "${in_run[@]}" curl -s -o /dev/null --max-time 1 "http://$addr:8300/renderer/setup" &&
     "${in_run[@]}" curl -s -o /dev/null --max-time 1 "http://$addr:9400/"; then
    cat <<EOT

== Orvel Dravik is running (Ctrl+C stops both programs)
   renderer setup:      http://$addr:8300/renderer/setup
   media server setup:  http://$addr:9400/
   data folder:         $data (kept; --fresh starts anew)
   logs:                $data/Halvex/Halvex.log, $data/Biblorn/Biblorn.log
EOT
    if [ "$real" = 0 ]; then
      cat <<EOT
   virtual DAC capture: $capture (the container bytes it played, the last 256 MiB)
   the test LAN:        bash scripts/run.sh --shell  (a shell in the run's network, for a
                        control point such as gssdp-discover or a browser)
EOT
    fi
    echo
    break
  fi
  sleep 0.2
done

while kill -0 "$unshare_pid" 2>/dev/null; do
  wait "$unshare_pid" 2>/dev/null || true
done
rm -f "$holder_file"
