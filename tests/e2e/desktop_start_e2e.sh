#!/usr/bin/env bash
# The desktop program's starts as a user meets them, under a virtual X server with a window
# manager and fresh profiles: --help and --version without any display; the window shows on a
# first start and without a system tray although "Start minimized" is set; its place survives
# restarts; an unpicked language follows the locale; the downloads that ran at the close are
# stopped at the next start unless "Resume At Start" is on.
# Usage: desktop_start_e2e.sh <kestrix> <kestrix-cli>
set -euo pipefail
KESTRIX=$(realpath "$1")
CLI=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  [[ -f "${WORK:-/nonexistent}/kestrix.log" ]] && { echo "--- program output" >&2; cat "$WORK/kestrix.log" >&2; }
  exit 1
}

if [[ -z "${KESTRIX_E2E_DISPLAY:-}" ]]; then
  # Before any X server: these two answer in a plain terminal.
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$KESTRIX" --version) || fail "--version failed"
  [[ "$out" == "kestrix 1.250 (build 118)" ]] || fail "--version said: $out"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$KESTRIX" --help) || fail "--help failed"
  grep -q '^kestrix \[url\]' <<< "$out" || fail "--help does not name the program: $out"
  grep -qi 'kestrix\.exe' <<< "$out" && fail "--help names a .exe: $out"
  # The descriptions start in one column.
  cols=$(grep -E '^(url:|-c:\[comment\]|-r:\[referrer\]|--version)' <<< "$out" |
         sed -E 's/^([^ ]+ +).*/\1/' | awk '{ print length($0) }' | sort -u | wc -l)
  [[ "$cols" == 1 ]] || fail "--help columns do not line up: $out"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" env KESTRIX_E2E_DISPLAY=1 bash "$0" "$@"
fi
source "$HERE/e2e_common.sh"

WORK=$(mktemp -d /tmp/kestrix-start-e2e-XXXXXX)
KPID=""
cleanup() {
  [[ -n "$KPID" ]] && kill "$KPID" 2>/dev/null || true
  [[ -n "${NGINX_PID:-}" ]] && kill "$NGINX_PID" 2>/dev/null || true
  [[ -n "${WM_PID:-}" ]] && kill "$WM_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/www/slow"
head -c 3000000 /dev/urandom > "$WORK/www/slow/big.bin"
chmod 755 "$WORK"
chmod -R a+rX "$WORK/www"
start_nginx "$WORK" "$WORK/www"
openbox > "$WORK/openbox.log" 2>&1 &
WM_PID=$!

# new_profile <name>: a fresh profile of its own.
new_profile() {
  sandbox_profile "$WORK/$1"
  printf '[Software\\Kestrix]\nMonitor IE=dword:0x00000001\n' > "$KESTRIX_HOME/registry.txt"
}
# start [args...]: the program in the background; waits for its main window.
start() {
  env ${START_LOCALE:+LC_ALL=$START_LOCALE} "$KESTRIX" "$@" >> "$WORK/kestrix.log" 2>&1 &
  KPID=$!
  wait_for 30 has_window "Kestrix" || fail "no main window after: kestrix $*"
}
# stop_program: SIGTERM, as a session's end sends it; waits for the exit.
stop_program() {
  kill -TERM "$KPID"
  wait "$KPID" || fail "the program ended with an error"
  KPID=""
}
registry_value() {
  sed -n "s/^$1=dword:0x//p" "$KESTRIX_HOME/registry.txt" | head -n 1
}

# -- "Start minimized" is off by default: a first start and a later one show the window. A
# value the user stored stays, and on this desktop, which has no system tray, the window still
# shows.
new_profile minimized
start
stop_program
grep -q '<Item name="Start Minimize" type="numeric">0</Item>' "$KESTRIX_HOME/Option.xml" ||
  fail "Start Minimize is not off"
start
stop_program
sed -i 's|<Item name="Start Minimize" type="numeric">0</Item>|<Item name="Start Minimize" type="numeric">1</Item>|' \
  "$KESTRIX_HOME/Option.xml"
start
stop_program
grep -q '<Item name="Start Minimize" type="numeric">1</Item>' "$KESTRIX_HOME/Option.xml" ||
  fail "the stored Start Minimize was not kept"

# -- The window comes back where it was, not a title bar lower at every start.
new_profile geometry
start
stop_program
first=$(registry_value MainFormTop)
start
stop_program
second=$(registry_value MainFormTop)
start
stop_program
third=$(registry_value MainFormTop)
[[ -n "$first" && "$first" == "$second" && "$second" == "$third" ]] ||
  fail "the stored top drifted: $first $second $third"

# -- The language follows the locale until one is picked: a Chinese locale gets the Chinese
# dialog, an English one the English dialog.
for locale in zh_CN.UTF-8 en_US.UTF-8; do
  new_profile "lang-$locale"
  START_LOCALE=$locale
  start
  START_LOCALE=
  title="New Task"
  [[ $locale == zh_CN.UTF-8 ]] && title="新建任务"
  env LC_ALL=$locale "$KESTRIX" "http://127.0.0.1:$NGINX_PORT/slow/big.bin" >> "$WORK/kestrix.log" 2>&1 || true
  wait_for 20 has_window "$title" || fail "no dialog titled $title under $locale"
  press "$title" Escape
  stop_program
  grep -q '<Item name="Default Language" type="string"/>' "$KESTRIX_HOME/Option.xml" ||
    fail "the locale's language was stored as the user's choice"
done

# -- A download running at the close is stopped at the next start by default; with "Resume At
# Start" it runs on and completes.
for resume in 0 1; do
  new_profile "resume-$resume"
  printf 'Resume At Start=dword:0x%08x\n' "$resume" >> "$KESTRIX_HOME/registry.txt"
  start "http://127.0.0.1:$NGINX_PORT/slow/big.bin" -ne
  wait_for 30 test -s "$XDG_DOWNLOAD_DIR/big.bin.ks!" || fail "the download did not start"
  stop_program
  start
  if [[ $resume == 1 ]]; then
    wait_for 60 test -f "$XDG_DOWNLOAD_DIR/big.bin" || fail "the download was not resumed"
    cmp -s "$WORK/www/slow/big.bin" "$XDG_DOWNLOAD_DIR/big.bin" || fail "big.bin differs"
    stop_program
  else
    stop_program
    "$CLI" --list --json | grep '"name": "big.bin"' | grep -q '"state": "stopped"' ||
      fail "the download did not stay stopped: $("$CLI" --list)"
  fi
done
echo "PASS"
