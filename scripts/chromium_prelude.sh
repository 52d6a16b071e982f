# Sourced by the browser checks (with here set to the source folder). The prelude sets
# chromium, ends the calling script with exit code 77 (skipped) when Chromium, node,
# playwright-core or one of the extra programs it names is missing, and otherwise runs the
# calling script again inside a test LAN of its own (a no-op once inside).
#   chromium_check_prelude [program...] -- "$@"
chromium_check_prelude() {
  local needs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do needs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  chromium=${CHROMIUM:-/usr/bin/chromium}
  local missing=0 p
  { [ -x "$chromium" ] && [ -d "$here/tests/js/node_modules/playwright-core" ]; } || missing=1
  for p in node "${needs[@]}"; do command -v "$p" >/dev/null || missing=1; done
  if [ "$missing" = 1 ]; then
    echo "skipped: needs $chromium, node${needs[*]:+, ${needs[*]}} and tests/js/node_modules/playwright-core (scripts/setup.sh)"
    exit 77
  fi
  if [ "${ORVEL_IN_TESTLAN:-}" != 1 ]; then
    exec "$here/scripts/testlan.sh" "$0" "$@"
  fi
}

# Starts the media server built in $build on the data folder $data (its Biblorn.ini already
# written) and waits until its HTTP server listens. When the calling script ends, the server
# is stopped (also the instance it may have restarted itself into from the page) and the
# folder removed.
start_biblorn() {
  ProgramData="$data" "$build/server/Biblorn" >/dev/null &
  server=$!
  trap end_biblorn EXIT
  for _ in $(seq 150); do
    grep -q "HTTP server listening" "$data/Biblorn/Biblorn.log" 2>/dev/null && break
    sleep 0.2
  done
}

end_biblorn() {
  kill -INT $server 2>/dev/null || true
  wait $server 2>/dev/null || true
  # The instance id of whoever answers now begins with its process id.
  local new
  new=$(curl -s --max-time 2 http://10.77.0.2:9400/api/status | sed -n 's/^{"instance":"\([0-9]*\)-.*/\1/p') || true
  [ -z "$new" ] && [ -s "$data/new.pid" ] && new=$(cat "$data/new.pid")
  if [ -n "$new" ]; then
    kill -INT "$new" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$new" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$data"
}
