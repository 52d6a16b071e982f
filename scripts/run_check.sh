#!/usr/bin/env bash
# The README's run command itself, on an existing build and a data folder of its own:
# a settings save that restarts the renderer leaves both programs running and answering
# with the script still in the foreground; SIGINT, and in a second run SIGTERM, to the
# script end both programs and leave no process, namespace or temporary folder; the
# second run keeps the first run's settings.
#   scripts/run_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
data=$(mktemp -d /tmp/orvel-runcheck-XXXXXX)
log="$data.log"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then kill -TERM "$run_pid" 2>/dev/null; wait "$run_pid" 2>/dev/null || true; fi
  rm -rf "$data" "$log"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- run output"; cat "$log" 2>/dev/null
  echo "--- Halvex.log"; tail -30 "$data/Halvex/Halvex.log" 2>/dev/null
  exit 1
}
in_run() { bash "$here/scripts/run.sh" --data "$data" --shell -- "$@"; }
# Processes of this machine whose environment names the run's data folder.
run_processes() {
  local p
  for p in /proc/[0-9]*; do
    tr "\\0" "\\n" 2>/dev/null < "$p/environ" | grep -qx "ProgramData=$data" && echo "${p#/proc/}"
  done
  return 0
}
wait_for() {  # wait_for <seconds> <what> <command...>
  local t=$1 what=$2; shift 2
  for _ in $(seq $((t * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  fail "no $what after ${t}s"
}
# Folders the old run command made for each run (other tests' folders come and go meanwhile).
temp_folders() { local f=(/tmp/orvel-run.*); [ -e "${f[0]}" ] && echo "${#f[@]}" || echo 0; }
renderer_name() { in_run curl -s --max-time 2 http://10.77.0.2:8300/renderer/api/settings | grep -o '"defaultName":"[^"]*"'; }
both_answer() {
  in_run curl -sf -o /dev/null --max-time 2 http://10.77.0.2:8300/renderer/setup &&
    in_run curl -sf -o /dev/null --max-time 2 http://10.77.0.2:9400/
}
start_run() {
  # As from a terminal: SIGINT and SIGTERM reach the script as they would there.
  env --default-signal=INT,TERM bash "$here/scripts/run.sh" --no-build --build-dir "$build" \
    --data "$data" > "$log" 2>&1 &
  run_pid=$!
  wait_for 60 banner grep -q "Orvel Dravik is running" "$log"
  both_answer || fail "the programs do not answer after the banner"
}
stop_run() {  # stop_run <signal>
  kill "-$1" "$run_pid"
  for _ in $(seq 150); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$run_pid" 2>/dev/null && fail "the script still runs 30 s after SIG$1"
  wait "$run_pid" 2>/dev/null || true
  run_pid=""
  [ -z "$(run_processes)" ] || fail "processes left after SIG$1: $(run_processes)"
  [ ! -e "$data/run.pid" ] || fail "run.pid left after SIG$1"
}

before=$(temp_folders)
start_run
old=$(pgrep -f "^$build/renderer/Halvex\$" || true)
reply=$(in_run curl -s --max-time 10 -H 'X-Setup: 1' -d 'friendlyName=Run Check Den' \
  http://10.77.0.2:8300/renderer/api/settings)
echo "$reply" | grep -q restartUrl || fail "the name change did not restart the renderer: $reply"
[ -n "$old" ] || fail "no renderer process found"
renamed() { ! kill -0 "$old" 2>/dev/null && renderer_name | grep -q 'Run Check Den'; }
wait_for 60 "restarted renderer answering" renamed
kill -0 "$run_pid" 2>/dev/null || fail "the script ended with the renderer's restart"
both_answer || fail "not both programs answer after the restart"
stop_run INT

start_run
renderer_name | grep -q 'Run Check Den' || fail "the second run lost the first run's name: $(renderer_name)"
stop_run TERM
[ "$(temp_folders)" = "$before" ] || fail "the runs left temporary folders"
echo "run command: restart followed, SIGINT and SIGTERM stop both, settings kept"
