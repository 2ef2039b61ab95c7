#!/usr/bin/env bash
# kestrix-cli side by side with aria2c and curl over TLS: all fetch one file from nginx with
# HTTPS on 127.0.0.1, its certificate issued by a certificate authority made here.
#
#   bench/https_bench.sh [--runs N] [--size-mib N] [--build-dir DIR]
#
# A random file (512 MiB by default) is fetched to disk by each tool, N runs each (3 by
# default); the median wall time and CPU time (user + sys) are reported with their ratios to
# aria2c -x 8. Each tool trusts the made-up authority its own way: kestrix-cli through the
# registry value "Extra CA File" of its profile, aria2c with --ca-certificate, curl with
# --cacert. Certificate checking stays on for all of them.
#
# Every result is compared with the source (cmp) before it counts. The bench tools (aria2c,
# curl, GNU time, openssl) are checked here and installed when missing; they are not test
# dependencies. Nothing leaves 127.0.0.1. The script builds kestrix-cli when it is missing.
set -euo pipefail

RUNS=3
SIZE_MIB=512
BUILD_DIR=""
while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --size-mib) SIZE_MIB="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-${KESTRIX_BUILD_DIR:-$REPO/build}}"
CLI="$BUILD_DIR/kestrix-cli"

# ---- tools ---------------------------------------------------------------------------------
need_packages=()
command -v aria2c >/dev/null || need_packages+=(aria2)
command -v curl >/dev/null || need_packages+=(curl)
command -v openssl >/dev/null || need_packages+=(openssl)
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

# ---- certificates and server ---------------------------------------------------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-https-bench-XXXXXX")"
NGINX_PID=""
cleanup() {
  if [[ -n "$NGINX_PID" ]]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${EC[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 2 \
  -subj "/CN=Kestrix Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${EC[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$WORK/ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -out "$WORK/server.pem" -days 2 -extfile "$WORK/ext" 2>/dev/null

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$WORK/www" "$WORK/temp" "$WORK/out"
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
  keepalive_timeout 30;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $WORK/www;
  }
}
EOF
"$NGINX" -p "$WORK/" -c "$WORK/nginx.conf" -e "$WORK/error.log" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -s --cacert "$WORK/ca.pem" -o /dev/null "https://127.0.0.1:$PORT/" && break || sleep 0.1
done

echo "Making a ${SIZE_MIB} MiB random file..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/www/big.bin"
URL="https://127.0.0.1:$PORT/big.bin"

# ---- one timed fetch -----------------------------------------------------------------------
# run_tool NAME -> prints "wall cpu"; fails when the copy differs.
run_tool() {
  local name="$1"
  local out="$WORK/out/file" stats="$WORK/time.txt"
  rm -rf "$WORK/out" "$WORK/profile"
  mkdir -p "$WORK/out" "$WORK/profile"
  chmod 700 "$WORK/profile"
  # The user's option of the profile: trust the bench's authority besides the system's.
  printf '[Software\\Kestrix]\nExtra CA File=sz:%s\n' "$WORK/ca.pem" >"$WORK/profile/registry.txt"
  sync
  local cmd
  case "$name" in
    "kestrix-cli -t:8") cmd=(env KESTRIX_HOME="$WORK/profile" "$CLI" "$URL" -t:8 -s:"$WORK/out" -n:file) ;;
    "aria2c -x 8 -s 8") cmd=(aria2c -q -x 8 -s 8 --ca-certificate="$WORK/ca.pem" --allow-overwrite=true -d "$WORK/out" -o file "$URL") ;;
    "curl")             cmd=(curl -s --cacert "$WORK/ca.pem" -o "$out" "$URL") ;;
    *) echo "unknown tool $name" >&2; return 1 ;;
  esac
  if ! /usr/bin/time -f "%e %U %S" -o "$stats" "${cmd[@]}" >"$WORK/tool.log" 2>&1; then
    echo "$name failed:" >&2
    tail -5 "$WORK/tool.log" >&2
    return 1
  fi
  if ! cmp -s "$out" "$WORK/www/big.bin"; then
    echo "$name: the copy differs from the source" >&2
    return 1
  fi
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$stats"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "curl")
declare -A WALL CPU
echo
echo "Fetching ${SIZE_MIB} MiB over TLS from nginx on 127.0.0.1, $RUNS run(s) per tool (medians)"
for tool in "${TOOLS[@]}"; do
  : >"$WORK/runs.txt"
  for _ in $(seq "$RUNS"); do
    run_tool "$tool" >>"$WORK/runs.txt"
  done
  WALL[$tool]=$(cut -d' ' -f1 "$WORK/runs.txt" | median)
  CPU[$tool]=$(cut -d' ' -f2 "$WORK/runs.txt" | median)
  printf '  %-18s done (%s)\n' "$tool" "$(tr '\n' ';' <"$WORK/runs.txt")"
done

REF="aria2c -x 8 -s 8"
echo
printf '%-18s %9s %9s %9s %11s %10s\n' "tool" "wall s" "cpu s" "MB/s" "wall/aria2" "cpu/aria2"
for tool in "${TOOLS[@]}"; do
  awk -v t="$tool" -v w="${WALL[$tool]}" -v c="${CPU[$tool]}" -v mib="$SIZE_MIB" \
      -v rw="${WALL[$REF]}" -v rc="${CPU[$REF]}" \
      'BEGIN { printf "%-18s %9.2f %9.2f %9.1f %11.2f %10.2f\n", t, w, c, mib * 1048576 / w / 1e6, w / rw, (rc > 0 ? c / rc : 0) }'
done
