#!/usr/bin/env bash
# One file of each size over 8 connections: kestrix-cli -t:8 against aria2c -x 8 -s 8, from
# one nginx on 127.0.0.1, in alternating runs, so that fixed costs (start, completion, exit)
# show next to the transfer itself.
#
#   bench/size_sweep_bench.sh [--runs N] [--sizes "1 16 64 256 1024"] [--build-dir DIR]
#
# Sizes are in MiB. Every copy is compared with its source before a run counts. For each size
# the median wall and CPU times of both tools and kestrix-cli's wall ratio to aria2c.

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"

RUNS=3
SIZES="1 16 64 256 1024"
bench_options --runs RUNS --sizes SIZES --build-dir BUILD_DIR -- "$@"
bench_tools aria2c nginx
bench_start
bench_nginx
echo "load before: $(bench_load)"

printf '%-8s %10s %10s %10s %10s %12s\n' "MiB" "kx wall" "kx cpu" "aria wall" "aria cpu" "wall ratio"
for size in $SIZES; do
  head -c "$((size * 1048576))" /dev/urandom >"$WORK/www/s$size.bin"
  url="http://127.0.0.1:$PORT/s$size.bin"
  : >"$WORK/k.txt"
  : >"$WORK/a.txt"
  for _ in $(seq "$RUNS"); do
    bench_fetch "kestrix-cli -t:8" "$url" "$WORK/www/s$size.bin" >>"$WORK/k.txt"
    bench_fetch "aria2c -x 8 -s 8" "$url" "$WORK/www/s$size.bin" >>"$WORK/a.txt"
  done
  kw=$(bench_column "$WORK/k.txt" 1)
  kc=$(bench_column "$WORK/k.txt" 2)
  aw=$(bench_column "$WORK/a.txt" 1)
  ac=$(bench_column "$WORK/a.txt" 2)
  awk -v s="$size" -v kw="$kw" -v kc="$kc" -v aw="$aw" -v ac="$ac" \
    'BEGIN { printf "%-8s %10.2f %10.2f %10.2f %10.2f %12.2f\n", s, kw, kc, aw, ac, kw / aw }'
  rm -f "$WORK/www/s$size.bin"
done
echo "load after: $(bench_load)"
