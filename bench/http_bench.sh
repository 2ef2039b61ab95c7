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

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"

RUNS=3
SIZE_MIB=1024
THROTTLED_MIB=200
bench_options --runs RUNS --size-mib SIZE_MIB --throttled-mib THROTTLED_MIB --build-dir BUILD_DIR -- "$@"
bench_tools aria2c axel curl nginx
bench_start
mkdir -p "$WORK/www/throttled"
bench_nginx "" "location /throttled/ { limit_rate 2m; }"

echo "Making a ${SIZE_MIB} MiB random file and a ${THROTTLED_MIB} MiB one..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/www/big.bin"
head -c "$((THROTTLED_MIB * 1048576))" /dev/urandom >"$WORK/www/throttled/t.bin"

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "aria2c -x 16 -s 16" "axel -n 8" "curl")
echo
echo "Fetching ${SIZE_MIB} MiB from nginx on 127.0.0.1, $RUNS run(s) per tool (medians)"
bench_rounds "$RUNS" "http://127.0.0.1:$PORT/big.bin" "$WORK/www/big.bin" "${TOOLS[@]}"
echo
bench_table "aria2c -x 8 -s 8" "${TOOLS[@]}"

echo
echo "Throttled: limit_rate 2m per connection, ${THROTTLED_MIB} MiB, 8 connections (ceiling 16.8 MB/s)"
printf '%-20s %9s %9s\n' "tool" "wall s" "MB/s"
for tool in "kestrix-cli -t:8" "aria2c -x 8 -s 8" "axel -n 8"; do
  result=$(bench_fetch "$tool" "http://127.0.0.1:$PORT/throttled/t.bin" "$WORK/www/throttled/t.bin")
  awk -v t="$tool" -v w="${result%% *}" -v mib="$THROTTLED_MIB" \
      'BEGIN { printf "%-20s %9.2f %9.1f\n", t, w, mib * 1048576 / w / 1e6 }'
done
