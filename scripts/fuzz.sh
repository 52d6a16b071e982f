#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, ASan/UBSan, in build-fuzz) and runs each for the
# given seconds on a fresh corpus that starts from its seeds. Fails when any program
# finds a crash, a hang or a broken invariant; the input is kept in build-fuzz/findings.
#   scripts/fuzz.sh <seconds per program, 0 = no bound> [libFuzzer flags, e.g. -runs=1000000]
# FUZZ_JOBS programs run at a time (default 4); FUZZ_ONLY=<regex> picks programs by name.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh <seconds per program> [libFuzzer flags]}
shift
jobs=${FUZZ_JOBS:-4}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_FUZZ=ON -DORVEL_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build-fuzz fuzz_targets >/dev/null || ninja -C build-fuzz fuzz_targets

# The parsers that read files get them on a RAM disk when there is one (ten times faster).
scratch=$(mktemp -d "$([ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/orvel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
findings=$PWD/build-fuzz/findings
mkdir -p "$findings"

run_one() {  # run_one <program> [libFuzzer flags]
  local program=$1 name corpus
  shift
  name=$(basename "$program")
  corpus="$scratch/$name"
  mkdir -p "$corpus/tmp" "$corpus/seeds"
  if TMPDIR="$corpus/tmp" ORVEL_FUZZ_SEEDS="$corpus/seeds" \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
     "$program" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
       -artifact_prefix="$findings/$name-" "$@" "$corpus/seeds" >"$corpus/log" 2>&1; then
    echo "$name: $(grep -o 'number_of_executed_units: [0-9]*' "$corpus/log" | grep -o '[0-9]*$') runs, nothing found"
  else
    echo "$name: FAILED"
    # the report from its first line on, without the progress lines before it
    sed -n '/ERROR\|runtime error\|deadly signal\|timeout after/,$p' "$corpus/log" | head -n 80
    return 1
  fi
}

programs=()
for p in build-fuzz/fuzz/*_fuzz; do
  [[ -z "${FUZZ_ONLY:-}" || "$(basename "$p")" =~ $FUZZ_ONLY ]] && programs+=("$p")
done
echo "== fuzzing ${#programs[@]} programs, ${seconds}s each${*:+, $*}, $jobs at a time"
failed=0
pids=()
for p in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || failed=1; done
  run_one "$p" "$@" &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || failed=1; done
exit $failed
