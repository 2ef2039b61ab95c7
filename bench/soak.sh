#!/usr/bin/env bash
# A soak under faults: 200 tasks of mixed sizes over HTTP, HTTPS and FTP from servers that drop,
# stall, refuse and lie, a third of them through a SOCKS5 proxy (microsocks), driven by
# kestrix-cli with short time-outs so that hours of faults fit in a few minutes.
#
#   bench/soak.sh            # SOAK_MINUTES=15 by default
#   SOAK_MINUTES=3 bench/soak.sh
#
# Environment: SOAK_MINUTES (how long the run may take; the download budget is scaled to it),
# SOAK_TASKS (200), SOAK_SEED (1), KESTRIX_CLI (default: the installed kestrix-cli, else
# build/kestrix-cli), SOAK_KEEP=1 keeps the work folder.
#
# Servers, all on 127.0.0.1: tests/servers/http_fault_server.py for HTTP and, with a
# certificate made here, for HTTPS (each task's address carries its fault: drops, resets,
# stalls past the data time-out, 503s, a slow head, ranges ignored or answered from byte 0,
# a length that lies, 404); four tests/servers/ftp_fault_server.py (clean, dropping data
# connections, dropping with REST refused, SIZE lying); and a port that refuses connections.
# Two profiles run side by side, the direct tasks and the SOCKS5 ones (proxy list entry 1).
#
# Checked at the end (bench/soak_tasks.py check): every planned task is in its profile's
# database exactly once and nothing else is; every completed file has its source's sha256;
# every failed task has a failure line that says why; no fault-free task failed, no task that
# cannot complete did. RSS of each kestrix-cli is sampled every 2 s (start, peak, end). Tasks
# still running at the deadline are stopped (SIGTERM: stopped and saved) and counted.
# Exit status 0 when every check passed.
set -euo pipefail

