# Sourced by the whole-media-server checks that run inside a test LAN: a data folder with
# a Biblorn.ini over one music folder, and the media server started on it.

server_pid=""

# server_start <build dir> <data folder> <tracks expected> [ini lines...]: writes
# <data>/Biblorn/Biblorn.ini (library folder <data>/music, log in <data>/Biblorn), starts
# Biblorn in the background (its pid in server_pid) and waits until its first scan has
# found the tracks and its HTTP server listens.
server_start() {
  local build=$1 data=$2 tracks=$3
  shift 3
  mkdir -p "$data/Biblorn"
  { printf 'folder=%s\nlogFile=%s\npinCores=0\n' "$data/music" "$data/Biblorn/Biblorn.log"
    for line in "$@"; do printf '%s\n' "$line"; done; } > "$data/Biblorn/Biblorn.ini"
  ProgramData="$data" "$build/server/Biblorn" >/dev/null &
  server_pid=$!
  for _ in $(seq 150); do
    grep -q "scan finished: $tracks tracks" "$data/Biblorn/Biblorn.log" 2>/dev/null &&
      grep -q "HTTP server listening" "$data/Biblorn/Biblorn.log" && break
    sleep 0.2
  done
}
