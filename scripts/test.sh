#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and runs the whole test suite; then, each in
# its own build folder, the suites without a display once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, the core, engine and net suites under ThreadSanitizer, and every
# fuzz target for 2000 inputs, so that none of them rots between fuzzing campaigns.
# KESTRIX_SANITIZERS=0 runs the plain suite only; KESTRIX_FUZZ_SMOKE=0 leaves the fuzz targets out.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${KESTRIX_BUILD_DIR:-build}"
start=$SECONDS
scripts/setup.sh "$BUILD_DIR"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
echo "test: build and suite $((SECONDS - start)) s"
if [[ "${KESTRIX_SANITIZERS:-1}" != 0 ]]; then
  scripts/sanitize.sh asan "${BUILD_DIR}-asan"
  scripts/sanitize.sh tsan "${BUILD_DIR}-tsan"
fi
if [[ "${KESTRIX_FUZZ_SMOKE:-1}" != 0 ]]; then
  fuzz_start=$SECONDS
  CCACHE_BASEDIR="$(pwd)" FUZZ_RUNS=2000 KESTRIX_FUZZ_BUILD="$(pwd)/${BUILD_DIR}-fuzz" \
    fuzz/run_all.sh 120
  echo "test: fuzz targets $((SECONDS - fuzz_start)) s"
fi
echo "test: all done in $((SECONDS - start)) s"
