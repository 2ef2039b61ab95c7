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

# shellcheck source-path=SCRIPTDIR source=bench_common.sh
source "$(dirname "$0")/bench_common.sh"

RUNS=3
SIZE_MIB=1024
bench_options --runs RUNS --size-mib SIZE_MIB --build-dir BUILD_DIR -- "$@"
bench_tools aria2c curl openssl pure-ftpd
bench_start

mkdir -p "$WORK/ftp"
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

bench_serve pure-ftpd "$(command -v pure-ftpd || echo /usr/sbin/pure-ftpd)" -S "127.0.0.1,$PORT" \
  -l "puredb:$WORK/pureftpd.pdb" -E -H -A -4 -u 1 -c 100 -C 100 -g "$WORK/pure-ftpd.pid" -f none

TOOLS=("kestrix-cli -t:8" "aria2c -x 8 -s 8" "curl")
echo
echo "Fetching ${SIZE_MIB} MiB from pure-ftpd on 127.0.0.1, $RUNS run(s) per tool (medians)"
bench_rounds "$RUNS" "ftp://bench:secret@127.0.0.1:$PORT/big.bin" "$WORK/ftp/big.bin" "${TOOLS[@]}"
echo
bench_table "aria2c -x 8 -s 8" "${TOOLS[@]}"
