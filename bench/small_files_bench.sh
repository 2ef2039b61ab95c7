#!/usr/bin/env bash
# Many small files: kestrix-cli with "Max Jobs" 3 against aria2c -j 3, both fetching N files
# of 1 MiB (100 by default) from one nginx on 127.0.0.1, in alternating runs.
#
#   bench/small_files_bench.sh [--runs N] [--files N] [--build-dir DIR]
#
# kestrix-cli gets every address in one call (-t:8, its profile's "Max Jobs" is 3);
# aria2c gets them as a list (-j 3 -x 8 -i list). Every copy is compared with its source
# before a run counts. The median wall time, CPU time and peak RSS of each tool are printed
# with kestrix-cli's ratio to aria2c.

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"

RUNS=3
FILES=100
bench_options --runs RUNS --files FILES --build-dir BUILD_DIR -- "$@"
bench_tools aria2c nginx
bench_start
bench_nginx
echo "load before: $(bench_load)"

mkdir -p "$WORK/www/small"
urls=()
for i in $(seq -w 1 "$FILES"); do
  head -c 1048576 /dev/urandom >"$WORK/www/small/f$i.bin"
  urls+=("http://127.0.0.1:$PORT/small/f$i.bin")
done
printf '%s\n' "${urls[@]}" >"$WORK/list.txt"

# run NAME -> "wall cpu rss"; checks every copy.
run() {
  bench_fresh
  case "$1" in
    kestrix) bench_time env KESTRIX_HOME="$WORK/profile" "$CLI" "${urls[@]}" -t:8 -s:"$WORK/out" ;;
    aria2c) bench_time aria2c -q -j 3 -x 8 --allow-overwrite=true -d "$WORK/out" -i "$WORK/list.txt" ;;
  esac
  for f in "$WORK"/www/small/*.bin; do
    bench_same "$WORK/out/$(basename "$f")" "$f" "$1 $(basename "$f")" || return 1
  done
}

: >"$WORK/kestrix.txt"
: >"$WORK/aria2c.txt"
for r in $(seq "$RUNS"); do
  run kestrix | tee -a "$WORK/kestrix.txt" | sed "s/^/  run $r kestrix-cli: /" >&2
  run aria2c | tee -a "$WORK/aria2c.txt" | sed "s/^/  run $r aria2c:      /" >&2
done
echo "load after: $(bench_load)"

col() { bench_column "$WORK/$1.txt" "$2"; }
echo
echo "$FILES x 1 MiB from nginx on 127.0.0.1, medians of $RUNS alternating runs"
printf '%-34s %8s %8s %10s\n' "tool" "wall s" "cpu s" "RSS MiB"
printf '%-34s %8.2f %8.2f %10.1f\n' "kestrix-cli -t:8 (Max Jobs 3)" "$(col kestrix 1)" "$(col kestrix 2)" \
  "$(awk -v r="$(col kestrix 3)" 'BEGIN { print r / 1024 }')"
printf '%-34s %8.2f %8.2f %10.1f\n' "aria2c -j 3 -x 8 -i list" "$(col aria2c 1)" "$(col aria2c 2)" \
  "$(awk -v r="$(col aria2c 3)" 'BEGIN { print r / 1024 }')"
awk -v k="$(col kestrix 1)" -v a="$(col aria2c 1)" 'BEGIN { printf "wall kestrix-cli / aria2c: %.2f\n", k / a }'
