#!/bin/sh
# Runs every fuzz target in turn for SECONDS each:  fuzz/run_all.sh SECONDS
# Meant for a timer (see the README's section on fuzzing). Exits non-zero when any target
# found something; the summary line of each goes to build-fuzz/fuzz-summary.txt.
set -u
seconds=${1:-600}
here=$(cd "$(dirname "$0")" && pwd)
build=${KESTRIX_FUZZ_BUILD:-$(dirname "$here")/build-fuzz}
mkdir -p "$build/logs"
summary=$build/fuzz-summary.txt
: >"$summary"
failed=0
for source in "$here"/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  log=$build/logs/$name.log
  if "$here/run.sh" "$name" "$seconds" >"$log" 2>&1; then
    verdict=clean
  else
    verdict=FOUND
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  printf '%-24s %-6s %12s runs %8s exec/s\n' "$name" "$verdict" "${runs:-?}" "${rate:-?}" |
    tee -a "$summary"
done
exit $failed
