#!/usr/bin/env bash
# VLC (a third-party player) against the real media server inside a fresh test LAN: it
# plays the first seconds of a served 60 s FLAC (96 kHz 24-bit noise: about 12 MB, more
# than the sockets hold), then opens it 50 s in, which it can only do by asking for a byte
# range (its read-ahead is kept below the file's size); the server's log must show the
# request from the start and the ranged one, and VLC must end without an error. Skips (77)
# when VLC is not installed.
#   scripts/vlc_check.sh <build dir>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
command -v cvlc >/dev/null || { echo "vlc_check: VLC is not installed (vlc-bin): skipped"; exit 77; }
if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
  exec "$here/scripts/testlan.sh" "$0" "$build"
fi
data=$(mktemp -d /tmp/biblorn-vlc-XXXXXX)
chmod 755 "$data"
mkdir -p "$data/Biblorn" "$data/music/Album" "$data/vlc-home"
chmod 777 "$data/vlc-home"
sox -n -r 96000 -c 2 -b 24 "$data/music/Album/01 Tone.flac" synth 60 whitenoise vol 0.3
chmod -R a+rX "$data/music"
log="$data/Biblorn/Biblorn.log"
printf 'folder=%s\nlogFile=%s\nlogLevel=2\npinCores=0\n' "$data/music" "$log" > "$data/Biblorn/Biblorn.ini"
ProgramData="$data" "$build/server/Biblorn" >/dev/null &
server=$!
trap 'kill -INT $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$data"' EXIT
for _ in $(seq 150); do
  grep -q "scan finished: 1 tracks" "$log" 2>/dev/null && grep -q "HTTP server listening" "$log" && break
  sleep 0.2
done
browse() {
  curl -sf --retry 10 --retry-connrefused --retry-delay 1 \
    -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' \
    -H 'Content-Type: text/xml; charset="utf-8"' --data-binary "<?xml version=\"1.0\"?><s:Envelope \
xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse \
xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>$1</ObjectID><BrowseFlag>\
BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0\
</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>" \
    http://10.77.0.2:9400/ctl/ContentDirectory
}
album=$(browse A | grep -o 'container id=&quot;A:[0-9a-f]*' | head -1 | sed 's/.*&quot;//')
url=$(browse "$album" | grep -o 'http://10.77.0.2:9400/media/[0-9a-f]*\.flac' | head -1)
[ -n "$url" ] || { echo "vlc_check: no track address in the album"; cat "$log"; exit 1; }
vlc() {
  HOME="$data/vlc-home" timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
    cvlc -q --play-and-exit --aout dummy --vout dummy --no-video --prefetch-buffer-size=256 "$@"
}
vlc --run-time=3 "$url"
vlc --start-time=50 --run-time=3 "$url"
sleep 1  # the completion line is written when the server lets the file go
fail=0
grep -Eq "GET 01 Tone.flac (bytes=0- )?from .*: sent [0-9,]+ of" "$log" || { echo "vlc_check: no request from the start"; fail=1; }
grep -Eq "GET 01 Tone.flac bytes=[1-9][0-9]*-" "$log" || { echo "vlc_check: no ranged request after the start"; fail=1; }
grep "\[http\] GET 01 Tone.flac" "$log"
[ $fail = 0 ] || { cat "$log"; exit 1; }
echo "vlc_check: VLC played the served FLAC and seeked in it"
