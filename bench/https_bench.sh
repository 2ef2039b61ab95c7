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

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"

RUNS=3
SIZE_MIB=512
bench_options --runs RUNS --size-mib SIZE_MIB --build-dir BUILD_DIR -- "$@"
bench_tools aria2c curl openssl nginx
bench_start

EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${EC[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 2 \
  -subj "/CN=Kestrix Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${EC[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$WORK/ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -out "$WORK/server.pem" -days 2 -extfile "$WORK/ext" 2>/dev/null
bench_nginx " ssl" "ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;"

# Each tool trusts the bench's authority besides the system's: kestrix-cli through the user's
# option of its profile.
printf '[Software\\Kestrix]\nExtra CA File=sz:%s\n' "$WORK/ca.pem" >"$WORK/registry.txt"
BENCH_REGISTRY="$WORK/registry.txt"
BENCH_ARIA2_OPTS=(--ca-certificate="$WORK/ca.pem")
BENCH_CURL_OPTS=(--cacert "$WORK/ca.pem")

echo "Making a ${SIZE_MIB} MiB random file..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/www/big.bin"

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "curl")
echo
echo "Fetching ${SIZE_MIB} MiB over TLS from nginx on 127.0.0.1, $RUNS run(s) per tool (medians)"
bench_rounds "$RUNS" "https://127.0.0.1:$PORT/big.bin" "$WORK/www/big.bin" "${TOOLS[@]}"
echo
bench_table "aria2c -x 8 -s 8" --rate "$SIZE_MIB" "${TOOLS[@]}"