MINUTES="${SOAK_MINUTES:-15}"
TASKS="${SOAK_TASKS:-200}"
SEED="${SOAK_SEED:-1}"
REPO="$(cd "$(dirname "$0")/.." && pwd)"
CLI="${KESTRIX_CLI:-$(command -v kestrix-cli || echo "$REPO/build/kestrix-cli")}"
SERVERS="$REPO/tests/servers"
[[ -x "$CLI" ]] || { echo "no kestrix-cli at $CLI (build it, or set KESTRIX_CLI)" >&2; exit 2; }
for tool in python3 openssl microsocks; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-soak-XXXXXX")"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ "${SOAK_KEEP:-0}" == 1 ]]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_server VAR NAME COMMAND... : starts a server in this shell (so that cleanup can stop
# it), waits for "READY <port>" and sets VAR to the port.
start_server() {
  local var="$1" name="$2"
  shift 2
  "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    if grep -q '^READY' "$WORK/$name.out" 2>/dev/null; then
      printf -v "$var" '%s' "$(awk '/^READY/ { print $2; exit }' "$WORK/$name.out")"
      return
    fi
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$WORK/$name.out" >&2
  exit 2
}

# ---- certificate, servers, proxy -------------------------------------------------------------
EC=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${EC[@]}" -keyout "$WORK/ca.key" -out "$WORK/ca.pem" -days 2 \
  -subj "/CN=Kestrix Soak CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${EC[@]}" -keyout "$WORK/server.key" -out "$WORK/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$WORK/ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
  -CAcreateserial -out "$WORK/server.pem" -days 2 -extfile "$WORK/ext" 2>/dev/null

mkdir -p "$WORK/www"
start_server HTTP http python3 "$SERVERS/http_fault_server.py" --port 0 --root "$WORK/www" \
  --log "$WORK/http.log"
start_server HTTPS https python3 "$SERVERS/http_fault_server.py" --port 0 --root "$WORK/www" \
  --log "$WORK/https.log" --tls-cert "$WORK/server.pem" --tls-key "$WORK/server.key"
# ftp_server VAR NAME FAULTS... : an FTP fault server in this shell; VAR is set to its port.
ftp_server() {
  local var="$1" name="$2" port
  shift 2
  port=$(free_port)
  python3 "$SERVERS/ftp_fault_server.py" --port "$port" --root "$WORK/www" \
    --log "$WORK/$name.log" "$@" >"$WORK/$name.out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null && break
    sleep 0.1
  done
  printf -v "$var" '%s' "$port"
}
ftp_server FTP_CLEAN ftp-clean
ftp_server FTP_DROP ftp-drop --drop-after 196608 --drop-count 1000000
ftp_server FTP_NOREST ftp-norest --rest refuse --drop-after 1048576 --drop-count 1000000
ftp_server FTP_LIE ftp-lie --size-differs-after 1
REFUSED=$(free_port)
SOCKS=$(free_port)
microsocks -i 127.0.0.1 -p "$SOCKS" >"$WORK/microsocks.log" 2>&1 &
PIDS+=($!)

echo "Planning $TASKS tasks (seed $SEED) in $WORK"
python3 "$REPO/bench/soak_tasks.py" plan --out "$WORK" --tasks "$TASKS" --seed "$SEED" \
  --http "$HTTP" --https "$HTTPS" --ftp-clean "$FTP_CLEAN" --ftp-drop "$FTP_DROP" \
  --ftp-norest "$FTP_NOREST" --ftp-lie "$FTP_LIE" --refused "$REFUSED" >"$WORK/sizes.txt"

# ---- profiles --------------------------------------------------------------------------------
# Short time-outs and few retries: a stall costs seconds, a dead server a handful of tries.
make_profile() {
  local home="$WORK/$1-home"
  mkdir -p "$home" "$WORK/$1-out"
  chmod 700 "$home"
  cat >"$home/Option.xml" <<EOF
<Kestrix>
<Settings>
<Item name="Link Timeout" type="string">3</Item>
<Item name="Data Timeout" type="string">4</Item>
<Item name="Retry Delay" type="string">1</Item>
<Item name="Max Retries" type="string">12</Item>
<Item name="Stop Retry99" type="numeric">1</Item>
<Item name="Max Jobs" type="string">8</Item>
<Item name="Save List Timer" type="string">10</Item>
</Settings>
</Kestrix>
EOF
  printf '[Software\\Kestrix]\nExtra CA File=sz:%s\n' "$WORK/ca.pem" >"$home/registry.txt"
}
make_profile direct
make_profile socks
# proxy.dat: one 736-byte record, a SOCKS5 proxy (type 4) without login.
python3 - "$WORK/socks-home/proxy.dat" "$SOCKS" <<'EOF'
import struct, sys
def text(s, n): return s.encode().ljust(n, b"\0")
record = text("soak socks5", 260) + text("127.0.0.1", 260) + struct.pack("<iii", int(sys.argv[2]), 4, 0) \
    + text("", 100) + text("", 100) + struct.pack("<i", 0)
assert len(record) == 736
open(sys.argv[1], "wb").write(record)
EOF

# The download budget: the bytes of each profile spread over most of the run, so that the
# faults keep coming until near the deadline; what still runs then is stopped and counted.
budget() {
  awk -v p="$1" -v m="$MINUTES" '$1 == p { r = $2 / (m * 51); if (r < 204800) r = 204800; printf "%d\n", r }' "$WORK/sizes.txt"
}

# ---- run -------------------------------------------------------------------------------------
# run_cli PROFILE PROXY: starts kestrix-cli in this shell (so that its exit status can be
# waited for) and leaves its pid in CLI_PID.
run_cli() {
  local profile="$1" proxy="$2" limit
  limit=$(budget "$profile")
  env KESTRIX_HOME="$WORK/$profile-home" "$CLI" --quiet --input "$WORK/$profile.txt" \
    -s:"$WORK/$profile-out" -t:4 -p:"$proxy" --limit "$limit" \
    >"$WORK/$profile.stdout" 2>"$WORK/$profile.stderr" &
  CLI_PID=$!
  PIDS+=("$CLI_PID")
}
START=$(date +%s)
DEADLINE=$((START + MINUTES * 60))
run_cli direct 0
DIRECT_PID=$CLI_PID
run_cli socks 1
SOCKS_PID=$CLI_PID
echo "Running: direct pid $DIRECT_PID, socks pid $SOCKS_PID, until $(date -d "@$DEADLINE" +%T) at the latest"

: >"$WORK/rss.txt"
stopped_at_deadline=0
while :; do
  alive=0
  now=$(date +%s)
  for pair in "direct:$DIRECT_PID" "socks:$SOCKS_PID"; do
    pid="${pair#*:}"
    if kill -0 "$pid" 2>/dev/null; then
      alive=1
      rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [[ -n "$rss" ]] && echo "$((now - START)) ${pair%%:*} $rss" >>"$WORK/rss.txt"
    fi
  done
  ((alive)) || break
  if ((now >= DEADLINE)); then
    stopped_at_deadline=1
    kill -TERM "$DIRECT_PID" "$SOCKS_PID" 2>/dev/null || true
    break
  fi
  sleep 2
done
wait "$DIRECT_PID" 2>/dev/null && direct_rc=0 || direct_rc=$?
wait "$SOCKS_PID" 2>/dev/null && socks_rc=0 || socks_rc=$?
ELAPSED=$(($(date +%s) - START))

# ---- checks and figures ----------------------------------------------------------------------
for profile in direct socks; do
  env KESTRIX_HOME="$WORK/$profile-home" "$CLI" --list --json >"$WORK/$profile-list.json"
done
echo
echo "Soak: $TASKS tasks, ${ELAPSED} s of a ${MINUTES}-minute budget" \
  "(exit status direct $direct_rc, socks $socks_rc; stopped at the deadline: $stopped_at_deadline)"
status=0
python3 "$REPO/bench/soak_tasks.py" check --plan "$WORK/plan.json" \
  --profile direct "$WORK/direct-list.json" "$WORK/direct.stderr" \
  --profile socks "$WORK/socks-list.json" "$WORK/socks.stderr" || status=1

socks_connections=$(grep -c "connected to" "$WORK/microsocks.log" || true)
ftp_sessions=$(cat "$WORK"/ftp-*.log 2>/dev/null | grep -c " USER " || true)
ftp_transfers=$(cat "$WORK"/ftp-*.log 2>/dev/null | grep -c " DATA " || true)
ftp_dropped=$(cat "$WORK"/ftp-*.log 2>/dev/null | grep " DATA " | grep -c " dropped$" || true)
http_requests=$(cat "$WORK/http.log" "$WORK/https.log" 2>/dev/null | grep -ac "^[A-Z]* [^ ]* HTTP/" || true)
echo "HTTP and HTTPS requests served: $http_requests; FTP logins: $ftp_sessions, transfers:" \
  "$ftp_transfers ($ftp_dropped dropped by the server); SOCKS5 connections through microsocks: $socks_connections"
if ((socks_connections == 0)); then
  echo "PROBLEM: no connection went through the SOCKS5 proxy"
  status=1
fi
awk '
  { n[$2]++; if (n[$2] == 1) first[$2] = $3; last[$2] = $3; if ($3 > peak[$2]) peak[$2] = $3
    # the middle third against the last third: growth there is what a leak looks like
    t[$2, n[$2]] = $3 }
  END {
    for (p in n) {
      a = 0; b = 0; ca = 0; cb = 0
      for (i = 1; i <= n[p]; i++) {
        if (i > n[p] / 3 && i <= 2 * n[p] / 3) { a += t[p, i]; ca++ }
        if (i > 2 * n[p] / 3) { b += t[p, i]; cb++ }
      }
      printf "RSS %-6s samples %d: start %.1f MiB, peak %.1f MiB, end %.1f MiB, middle third %.1f MiB, last third %.1f MiB\n",
        p, n[p], first[p] / 1024, peak[p] / 1024, last[p] / 1024, ca ? a / ca / 1024 : 0, cb ? b / cb / 1024 : 0
    }
  }' "$WORK/rss.txt"
((status == 0)) && echo "Soak passed." || echo "Soak FAILED."
exit "$status"
