#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and starts the desktop program Kestrix.
# Arguments are handed to the program, e.g. scripts/run.sh http://127.0.0.1:8080/file.iso
# Without a display (no X11 or Wayland session) it says so and names the headless twin.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KESTRIX_BUILD_DIR:-build}"
scripts/setup.sh "$BUILD_DIR"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat >&2 <<MSG
Kestrix is a desktop program and there is no display here (neither DISPLAY nor
WAYLAND_DISPLAY is set). Start it from a desktop session, or use the headless twin,
which shares the same profile, database and settings:

    $BUILD_DIR/kestrix-cli http://host/file.iso        # download with progress bars
    $BUILD_DIR/kestrix-cli --list                      # the tasks of the database
    $BUILD_DIR/kestrix-cli --help
MSG
  exit 1
fi
exec "$BUILD_DIR/kestrix" "$@"
