#!/usr/bin/env bash
# Makes pictures of the desktop program under a virtual X server, downloading from a local
# nginx: the main window with running downloads (thread view, block map, speed graph), the
# drop zone, every option page and the new-task dialog, in English and Chinese, once with a
# light and once with a dark palette, under a window manager. The pictures are for looking
# at, not for the repository.
# Usage: tests/e2e/screenshots.sh [build dir] [output dir]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(realpath "${1:-build}")
OUT=$(realpath -m "${2:-$BUILD/screenshots}")

if [[ -z "${KESTRIX_E2E_DISPLAY:-}" ]]; then
  cmake --build "$BUILD" --target ui_screenshots >/dev/null
  exec xvfb-run -a -s "-screen 0 1280x800x24" env KESTRIX_E2E_DISPLAY=1 bash "$0" "$BUILD" "$OUT"
fi
source "$HERE/e2e_common.sh"

WORK=$(mktemp -d /tmp/kestrix-shots-XXXXXX)
cleanup() {
  [[ -n "${NGINX_PID:-}" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/slow"
for f in a b c d; do head -c 60000000 /dev/urandom > "$WORK/www/slow/$f.bin"; done
chmod 755 "$WORK"
chmod -R a+rX "$WORK/www"
start_nginx "$WORK" "$WORK/www"
sandbox_profile "$WORK"
mkdir -p "$OUT/light" "$OUT/dark"
# A window manager draws the frames, as on a desktop.
openbox > "$WORK/openbox.log" 2>&1 &
OPENBOX_PID=$!
KESTRIX_SHOT_PALETTE=light "$BUILD/tests/ui_screenshots" "$OUT/light" "http://127.0.0.1:$NGINX_PORT"
rm -rf "${KESTRIX_HOME:?}"/* "${XDG_DOWNLOAD_DIR:?}"/*
KESTRIX_SHOT_PALETTE=dark "$BUILD/tests/ui_screenshots" "$OUT/dark" "http://127.0.0.1:$NGINX_PORT"
kill "$OPENBOX_PID" 2>/dev/null || true
echo "pictures in $OUT/light and $OUT/dark"
