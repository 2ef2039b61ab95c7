#!/usr/bin/env bash
# kestrix-cli side by side with aria2c, axel and curl, all fetching from one nginx on 127.0.0.1.
#
#   bench/http_bench.sh [--runs N] [--size-mib N] [--throttled-mib N] [--build-dir DIR]
#
# 1. A random file (1 GiB by default) is fetched to disk by each tool, N runs each (3 by
#    default); the median wall time, CPU time (user + sys) and peak RSS are reported, with
#    ratios to aria2c -x 8.
# 2. Throttled: nginx sends at most 2 MiB/s per connection (limit_rate 2m); a 200 MiB file is
#    fetched with 8 connections by each tool and the achieved rate is reported. The ceiling is
#    8 x 2 MiB/s = 16.8 MB/s.
#
# Every result is compared with the source (cmp) before it counts. The bench tools (aria2c,
# axel, curl, GNU time) are checked here and installed when missing; they are not test
# dependencies. Nothing leaves 127.0.0.1. The script builds kestrix-cli when it is missing.
set -euo pipefail

RUNS=3
SIZE_MIB=1024
THROTTLED_MIB=200
BUILD_DIR=""
while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --size-mib) SIZE_MIB="$2"; shift 2 ;;
    --throttled-mib) THROTTLED_MIB="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-${KESTRIX_BUILD_DIR:-$REPO/build}}"
CLI="$BUILD_DIR/kestrix-cli"

# ---- tools ---------------------------------------------------------------------------------
need_packages=()
command -v aria2c >/dev/null || need_packages+=(aria2)
command -v axel >/dev/null || need_packages+=(axel)
command -v curl >/dev/null || need_packages+=(curl)
[[ -x /usr/bin/time ]] || need_packages+=(time)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need_packages+=(nginx-light)
if ((${#need_packages[@]})); then
  echo "Installing bench tools: ${need_packages[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO env RUNLEVEL=1 apt-get install -y --no-install-recommends "${need_packages[@]}"
  $SUDO service nginx stop >/dev/null 2>&1 || true
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

if [[ ! -x "$CLI" ]]; then
  echo "Building kestrix-cli in $BUILD_DIR"
  cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target kestrix-cli -j2
fi

# ---- server --------------------------------------------------------------------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-bench-XXXXXX")"
NGINX_PID=""
cleanup() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$WORK/www/throttled" "$WORK/temp" "$WORK/out"
USER_LINE=""
[[ $(id -u) -eq 0 ]] && USER_LINE="user root root;"
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
$USER_LINE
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
    location /throttled/ { limit_rate 2m; }
  }
}
EOF
"$NGINX" -p "$WORK/" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break || sleep 0.1
done

echo "Making a ${SIZE_MIB} MiB random file and a ${THROTTLED_MIB} MiB one..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/www/big.bin"
head -c "$((THROTTLED_MIB * 1048576))" /dev/urandom >"$WORK/www/throttled/t.bin"
BIG_URL="http://127.0.0.1:$PORT/big.bin"
SLOW_URL="http://127.0.0.1:$PORT/throttled/t.bin"

# ---- one timed fetch -----------------------------------------------------------------------
# run_tool NAME URL SOURCE -> prints "wall cpu rss_kib"; fails when the copy differs.
run_tool() {
  local name="$1" url="$2" source="$3"
  local out="$WORK/out/file" stats="$WORK/time.txt"
  rm -rf "$WORK/out" "$WORK/profile"
  mkdir -p "$WORK/out" "$WORK/profile"
  chmod 700 "$WORK/profile"
  sync
  local cmd
  case "$name" in
    "kestrix-cli -t:8")   cmd=(env KESTRIX_HOME="$WORK/profile" "$CLI" "$url" -t:8 -s:"$WORK/out" -n:file) ;;
    "aria2c -x 8 -s 8")   cmd=(aria2c -q -x 8 -s 8 --allow-overwrite=true -d "$WORK/out" -o file "$url") ;;
    "aria2c -x 16 -s 16") cmd=(aria2c -q -x 16 -s 16 --allow-overwrite=true -d "$WORK/out" -o file "$url") ;;
    "axel -n 8")          cmd=(axel -q -n 8 -o "$out" "$url") ;;
    "curl")               cmd=(curl -s -o "$out" "$url") ;;
    *) echo "unknown tool $name" >&2; return 1 ;;
  esac
  if ! /usr/bin/time -f "%e %U %S %M" -o "$stats" "${cmd[@]}" >"$WORK/tool.log" 2>&1; then
    echo "$name failed:" >&2
    tail -5 "$WORK/tool.log" >&2
    return 1
  fi
  if ! cmp -s "$out" "$source"; then
    echo "$name: the copy differs from the source" >&2
    return 1
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$stats"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "aria2c -x 16 -s 16" "axel -n 8" "curl")
declare -A WALL CPU RSS
echo
echo "Fetching ${SIZE_MIB} MiB from nginx on 127.0.0.1, $RUNS run(s) per tool (medians)"
for tool in "${TOOLS[@]}"; do
  : >"$WORK/runs.txt"
  for _ in $(seq "$RUNS"); do
    run_tool "$tool" "$BIG_URL" "$WORK/www/big.bin" >>"$WORK/runs.txt"
  done
  WALL[$tool]=$(cut -d' ' -f1 "$WORK/runs.txt" | median)
  CPU[$tool]=$(cut -d' ' -f2 "$WORK/runs.txt" | median)
  RSS[$tool]=$(cut -d' ' -f3 "$WORK/runs.txt" | median)
  printf '  %-20s done (%s)\n' "$tool" "$(tr '\n' ';' <"$WORK/runs.txt")"
done

REF="aria2c -x 8 -s 8"
echo
printf '%-20s %9s %9s %12s %11s %10s\n' "tool" "wall s" "cpu s" "peak RSS MiB" "wall/aria2" "cpu/aria2"
for tool in "${TOOLS[@]}"; do
  awk -v t="$tool" -v w="${WALL[$tool]}" -v c="${CPU[$tool]}" -v r="${RSS[$tool]}" \
      -v rw="${WALL[$REF]}" -v rc="${CPU[$REF]}" \
      'BEGIN { printf "%-20s %9.2f %9.2f %12.1f %11.2f %10.2f\n", t, w, c, r / 1024, w / rw, (rc > 0 ? c / rc : 0) }'
done

echo
echo "Throttled: limit_rate 2m per connection, ${THROTTLED_MIB} MiB, 8 connections (ceiling 16.8 MB/s)"
printf '%-20s %9s %9s\n' "tool" "wall s" "MB/s"
for tool in "kestrix-cli -t:8" "aria2c -x 8 -s 8" "axel -n 8"; do
  result=$(run_tool "$tool" "$SLOW_URL" "$WORK/www/throttled/t.bin")
  wall=${result%% *}
  awk -v t="$tool" -v w="$wall" -v mib="$THROTTLED_MIB" \
      'BEGIN { printf "%-20s %9.2f %9.1f\n", t, w, mib * 1048576 / w / 1e6 }'
done
