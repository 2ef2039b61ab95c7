#!/usr/bin/env bash
# Installs the Debian packages Kestrix needs (only those missing), then configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${1:-build}"
shift || true

# Build tools and libraries.
PACKAGES=(build-essential cmake ninja-build pkg-config git ccache
          libgtest-dev libgmock-dev nettle-dev libssl-dev ca-certificates)
# The desktop program (Qt 6 Widgets, its platform plugins) and what its tests drive it with:
# a virtual X server, and xdotool to press keys in it.
PACKAGES+=(qt6-base-dev libgl-dev qt6-qpa-plugins xvfb xauth xdotool)
# Real peers the test suite talks to on 127.0.0.1.
PACKAGES+=(nginx-light squid tinyproxy microsocks dante-server pure-ftpd
           python3 curl openssl procps iproute2)
# Media peers that make and check recorded streams, a browser for the extension's end-to-end
# test (driven by playwright-core from npm, which comes with nodejs), a private D-Bus session for notifications, a
# window manager for screenshots, and a CPU hog for the load runs.
PACKAGES+=(ffmpeg chromium nodejs dbus dbus-x11 openbox stress-ng)
# A dark palette for the real desktop program when it is looked at under the window manager
# (QT_QPA_PLATFORMTHEME=qt6ct with its "darker" colour scheme).
PACKAGES+=(qt6ct)
# clang with libFuzzer for the parsers' fuzz targets (KESTRIX_FUZZ=ON).
PACKAGES+=(clang libclang-rt-dev)
# bench/power_cut.sh: an ext4 file system on a loop device, repaired after each cut.
PACKAGES+=(e2fsprogs util-linux mount)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  # Package post-install scripts must not start system-wide daemons (nginx, squid, ...):
  # the tests start their own copies on free ports.
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO env RUNLEVEL=1 apt-get install -y --no-install-recommends "${missing[@]}"
  # Stop any service a package started anyway, so it cannot hold a port or a pid file.
  for svc in nginx squid tinyproxy danted pure-ftpd; do
    $SUDO service "$svc" stop >/dev/null 2>&1 || true
  done
fi

# playwright-core, which drives chromium in the browser extension's test (no browser of its own).
(cd tests/e2e/browser && npm ci --no-audit --no-fund >/dev/null)

# Compiles go through ccache, with paths taken relative to this clone, so that a fresh clone
# (as CI makes one each time) hits the entries of the last one.
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >/dev/null
cmake --build "$BUILD_DIR"
