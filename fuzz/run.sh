#!/bin/sh
# Builds (when needed) and runs one fuzz target:  fuzz/run.sh NAME SECONDS
#
# The build is a clang tree of its own (build-fuzz/, or $KESTRIX_FUZZ_BUILD). The target starts
# from the seeds of fuzz/corpus/NAME plus those fuzz/make_seeds.py writes, and keeps what it
# finds in build-fuzz/corpus/NAME; a crash, leak or undefined behaviour leaves its input in
# build-fuzz/artifacts/NAME/ and makes the script fail. FUZZ_RUNS=N stops after N executions
# instead of the time; FUZZ_JOBS is not used: the targets run one at a time.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 NAME SECONDS" >&2
  exit 64
fi
name=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KESTRIX_FUZZ_BUILD:-$root/build-fuzz}

if [ ! -f "$here/$name.cpp" ]; then
  echo "no fuzz target $name (fuzz/$name.cpp)" >&2
  exit 64
fi

if [ ! -f "$build/build.ninja" ]; then
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
  fi
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DKESTRIX_FUZZ=ON -DKESTRIX_TESTS=OFF $launcher >/dev/null
fi
cmake --build "$build" --target "$name" -j "${FUZZ_BUILD_JOBS:-2}"

corpus=$build/corpus/$name
seeds=$build/seeds/$name
artifacts=$build/artifacts/$name
mkdir -p "$corpus" "$seeds" "$artifacts"
python3 "$here/make_seeds.py" "$name" "$seeds"

set -- -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
  -timeout=25 -rss_limit_mb=2048
[ -n "${FUZZ_RUNS:-}" ] && set -- "$@" -runs="$FUZZ_RUNS"
[ -f "$here/dict/$name.dict" ] && set -- "$@" -dict="$here/dict/$name.dict"
case $name in
  task_record_fuzz) set -- "$@" -max_len=8192 ;;
  proxy_list_fuzz) set -- "$@" -max_len=8192 ;;
  mirror_file_fuzz) set -- "$@" -max_len=8192 ;;
  media_fixer_fuzz) set -- "$@" -max_len=65536 ;;
  asf_header_fuzz | mms_tcp_fuzz | mmsh_fuzz) set -- "$@" -max_len=16384 ;;
esac
set -- "$@" "$corpus" "$seeds"
[ -d "$here/corpus/$name" ] && set -- "$@" "$here/corpus/$name"

# Every target runs in a network namespace of its own where one can be made, so that nothing
# taken from an input can leave the machine; the targets that connect refuse to run without.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$build/fuzz/$name" "$@"
fi
exec "$build/fuzz/$name" "$@"
