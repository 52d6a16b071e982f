#!/usr/bin/env bash
# DNS rebinding against both programs in headless Chromium: the real renderer and media
# server run in a fresh test LAN, and a page of rebind.example (mapped to their address)
# calls their setup routes; every call must be refused (tests/js/rebind_check.mjs).
# Exit code 77 (skipped) when Chromium, node, playwright-core or sox is missing.
#   scripts/chromium_rebind_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
source "$here/scripts/chromium_prelude.sh"
chromium_check_prelude sox -- "$@"
. "$here/scripts/renderer_lan.sh"
data=$(mktemp -d /tmp/orvel-rebind-XXXXXX)
renderer_data "$data" 18320 18321 1
mkdir -p "$data/Biblorn" "$data/profile" "$data/Music"
printf 'logFile=%s\nlogLevel=1\npinCores=0\nfolder=%s\n' "$data/Biblorn/Biblorn.log" "$data/Music" \
  > "$data/Biblorn/Biblorn.ini"
renderer_start "$build" "$data"
start_biblorn
trap 'kill -INT $renderer_pid 2>/dev/null; wait $renderer_pid 2>/dev/null; end_biblorn' EXIT
HOME="$data" CHROMIUM="$chromium" node "$here/tests/js/rebind_check.mjs" "$data" 18320 9400 ||
  { tail -n 20 "$data/Halvex/Halvex.log" "$data/Biblorn/Biblorn.log"; exit 1; }
