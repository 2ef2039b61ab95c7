#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and runs the whole test suite.
#   scripts/test.sh          the plain suite: every test, the desktop program's and the
#                            browser's end-to-end tests among them
#   scripts/test.sh --full   then, each in its own build folder, the suites without a display
#                            once more under AddressSanitizer and UndefinedBehaviorSanitizer,
#                            the core, engine and net suites under ThreadSanitizer, and every
#                            fuzz target for 2000 inputs, so that none of them rots between
#                            fuzzing campaigns. This is what CI runs (.ci/run).
# KESTRIX_FULL=1 is the same as --full; with --full, KESTRIX_SANITIZERS=0 leaves the sanitizer
# stages out and KESTRIX_FUZZ_SMOKE=0 the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
FULL="${KESTRIX_FULL:-0}"
for arg in "$@"; do
  case "$arg" in
    --full) FULL=1 ;;
    -h | --help)
      sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "scripts/test.sh: unknown argument '$arg' (try --help)" >&2
      exit 2
      ;;
  esac
done
BUILD_DIR="${KESTRIX_BUILD_DIR:-build}"
start=$SECONDS
scripts/setup.sh "$BUILD_DIR"
built=$SECONDS
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
echo "test: set-up and build $((built - start)) s, suite $((SECONDS - built)) s"
if [[ "$FULL" == 1 ]]; then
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
fi
echo "test: all done in $((SECONDS - start)) s"
