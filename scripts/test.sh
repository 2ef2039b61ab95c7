#!/usr/bin/env bash
# Sets everything up (packages, configure, build) and runs the whole test suite; then, each in
# its own build folder, the suites without a display once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the core, engine and net suites under
# ThreadSanitizer.
# KESTRIX_SANITIZERS=0 runs the plain suite only.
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
echo "test: all done in $((SECONDS - start)) s"
