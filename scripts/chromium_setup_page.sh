#!/usr/bin/env bash
# Runs the real renderer inside a fresh test LAN with a virtual DAC and drives its setup
# page in headless Chromium (tests/js/setup_page_check.mjs): loading, Save, field errors,
# the status card, the EQ card's filter-file import and export. Screenshots go to
# <build dir>/chromium-setup-page/. Exit code 77 (skipped) when Chromium, node or
# playwright-core is missing.
#   scripts/chromium_setup_page.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
. "$here/scripts/renderer_lan.sh"
browser_check_start "$0" "$build"
data=$(mktemp -d /tmp/halvex-setup-page-XXXXXX)
shots="$build/chromium-setup-page"
rm -rf "$shots"
mkdir -p "$shots"
renderer_data "$data" 18320 18321 60
mkdir -p "$data/profile" "$data/filters/REW exports"
# A REW export: three overlapping +6 dB peaks (too much boost together) and an empty slot.
printf 'Filter Settings file\r\n\r\nRoom EQ V5.20\r\n\r\nFilter  1: ON  PK       Fc   900 Hz  Gain   6.0 dB  Q  1.00\r\nFilter  2: ON  PK       Fc  1000 Hz  Gain   6.0 dB  Q  1.00\r\nFilter  3: ON  None\r\nFilter  4: ON  LS       Fc   105 Hz  Gain   3.0 dB  Q  0.71\r\n' \
  > "$data/filters/REW exports/rew.txt"
printf '/dev/sdz2 / ext4 rw 0 0\n/dev/sdz1 %s ext4 rw 0 0\n' "$data/filters" > "$data/mounts"
export ORVEL_MOUNTS_FILE="$data/mounts"
(cd "$data/media" && exec /usr/bin/python3 -m http.server 18420 --bind 127.0.0.1 >/dev/null 2>&1) &
media=$!
# The page's last save relaunches the renderer: the new instance (started with
# --wait-pid and the first one's id) is ended too.
cleanup() {
  set +e
  kill $media 2>/dev/null
  kill -INT $renderer_pid 2>/dev/null
  wait $renderer_pid 2>/dev/null
  local p pid
  for p in /proc/[0-9]*; do
    if tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -q -- "--wait-pid $renderer_pid "; then
      pid=${p#/proc/}
      kill -INT "$pid" 2>/dev/null
      for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
    fi
  done
  rm -rf "$data"
}
trap cleanup EXIT
renderer_start "$build" "$data"
HOME="$data" CHROMIUM="$chromium" node "$here/tests/js/setup_page_check.mjs" \
  http://127.0.0.1:18320 http://127.0.0.1:18420/tone.flac "$data/profile" "$data/filters" "$shots" ||
  { tail -30 "$data/Halvex/Halvex.log"; exit 1; }
