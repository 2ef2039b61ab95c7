#!/usr/bin/env bash
# The desktop program from start to end under a virtual X server, with an empty profile,
# started as a user starts it (the address first): a first start with "-ne" adds its address
# without a dialog; a second start hands it an address of a local nginx and ends with 0 (with
# "-ne" the task is added without a dialog), the download completes with the right bytes and is filed
# in the database, and closing while another download runs asks first.
# Usage: gui_e2e.sh <kestrix> <kestrix-cli>
set -euo pipefail
KESTRIX=$(realpath "$1")
CLI=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${KESTRIX_E2E_DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" env KESTRIX_E2E_DISPLAY=1 bash "$0" "$@"
fi
source "$HERE/e2e_common.sh"

WORK=$(mktemp -d /tmp/kestrix-gui-e2e-XXXXXX)
KPID=""
cleanup() {
  [[ -n "$KPID" ]] && kill "$KPID" 2>/dev/null || true
  [[ -n "${NGINX_PID:-}" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  # What the screen showed, for whoever looks into the failure.
  import -window root "${TMPDIR:-/tmp}/kestrix-gui-e2e-failure.png" 2>/dev/null &&
    echo "screen: ${TMPDIR:-/tmp}/kestrix-gui-e2e-failure.png" >&2
  echo "--- program output" >&2
  cat "$WORK/kestrix.log" >&2 || true
  exit 1
}

mkdir -p "$WORK/www/slow"
head -c 3000000 /dev/urandom > "$WORK/www/file.bin"
head -c 200000 /dev/urandom > "$WORK/www/first.bin"
head -c 30000000 /dev/urandom > "$WORK/www/slow/big.bin"
# nginx's workers run as another user: they must be able to read the files.
chmod 755 "$WORK"
chmod -R a+rX "$WORK/www"
start_nginx "$WORK" "$WORK/www"
sandbox_profile "$WORK"

"$KESTRIX" "http://127.0.0.1:$NGINX_PORT/first.bin" -ne > "$WORK/kestrix.log" 2>&1 &
KPID=$!
wait_for 20 has_socket "$XDG_RUNTIME_DIR" || fail "no instance socket"
wait_for 60 test -f "$XDG_DOWNLOAD_DIR/first.bin" || fail "the first start's address was not taken"
cmp -s "$WORK/www/first.bin" "$XDG_DOWNLOAD_DIR/first.bin" || fail "first.bin differs"

# A second start hands the address over (with browser catching off: it is the user's own
# command line) and ends with exit code 0; with -ne the task is added without a dialog.
set +e
"$KESTRIX" "http://127.0.0.1:$NGINX_PORT/file.bin" -ne >> "$WORK/kestrix.log" 2>&1
code=$?
set -e
[[ $code -eq 0 ]] || fail "second start ended with $code, not 0"
wait_for 60 test -f "$XDG_DOWNLOAD_DIR/file.bin" || fail "file.bin did not complete"
[[ ! -e "$XDG_DOWNLOAD_DIR/file.bin.ks!" ]] || fail "the data file kept its .ks! name"
want=$(sha256sum < "$WORK/www/file.bin")
got=$(sha256sum < "$XDG_DOWNLOAD_DIR/file.bin")
[[ "$want" == "$got" ]] || fail "file.bin differs from the served file"

# A slow download runs while the program is closed: the question comes and is answered Yes.
"$KESTRIX" "http://127.0.0.1:$NGINX_PORT/slow/big.bin" >> "$WORK/kestrix.log" 2>&1 || true
wait_for 20 has_window "New Task" || fail "no dialog for the second address"
press "New Task" Return
wait_for 20 test -f "$XDG_DOWNLOAD_DIR/big.bin.ks!" || fail "big.bin did not start"
sleep 1
press "Kestrix" ctrl+q || fail "no main window"
# The question is a box titled "Kestrix" over the main window; Alt+Y answers Yes.
sleep 1
xdotool key --clearmodifiers alt+y
wait_for 20 bash -c "! kill -0 $KPID 2>/dev/null || grep -q '^State:.*Z' /proc/$KPID/status" || fail "the program did not end after Yes"
wait "$KPID" || fail "the program ended with an error"
KPID=""

# The database: the first task finished (state 2) in "Downloaded", the second unfinished.
list=$("$CLI" --list)
echo "$list"
echo "$list" | grep -E 'file\.bin' | grep -qiE 'complete' || fail "file.bin is not complete in the database"
echo "$list" | grep -E 'big\.bin' | grep -qviE 'complete' || fail "big.bin is not listed as unfinished"
echo "PASS"
