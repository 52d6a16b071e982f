#!/usr/bin/env bash
# Runs the real renderer inside a fresh test LAN with a virtual DAC, opens its status event
# stream in headless Chromium and checks that a SOAP Play shows in the page within 1 s.
# Exit code 77 (skipped) when Chromium, node or playwright-core is missing.
#   scripts/chromium_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
. "$here/scripts/renderer_lan.sh"
browser_check_start "$0" "$build"
data=$(mktemp -d /tmp/halvex-chromium-XXXXXX)
renderer_data "$data" 18310 18311 20
mkdir -p "$data/profile"
(cd "$data/media" && exec /usr/bin/python3 -m http.server 18410 --bind 127.0.0.1 >/dev/null 2>&1) &
media=$!
trap 'kill $media 2>/dev/null; kill -INT $renderer_pid 2>/dev/null; wait $renderer_pid 2>/dev/null; rm -rf "$data"' EXIT
renderer_start "$build" "$data"
HOME="$data" CHROMIUM="$chromium" node "$here/tests/js/setup_events_check.mjs" \
  http://127.0.0.1:18310 http://127.0.0.1:18410/tone.flac "$data/profile" ||
  { tail -20 "$data/Halvex/Halvex.log"; exit 1; }
