#!/usr/bin/env bash
# kestrix-cli side by side with aria2c and curl, all fetching one file over FTP from one
# pure-ftpd on 127.0.0.1.
#
#   bench/ftp_bench.sh [--runs N] [--size-mib N] [--build-dir DIR]
#
# A random file (1 GiB by default) is fetched to disk by kestrix-cli with 8 connections,
# aria2c -x 8 -s 8 and curl, N runs each (3 by default); the median wall time, CPU time
# (user + sys) and peak RSS are reported, with ratios to aria2c -x 8 -s 8. Every copy is
# compared with the source (cmp) before it counts. pure-ftpd serves a virtual user
# (user "bench", SHA-512 crypt password) from its own folder; nothing leaves 127.0.0.1. The
# bench tools are installed when missing (they are not test dependencies); kestrix-cli is
# built when missing.
set -euo pipefail

RUNS=3
SIZE_MIB=1024
BUILD_DIR=""
while (($#)); do
  case "$1" in
    --runs) RUNS="$2"; shift 2 ;;
    --size-mib) SIZE_MIB="$2"; shift 2 ;;
    --build-dir) BUILD_DIR="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-${KESTRIX_BUILD_DIR:-$REPO/build}}"
CLI="$BUILD_DIR/kestrix-cli"

# ---- tools ---------------------------------------------------------------------------------
need_packages=()
command -v aria2c >/dev/null || need_packages+=(aria2)
command -v curl >/dev/null || need_packages+=(curl)
command -v openssl >/dev/null || need_packages+=(openssl)
[[ -x /usr/bin/time ]] || need_packages+=(time)
[[ -x /usr/sbin/pure-ftpd ]] || command -v pure-ftpd >/dev/null || need_packages+=(pure-ftpd)
if ((${#need_packages[@]})); then
  echo "Installing bench tools: ${need_packages[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO env RUNLEVEL=1 apt-get install -y --no-install-recommends "${need_packages[@]}"
  $SUDO service pure-ftpd stop >/dev/null 2>&1 || true
fi
PUREFTPD="$(command -v pure-ftpd || echo /usr/sbin/pure-ftpd)"

if [[ ! -x "$CLI" ]]; then
  echo "Building kestrix-cli in $BUILD_DIR"
  cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" --target kestrix-cli -j2
fi

# ---- server --------------------------------------------------------------------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-ftpbench-XXXXXX")"
FTPD_PID=""
cleanup() {
  if [[ -n "$FTPD_PID" ]]; then
    kill "$FTPD_PID" 2>/dev/null || true
    wait "$FTPD_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$WORK/ftp" "$WORK/out"
chmod 755 "$WORK" "$WORK/ftp"
# pure-ftpd logs nobody in as root: as root the virtual user maps to nobody.
FTP_UID=$(id -u)
FTP_GID=$(id -g)
if [[ $FTP_UID -eq 0 ]]; then
  FTP_UID=$(id -u nobody)
  FTP_GID=$(id -g nobody)
fi
HASH=$(printf 'secret\n' | openssl passwd -6 -salt kestrixbench -stdin)
echo "bench:$HASH:$FTP_UID:$FTP_GID::$WORK/ftp/./::::::::::::" >"$WORK/pureftpd.passwd"
pure-pw mkdb "$WORK/pureftpd.pdb" -f "$WORK/pureftpd.passwd"

echo "Making a ${SIZE_MIB} MiB random file..."
head -c "$((SIZE_MIB * 1048576))" /dev/urandom >"$WORK/ftp/big.bin"
chmod 644 "$WORK/ftp/big.bin"
[[ $(id -u) -eq 0 ]] && chown -R "$FTP_UID:$FTP_GID" "$WORK/ftp"

"$PUREFTPD" -S "127.0.0.1,$PORT" -l "puredb:$WORK/pureftpd.pdb" -E -H -A -4 -u 1 -c 100 -C 100 \
  -g "$WORK/pure-ftpd.pid" -f none >"$WORK/pure-ftpd.out" 2>&1 &
FTPD_PID=$!
for _ in $(seq 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT)).close()" 2>/dev/null \
    && break || sleep 0.1
done
URL="ftp://bench:secret@127.0.0.1:$PORT/big.bin"

# ---- one timed fetch -----------------------------------------------------------------------
# run_tool NAME -> prints "wall cpu rss_kib"; fails when the copy differs.
run_tool() {
  local name="$1"
  local out="$WORK/out/file" stats="$WORK/time.txt"
  rm -rf "$WORK/out" "$WORK/profile"
  mkdir -p "$WORK/out" "$WORK/profile"
  chmod 700 "$WORK/profile"
  sync
  local cmd
  case "$name" in
    "kestrix-cli -t:8") cmd=(env KESTRIX_HOME="$WORK/profile" "$CLI" "$URL" -t:8 -s:"$WORK/out" -n:file) ;;
    "aria2c -x 8 -s 8") cmd=(aria2c -q -x 8 -s 8 --allow-overwrite=true -d "$WORK/out" -o file "$URL") ;;
    "curl")             cmd=(curl -s -o "$out" "$URL") ;;
    *) echo "unknown tool $name" >&2; return 1 ;;
  esac
  if ! /usr/bin/time -f "%e %U %S %M" -o "$stats" "${cmd[@]}" >"$WORK/tool.log" 2>&1; then
    echo "$name failed:" >&2
    tail -5 "$WORK/tool.log" >&2
    return 1
  fi
  if ! cmp -s "$out" "$WORK/ftp/big.bin"; then
    echo "$name: the copy differs from the source" >&2
    return 1
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$stats"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "curl")
declare -A WALL CPU RSS
echo
echo "Fetching ${SIZE_MIB} MiB from pure-ftpd on 127.0.0.1, $RUNS run(s) per tool (medians)"
for tool in "${TOOLS[@]}"; do
  : >"$WORK/runs.txt"
  for _ in $(seq "$RUNS"); do
    run_tool "$tool" >>"$WORK/runs.txt"
  done
  WALL[$tool]=$(cut -d' ' -f1 "$WORK/runs.txt" | median)
  CPU[$tool]=$(cut -d' ' -f2 "$WORK/runs.txt" | median)
  RSS[$tool]=$(cut -d' ' -f3 "$WORK/runs.txt" | median)
  printf '  %-20s done (%s)\n' "$tool" "$(tr '\n' ';' <"$WORK/runs.txt")"
done

REF="aria2c -x 8 -s 8"
echo
printf '%-20s %9s %9s %12s %11s %10s\n' "tool" "wall s" "cpu s" "peak RSS MiB" "wall/aria2" "cpu/aria2"
for tool in "${TOOLS[@]}"; do
  awk -v t="$tool" -v w="${WALL[$tool]}" -v c="${CPU[$tool]}" -v r="${RSS[$tool]}" \
      -v rw="${WALL[$REF]}" -v rc="${CPU[$REF]}" \
      'BEGIN { printf "%-20s %9.2f %9.2f %12.1f %11.2f %10.2f\n", t, w, c, r / 1024, w / rw, (rc > 0 ? c / rc : 0) }'
done
