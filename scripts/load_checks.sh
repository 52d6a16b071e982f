#!/usr/bin/env bash
# The full-length load checks: 30 s of HTTP load, held and trickling connections, then
# the GENA run.
#   scripts/load_checks.sh <build dir>
set -euo pipefail
build=${1:-build}
"$build/bench/http_load" --seconds 30 --clients 200
"$build/bench/http_load" --seconds 12 --clients 0 --held 500 --slowloris 500
ORVEL_TEST_WAIT_SCALE=0.2 "$build/bench/gena_load" --subscribers 100 --silent 20 --changes 1000
