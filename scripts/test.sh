#!/usr/bin/env bash
# Sets up the machine, builds the suite twice (Release with assertions, and ASan/UBSan)
# and runs every test of both builds. Exit code 0 only when everything passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build() {  # build <dir> <extra cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DORVEL_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" >/dev/null || ninja -C "$dir"
}

build build -DCMAKE_BUILD_TYPE=Release
build build-asan -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The tests run inside a test-LAN namespace when one can be made (root): multicast tests
# then run too, and nothing a test sends can leave this machine. Tests that start whole
# programs make a fresh namespace of their own for each run.
lan=()
if bash scripts/testlan.sh true 2>/dev/null; then lan=(bash "$PWD/scripts/testlan.sh" env -u ORVEL_IN_TESTLAN); fi
echo "== Release tests"
(cd build && "${lan[@]}" ctest -j "$jobs" --output-on-failure --timeout 600)
echo "== ASan/UBSan tests"
(cd build-asan && "${lan[@]}" ctest -j "$jobs" --output-on-failure --timeout 900 -LE 'no_asan|bench|load')
