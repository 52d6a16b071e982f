#!/usr/bin/env bash
# Runs a command inside a fresh network namespace with a test LAN: lo up, a veth pair
# lan0/lan1, 10.77.0.2/24 on lan0 with multicast on and a default route via 10.77.0.1.
# No packet can leave this machine from inside it. Needs root (or user namespaces).
#   scripts/testlan.sh <command> [args...]
set -euo pipefail
if [ "${ORVEL_IN_TESTLAN:-}" = 1 ]; then exec "$@"; fi
unshare_args=(-n)
[ "$(id -u)" -ne 0 ] && unshare_args=(-r -n)
exec unshare "${unshare_args[@]}" env ORVEL_IN_TESTLAN=1 bash -c '
  set -e
  ip link set lo up
  ip link add lan0 type veth peer name lan1
  ip link set lan1 up
  ip addr add 10.77.0.2/24 dev lan0
  ip link set lan0 up multicast on
  ip route add default via 10.77.0.1
  exec "$@"' testlan "$@"
