#!/usr/bin/env bash
# Builds and runs test suites under a sanitizer, each in a build folder of its own.
# Usage: scripts/sanitize.sh asan|tsan [build-dir]
#   asan: every suite without a display (platform, core, net, streaming, engine, app, cli,
#         browser) under AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer included);
#   tsan: the core, engine and net suites (the segment table, workers, scheduler, clients)
#         under ThreadSanitizer.
# Only the test targets (and the programs they run) are built: the desktop program is not.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

KIND="${1:?asan or tsan}"
case "$KIND" in
  asan)
    BUILD_DIR="${2:-build-asan}"
    FLAGS=(-DKESTRIX_SANITIZE=ON)
    TARGETS=(platform_test core_test net_test streaming_test engine_test app_test cli_test
             browser_test)
    LABELS='^(platform|core|net|streaming|engine|app|cli|browser)$'
    # A leak or an undefined operation fails the test that made it.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    BUILD_DIR="${2:-build-tsan}"
    FLAGS=(-DKESTRIX_TSAN=ON)
    TARGETS=(core_test engine_test net_test)
    LABELS='^(core|engine|net)$'
    export TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    ;;
  *)
    echo "usage: $0 asan|tsan [build-dir]" >&2
    exit 2
    ;;
esac

LAUNCHER=()
if command -v ccache >/dev/null; then
  # Paths below the repository are taken relative to it, so that another clone (CI checks
  # out a fresh one each time) hits the same cache entries.
  export CCACHE_BASEDIR="$ROOT"
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

start=$SECONDS
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${FLAGS[@]}" \
  "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD_DIR" --target "${TARGETS[@]}"
built=$SECONDS
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 1800 -L "$LABELS")
echo "sanitize $KIND: build $((built - start)) s, tests $((SECONDS - built)) s"
