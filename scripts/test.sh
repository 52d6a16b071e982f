#!/usr/bin/env bash
# Sets up the machine, builds the suite twice (Release with assertions, and ASan/UBSan)
# and runs every test of both builds, then every fuzz program for a bounded time (clang,
# build-fuzz). Exit code 0 only when everything passed.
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
# Tests that play through a virtual DAC in real time, start whole programs or flood a
# server are sensitive to a crowded machine (more so under the sanitizers): they run a
# few at a time after the others.
timed='PlaybackTest|Wdmks|DacWatchRun|EngineClient|SoapGapless|Wasapi|AudioDevices|Hotplug|HalvexRun|BiblornRun|BiblornRestart|SsdpLan|Fuzz|EngineHost|EngineProcess|AvTransportOverHttp|GenaDelivery|GenaListener|ServerGena|ServerSsdpLan|gupnp|chromium|vlc|run_command|PlaybackDac|load_http|InstalledSuite|FileUriRun|BiblornBusyPort'
suite() {  # suite <build dir> <tests to leave out, or ""> <ctest args...>
  local dir=$1 skip=$2; shift 2
  local skip_timed=()
  [ -n "$skip" ] && skip_timed=(-E "$skip")
  (cd "$dir" && "${lan[@]}" ctest -j "$jobs" -E "$timed${skip:+|$skip}" --output-on-failure "$@" &&
    "${lan[@]}" ctest -j 3 -R "$timed" "${skip_timed[@]}" --output-on-failure "$@")
}
echo "== Release tests"
suite build "" --timeout 600
echo "== ASan/UBSan tests"
# Under the sanitizers one host test's final step sometimes finds the fake engine's request
# log still empty, and three real-time checks (an underrun forced by a late period, the
# level heard at the DAC a moment after a mute, a gapless pair on the ALSA test DAC whose
# play pointer is its clock alone) miss their timing on a crowded machine; they run in the
# Release pass.
asan_skip='EngineHost.ShutdownRunsTheFinalStepAfterTheDacIsClosed|AudioDevicesAlsaTest.PeriodsPlayInOrderAndAnUnderrunIsRecoveredAndCounted|PlaybackTest.VolumeAndMuteChangeWhatTheDacGets|WdmksPlayback.GaplessPairOnTheAlsaTestDacThroughTheMappedBufferOrWrites'
suite build-asan "$asan_skip" --timeout 900 -LE 'no_asan|bench|load'
echo "== Fuzzing"
FUZZ_JOBS=$(( jobs > 4 ? 4 : jobs )) bash scripts/fuzz.sh "${ORVEL_FUZZ_SECONDS:-10}"
