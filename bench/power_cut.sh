#!/usr/bin/env bash
# Power cuts on a real file system: kestrix-cli downloads onto an ext4 file system on a loop
# device, and at random moments the device's backing file is copied as it stands: what the
# disk held at that instant, without anything the kernel still kept in memory. Each copy is
# then repaired (e2fsck replays the file system's journal, as a boot would), mounted, opened by
# kestrix-cli (which puts back what its own journal holds), and checked:
#   - no task record is torn;
#   - every byte that a record counts as fetched is in the data file and is the source's byte
#     (a saved position names only bytes that reached the disk).
#
#   sudo bench/power_cut.sh [--cuts N] [--mib N]
#
# Opt-in and not part of the test suite: it needs root (mount, losetup) and the loop driver.
# Without them it says what is missing and exits 77. Environment: KESTRIX_CLI (default: the
# installed kestrix-cli, else build/kestrix-cli), POWER_CUT_KEEP=1 keeps the work folder.
# Exit status 0 when every cut passed.
set -euo pipefail

CUTS=12
MIB=12
while (($#)); do
  case "$1" in
    --cuts) CUTS="$2"; shift 2 ;;
    --mib) MIB="$2"; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

REPO="$(cd "$(dirname "$0")/.." && pwd)"
CLI="${KESTRIX_CLI:-$(command -v kestrix-cli || echo "$REPO/build/kestrix-cli")}"
CHECK="$REPO/bench/power_cut_check.py"
[[ -x "$CLI" ]] || { echo "no kestrix-cli at $CLI (build it, or set KESTRIX_CLI)" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then echo "power_cut.sh: needs root (mount, losetup)" >&2; exit 77; fi
for tool in losetup mkfs.ext4 e2fsck mount python3; do
  command -v "$tool" >/dev/null || { echo "power_cut.sh: $tool is missing" >&2; exit 77; }
done
if [[ ! -e /dev/loop-control ]]; then echo "power_cut.sh: no loop driver (/dev/loop-control)" >&2; exit 77; fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-power-cut-XXXXXX")"
MNT="$WORK/mnt"
CUT_MNT="$WORK/cut"
SERVER_PID=""
CLI_PID=""
cleanup() {
  [[ -n "$CLI_PID" ]] && kill "$CLI_PID" 2>/dev/null || true
  [[ -n "$CLI_PID" ]] && wait "$CLI_PID" 2>/dev/null || true
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  mountpoint -q "$CUT_MNT" && umount "$CUT_MNT" || true
  mountpoint -q "$MNT" && umount "$MNT" || true
  if [[ "${POWER_CUT_KEEP:-0}" == 1 ]]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT INT TERM

# ---- the disk, the sources, the server --------------------------------------------------------
mkdir -p "$MNT" "$CUT_MNT" "$WORK/www"
truncate -s "$((MIB * 6 + 64))M" "$WORK/disk.img"
mkfs.ext4 -q -F "$WORK/disk.img"
if ! mount -o loop "$WORK/disk.img" "$MNT" 2>"$WORK/mount.err"; then
  echo "power_cut.sh: cannot mount a loop device: $(cat "$WORK/mount.err")" >&2
  exit 77
fi
mkdir -p "$MNT/home" "$MNT/out"
chmod 700 "$MNT/home"
# The first file is small: it finishes early, so later cuts also find a finished task whose
# file took its final name.
for i in 1 2 3 4; do
  size=$((MIB * 1048576 + i * 7919))
  ((i == 1)) && size=$((size / 6))
  head -c "$size" /dev/urandom >"$WORK/www/cut$i.bin"
done
python3 "$REPO/tests/servers/http_fault_server.py" --port 0 --root "$WORK/www" >"$WORK/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do grep -q '^READY' "$WORK/server.out" && break; sleep 0.1; done
PORT=$(awk '/^READY/ { print $2; exit }' "$WORK/server.out")
# Slow enough that the cuts land while every task still runs; one server drops now and then.
RATE=$((MIB * 1024 / 160))
: >"$WORK/urls.txt"
for i in 1 2 3 4; do
  extra=""
  ((i == 4)) && extra="&drop=$((MIB * 1024 / 5))"
  echo "http://127.0.0.1:$PORT/cut$i.bin?rate=$RATE$extra" >>"$WORK/urls.txt"
done
cat >"$MNT/home/Option.xml" <<EOF
<Kestrix>
<Settings>
<Item name="Data Timeout" type="string">5</Item>
<Item name="Retry Delay" type="string">1</Item>
<Item name="Save List Timer" type="string">10</Item>
</Settings>
</Kestrix>
EOF

KESTRIX_HOME="$MNT/home" "$CLI" --quiet --input "$WORK/urls.txt" -s:"$MNT/out" -t:4 \
  >"$WORK/cli.out" 2>&1 &
CLI_PID=$!

# ---- the cuts ---------------------------------------------------------------------------------
failed=0
torn_on_disk=0
total_checked=0
done_cuts=0
for cut in $(seq "$CUTS"); do
  sleep "$(python3 -c 'import random; print(round(random.uniform(1.5, 4.5), 2))')"
  kill -0 "$CLI_PID" 2>/dev/null || { echo "kestrix-cli ended before cut $cut"; break; }
  cp --sparse=always "$WORK/disk.img" "$WORK/cut.img"
  e2fsck -fy "$WORK/cut.img" >"$WORK/fsck.log" 2>&1 || true
  mount -o loop "$WORK/cut.img" "$CUT_MNT"
  read -r whole torn unsealed < <(python3 "$CHECK" seals "$CUT_MNT/home/default.kxd")
  torn_on_disk=$((torn_on_disk + torn))
  journal="no journal"
  [[ -s "$CUT_MNT/home/default.kxd.journal" ]] && journal="journal $(stat -c %s "$CUT_MNT/home/default.kxd.journal") bytes"
  # kestrix-cli opens the record file as a start would, and puts back what its journal holds.
  KESTRIX_HOME="$CUT_MNT/home" "$CLI" --list --json >"$WORK/list.json" 2>"$WORK/list.err" || true
  if result=$(python3 "$CHECK" positions "$CUT_MNT/home/default.kxd" "$WORK/www" "$MNT" "$CUT_MNT" 2>"$WORK/check.err"); then
    verdict="ok"
  else
    verdict="FAILED"
    failed=1
    cat "$WORK/check.err"
  fi
  checked=$(awk '{ print $6 }' <<<"$result")
  total_checked=$((total_checked + checked))
  printf 'cut %2d: on disk %d whole, %d torn, %d unsealed record(s), %s; after opening: %s: %s\n' \
    "$cut" "$whole" "$torn" "$unsealed" "$journal" "$result" "$verdict"
  umount "$CUT_MNT"
  rm -f "$WORK/cut.img"
  done_cuts=$cut
done

kill -TERM "$CLI_PID" 2>/dev/null || true
wait "$CLI_PID" 2>/dev/null || true
CLI_PID=""
echo "Power cuts: $done_cuts, bytes counted as fetched and checked against the sources: $total_checked," \
  "torn records found on disk: $torn_on_disk"
if ((done_cuts == 0)); then
  echo "no cut was made"
  failed=1
fi
((failed == 0)) && echo "Power cuts passed." || echo "Power cuts FAILED."
exit "$failed"
