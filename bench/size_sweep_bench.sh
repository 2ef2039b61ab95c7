#!/usr/bin/env bash
# One file of each size over 8 connections: kestrix-cli -t:8 against aria2c -x 8 -s 8, from
# one nginx on 127.0.0.1, in alternating runs, so that fixed costs (start, completion, exit)
# show next to the transfer itself.
#
#   bench/size_sweep_bench.sh [--runs N] [--sizes "1 16 64 256 1024"] [--build-dir DIR]
#
# Sizes are in MiB. Every copy is compared with its source before a run counts. For each size
# the median wall and CPU times of both tools and kestrix-cli's wall ratio to aria2c.
set -euo pipefail
RUNS=3
SIZES="1 16 64 256 1024"
while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --sizes) SIZES="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
source "$(dirname "$0")/bench_nginx.sh"
bench_tools aria2c
bench_start
echo "load before: $(bench_load)"

# run NAME SIZE -> "wall cpu rss"; checks the copy.
run() {
  local url="http://127.0.0.1:$PORT/s$2.bin"
  rm -rf "$WORK/out" "$WORK/profile"
  mkdir -p "$WORK/out" "$WORK/profile"
  chmod 700 "$WORK/profile"
  sync
  case "$1" in
    kestrix) bench_time env KESTRIX_HOME="$WORK/profile" "$CLI" "$url" -t:8 -s:"$WORK/out" -n:file ;;
    aria2c) bench_time aria2c -q -x 8 -s 8 --allow-overwrite=true -d "$WORK/out" -o file "$url" ;;
  esac
  cmp -s "$WORK/out/file" "$WORK/www/s$2.bin" || { echo "$1: the $2 MiB copy differs" >&2; return 1; }
}

printf '%-8s %10s %10s %10s %10s %12s\n' "MiB" "kx wall" "kx cpu" "aria wall" "aria cpu" "wall ratio"
for size in $SIZES; do
  head -c "$((size * 1048576))" /dev/urandom >"$WORK/www/s$size.bin"
  : >"$WORK/k.txt"
  : >"$WORK/a.txt"
  for _ in $(seq "$RUNS"); do
    run kestrix "$size" >>"$WORK/k.txt"
    run aria2c "$size" >>"$WORK/a.txt"
  done
  kw=$(cut -d' ' -f1 "$WORK/k.txt" | bench_median)
  kc=$(cut -d' ' -f2 "$WORK/k.txt" | bench_median)
  aw=$(cut -d' ' -f1 "$WORK/a.txt" | bench_median)
  ac=$(cut -d' ' -f2 "$WORK/a.txt" | bench_median)
  awk -v s="$size" -v kw="$kw" -v kc="$kc" -v aw="$aw" -v ac="$ac" \
    'BEGIN { printf "%-8s %10.2f %10.2f %10.2f %10.2f %12.2f\n", s, kw, kc, aw, ac, kw / aw }'
  rm -f "$WORK/www/s$size.bin"
done
echo "load after: $(bench_load)"
