#!/usr/bin/env bash
# Installs every build and test dependency of the suite from Debian's packages.
# Idempotent: prints nothing and touches nothing when all packages are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libflac-dev libogg-dev libvorbis-dev libcpp-httplib-dev
  libmpg123-dev libsoxr-dev libfaad-dev libcurl4-openssl-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libstb-dev ca-certificates libasound2-dev
  iproute2 util-linux curl libxml2-utils
  sox flac lame ffmpeg imagemagick gupnp-tools gir1.2-gupnp-1.6 gir1.2-gupnp-av-1.0 python3-gi minidlna vlc-bin vlc-plugin-base
  clang libclang-rt-dev
  chromium nodejs
)

# npm comes with some builds of nodejs; Debian's own package only where it did not.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # Packages install their services stopped: minidlna (a benchmark peer) must never serve
  # this machine's real LAN. policy-rc.d tells the maintainer scripts not to start them.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ "$own_policy" = 1 ] && "${sudo_cmd[@]}" rm -f "$policy"
  [ "$status" = 0 ] || exit "$status"
fi
# ... and stays off where systemd runs: the package enables it for the next boot.
if [ -d /run/systemd/system ] && systemctl is-enabled --quiet minidlna 2>/dev/null; then
  echo "setup: stopping and disabling minidlna.service (used by the benchmarks only)"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" systemctl disable --now minidlna >/dev/null 2>&1 || true
fi

# The browser checks drive Chromium through playwright-core (no browser download of its
# own), installed from the lock file into the project's tests/js.
js="$(dirname "$0")/../tests/js"
if [ ! -d "$js/node_modules/playwright-core" ]; then
  echo "setup: installing the browser-check packages (tests/js)"
  npm ci --prefix "$js" --no-audit --no-fund --loglevel=error >/dev/null
fi
