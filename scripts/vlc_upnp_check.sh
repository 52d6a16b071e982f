#!/usr/bin/env bash
# VLC's UPnP discovery (its services-discovery module and command-line interface) against
# the real media server inside a fresh test LAN: VLC must list the server under
# "Universal Plug'n'Play" and, once the server's node is opened, its Albums container.
# Skips (77) when VLC is not installed.
#   scripts/vlc_upnp_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
command -v vlc >/dev/null || { echo "vlc_upnp_check: VLC is not installed (vlc-bin): skipped"; exit 77; }
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
data=$(mktemp -d /tmp/biblorn-vlcupnp-XXXXXX)
chmod 755 "$data"
mkdir -p "$data/Biblorn" "$data/music/Album" "$data/vlc-home"
chmod 777 "$data/vlc-home"
sox -n -r 44100 -c 2 -b 16 "$data/music/Album/01 Tone.flac" synth 2 sine 440 vol 0.2
log="$data/Biblorn/Biblorn.log"
printf 'folder=%s\nlogFile=%s\nfriendlyName=Suite Library\npinCores=0\n' "$data/music" "$log" \
  > "$data/Biblorn/Biblorn.ini"
ProgramData="$data" "$build/server/Biblorn" >/dev/null &
server=$!
trap 'kill -INT $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 150); do
  grep -q "scan finished: 1 tracks" "$log" 2>/dev/null && grep -q "HTTP server listening" "$log" && break
  sleep 0.2
done
# libupnp binds to the link's IPv6 address too, which is tentative for a moment in a new LAN.
for _ in $(seq 50); do
  [ -z "$(ip -6 addr show dev lan0 tentative 2>/dev/null)" ] && break
  sleep 0.1
done
# The playlist, once the server has been found and once its node (item 4) has been opened.
commands() {
  for _ in $(seq 40); do
    sleep 0.5
    echo playlist
    grep -q "Suite Library" "$data/out.txt" 2>/dev/null && break
  done
  echo "goto 4"
  sleep 3
  echo playlist
  sleep 1
  echo quit
}
: > "$data/out.txt"
commands | HOME="$data/vlc-home" timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
  vlc -I rc --services-discovery=upnp --no-video --aout dummy >> "$data/out.txt" 2>&1 || true
listing=$(grep -E "^\|" "$data/out.txt" | tail -20)
echo "$listing"
fail=0
grep -q "^| 3 - Universal Plug'n'Play" <<<"$listing" || { echo "vlc_upnp_check: no UPnP node"; fail=1; }
grep -Eq "^\|   4 - Suite Library" <<<"$listing" || { echo "vlc_upnp_check: the server is not listed"; fail=1; }
grep -Eq "^\|     [0-9]+ - Albums\b" <<<"$listing" || { echo "vlc_upnp_check: no Albums container"; fail=1; }
[ $fail = 0 ] || { cat "$data/out.txt"; exit 1; }
echo "vlc_upnp_check: VLC lists the server and its Albums container"
