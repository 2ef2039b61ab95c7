# Shared by the side-by-side benches: sourced, not run. Starts one nginx on a free port of
# 127.0.0.1 serving "$WORK/www", times one command with GNU time, and gives medians.
#
#   source "$(dirname "$0")/bench_nginx.sh"
#   bench_tools aria2c              # checks, and installs from Debian when missing
#   bench_start                     # sets WORK, PORT, CLI; removes everything on exit
#   bench_time OUT_FILE CMD...      # prints "wall cpu rss_kib"
#   ... | bench_median
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-${KESTRIX_BUILD_DIR:-$REPO/build}}"
CLI="$BUILD_DIR/kestrix-cli"

# Installs the named bench tools (command names) that are missing; they are bench tools only,
# not test dependencies.
bench_tools() {
  local need=()
  for tool in "$@"; do
    case "$tool" in
      aria2c) command -v aria2c >/dev/null || need+=(aria2) ;;
      curl) command -v curl >/dev/null || need+=(curl) ;;
    esac
  done
  [[ -x /usr/bin/time ]] || need+=(time)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
  if ((${#need[@]})); then
    echo "Installing bench tools: ${need[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update
    $sudo env RUNLEVEL=1 apt-get install -y --no-install-recommends "${need[@]}"
    $sudo service nginx stop >/dev/null 2>&1 || true
  fi
  if [[ ! -x "$CLI" ]]; then
    echo "Building kestrix-cli in $BUILD_DIR"
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target kestrix-cli -j2
  fi
}

NGINX_PID=""
bench_cleanup() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  [[ -n "${WORK:-}" ]] && rm -rf "$WORK"
}

bench_start() {
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-bench-XXXXXX")"
  trap bench_cleanup EXIT INT TERM
  PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$WORK/www" "$WORK/temp"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root root;"
  cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
$user_line
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  server {
    listen 127.0.0.1:$PORT;
    root $WORK/www;
  }
}
CONF
  local nginx
  nginx="$(command -v nginx || echo /usr/sbin/nginx)"
  "$nginx" -p "$WORK/" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    python3 - "$PORT" <<'PY' && break || sleep 0.1
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
PY
  done
}

# bench_time CMD... -> "wall cpu rss_kib" on stdout; the command's output goes to a log.
bench_time() {
  local stats="$WORK/time.txt"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >"$WORK/tool.log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$WORK/tool.log" >&2
    return 1
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$stats"
}

bench_median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The machine's load when a bench starts, for the report.
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
