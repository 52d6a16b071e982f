#!/bin/sh
# Runs the benchmarks of a build folder (builds nothing) and prints their figures.
#   bench/run.sh <build folder> [--quick]
# --quick: short inputs (a few seconds of audio), as the ctest smoke runs use.
set -u
build=${1:?usage: bench/run.sh <build folder> [--quick]}
quick=${2:-}
bin="$build/bench"
[ -d "$bin" ] || { echo "no $bin: build the bench targets first" >&2; exit 2; }
if [ "$quick" = "--quick" ]; then secs=3; rep=1; else secs=60; rep=3; fi
status=0
run() {
  name=$1; shift
  if [ -x "$bin/$name" ]; then
    echo "== $name $*"
    "$bin/$name" "$@" || { echo "   $name exited with status $?"; status=1; }
  fi
}
run resample_bench --seconds "$secs"
run decode_bench --seconds "$secs" --repeat "$rep" --speed 10
run output_bench --seconds "$secs" --speed 10
# any other program here (load generators and the like) runs with its own defaults
for p in "$bin"/*; do
  n=$(basename "$p")
  case "$n" in resample_bench|decode_bench|output_bench) continue ;; esac
  [ -f "$p" ] && [ -x "$p" ] && run "$n"
done
echo "== summary: $( [ $status -eq 0 ] && echo all benchmarks ran || echo some benchmarks failed )"
exit $status
