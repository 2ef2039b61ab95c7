# shellcheck shell=bash
# Shared by the side-by-side benches: sourced, not run. Parses the common options, installs the
# bench tools that are missing, starts a server on a free port of 127.0.0.1, times one fetch
# with GNU time, checks the copy and gives medians. The bench tools are not test dependencies.
#
#   source "$(dirname "$0")/bench_common.sh"
#   bench_options --runs RUNS --build-dir BUILD_DIR -- "$@"   # option VARIABLE pairs, then the arguments
#   bench_tools aria2c nginx        # checks, installs from Debian when missing; builds kestrix-cli
#   bench_start                     # sets WORK and PORT; stops the servers, removes WORK on exit
#   bench_nginx [LISTEN_SUFFIX [SERVER_LINES]]   # nginx serving "$WORK/www" on PORT
#   bench_serve NAME CMD...         # any other server on PORT, waited for until it listens
#   bench_fetch TOOL URL SOURCE     # prints "wall cpu rss_kib"; fails when the copy differs
#   bench_rounds RUNS URL SOURCE TOOL...   # medians of each tool into WALL, CPU and RSS
#   bench_table REF [--rate MIB] TOOL...  # the medians with their ratios to REF
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR=""
CLI=""

# The header comment of the running script, without its first line.
bench_usage() { awk 'NR > 1 && /^#/ { print; next } NR > 1 { exit }' "$0"; }

# bench_options [--OPTION VARIABLE]... -- ARGUMENTS...: sets each VARIABLE from "--OPTION VALUE";
# -h/--help prints the script's header.
bench_options() {
  local -A var=()
  while [[ $1 != -- ]]; do
    var[$1]="$2"
    shift 2
  done
  shift
  while (($#)); do
    case "$1" in
      -h|--help) bench_usage; exit 0 ;;
    esac
    if [[ -z "${var[$1]:-}" ]]; then
      echo "unknown argument: $1" >&2
      exit 2
    fi
    if (($# < 2)); then
      echo "$1 needs a value" >&2
      exit 2
    fi
    printf -v "${var[$1]}" '%s' "$2"
    shift 2
  done
}

# bench_tools COMMAND...: installs the packages of the named commands that are missing (GNU time
# always), then builds kestrix-cli when it is missing.
bench_tools() {
  local need=() services=() tool
  for tool in "$@"; do
    case "$tool" in
      aria2c) command -v aria2c >/dev/null || need+=(aria2) ;;
      nginx)
        if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
          need+=(nginx-light)
          services+=(nginx)
        fi ;;
      pure-ftpd)
        if ! command -v pure-ftpd >/dev/null && [[ ! -x /usr/sbin/pure-ftpd ]]; then
          need+=(pure-ftpd)
          services+=(pure-ftpd)
        fi ;;
      axel|curl|openssl) command -v "$tool" >/dev/null || need+=("$tool") ;;
      *) echo "bench_tools: unknown tool $tool" >&2; return 1 ;;
    esac
  done
  [[ -x /usr/bin/time ]] || need+=(time)
  if ((${#need[@]})); then
    echo "Installing bench tools: ${need[*]}"
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update
    $sudo env RUNLEVEL=1 apt-get install -y --no-install-recommends "${need[@]}"
    # The packages start their system service; the benches run their own server.
    for tool in "${services[@]}"; do
      $sudo service "$tool" stop >/dev/null 2>&1 || true
    done
  fi
  BUILD_DIR="${BUILD_DIR:-${KESTRIX_BUILD_DIR:-$REPO/build}}"
  CLI="$BUILD_DIR/kestrix-cli"
  if [[ ! -x "$CLI" ]]; then
    echo "Building kestrix-cli in $BUILD_DIR"
    cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$BUILD_DIR" --target kestrix-cli -j2
  fi
}

BENCH_PIDS=()
bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  BENCH_PIDS=()
  [[ -n "${WORK:-}" ]] && rm -rf "$WORK"
}

bench_start() {
  WORK="$(mktemp -d "${TMPDIR:-/tmp}/kestrix-bench-XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$WORK/www" "$WORK/out"
}

# bench_serve NAME CMD...: starts a server in the background (its output in "$WORK/NAME.out")
# and waits until PORT takes connections; fails when the server exits or never listens.
bench_serve() {
  local name="$1"
  shift
  "$@" >"$WORK/$name.out" 2>&1 &
  local pid=$!
  BENCH_PIDS+=("$pid")
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start on 127.0.0.1:$PORT" >&2
  tail -5 "$WORK/$name.out" >&2
  return 1
}

# bench_nginx [LISTEN_SUFFIX [SERVER_LINES]]: nginx serving "$WORK/www" on PORT; the suffix
# goes after the listen address (" ssl"), the lines into the server block.
# shellcheck disable=SC2120 # both arguments are optional
bench_nginx() {
  local listen_suffix="${1:-}" server_lines="${2:-}"
  local user_line=""
  [[ $(id -u) -eq 0 ]] && user_line="user root root;"
  mkdir -p "$WORK/temp"
  cat >"$WORK/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
$user_line
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  server {
    listen 127.0.0.1:$PORT$listen_suffix;
    root $WORK/www;
    $server_lines
  }
}
CONF
  local nginx
  nginx="$(command -v nginx || echo /usr/sbin/nginx)"
  bench_serve nginx "$nginx" -p "$WORK/" -c "$WORK/nginx.conf" -e "$WORK/error.log"
}

# bench_fresh: an empty download folder "$WORK/out" and an empty kestrix-cli profile
# "$WORK/profile" (holding a copy of BENCH_REGISTRY as its registry when that is set), with
# the page cache written back, so that no run starts with another's leftovers.
BENCH_REGISTRY=""
bench_fresh() {
  rm -rf "$WORK/out" "$WORK/profile"
  mkdir -p "$WORK/out" "$WORK/profile"
  chmod 700 "$WORK/profile"
  [[ -n "$BENCH_REGISTRY" ]] && cp "$BENCH_REGISTRY" "$WORK/profile/registry.txt"
  sync
}

# bench_time CMD... -> "wall cpu rss_kib" on stdout; the command's output goes to a log.
bench_time() {
  local stats="$WORK/time.txt"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >"$WORK/tool.log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$WORK/tool.log" >&2
    return 1
  fi
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$stats"
}

# bench_same COPY SOURCE LABEL: fails, saying so, when the copy differs from its source.
bench_same() {
  cmp -s "$1" "$2" && return 0
  echo "$3: the copy differs from the source" >&2
  return 1
}

# Extra options of the tools that take them (e.g. the certificate authority to trust).
BENCH_ARIA2_OPTS=()
BENCH_CURL_OPTS=()

# bench_fetch TOOL URL SOURCE -> "wall cpu rss_kib" of one fetch of URL into a fresh folder;
# fails when the copy differs from SOURCE. TOOL names a command line as the tables show it.
bench_fetch() {
  local name="$1" url="$2" source="$3" out="$WORK/out/file" cmd result
  case "$name" in
    "kestrix-cli -t:8")   cmd=(env KESTRIX_HOME="$WORK/profile" "$CLI" "$url" -t:8 -s:"$WORK/out" -n:file) ;;
    "aria2c -x 8 -s 8")   cmd=(aria2c -q -x 8 -s 8 "${BENCH_ARIA2_OPTS[@]}" --allow-overwrite=true -d "$WORK/out" -o file "$url") ;;
    "aria2c -x 16 -s 16") cmd=(aria2c -q -x 16 -s 16 "${BENCH_ARIA2_OPTS[@]}" --allow-overwrite=true -d "$WORK/out" -o file "$url") ;;
    "axel -n 8")          cmd=(axel -q -n 8 -o "$out" "$url") ;;
    "curl")               cmd=(curl -s "${BENCH_CURL_OPTS[@]}" -o "$out" "$url") ;;
    *) echo "unknown tool $name" >&2; return 1 ;;
  esac
  bench_fresh
  result=$(bench_time "${cmd[@]}") || { echo "$name failed" >&2; return 1; }
  bench_same "$out" "$source" "$name" || return 1
  echo "$result"
}

bench_median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# bench_column FILE N: the median of column N of the "wall cpu rss_kib" lines in FILE.
bench_column() { cut -d' ' -f"$2" "$1" | bench_median; }

# bench_rounds RUNS URL SOURCE TOOL...: RUNS fetches by each tool in turn; the medians go to
# WALL, CPU and RSS (keyed by tool), each tool's runs to the progress lines.
declare -A WALL=() CPU=() RSS=()
bench_rounds() {
  local runs="$1" url="$2" source="$3" tool
  shift 3
  for tool in "$@"; do
    : >"$WORK/runs.txt"
    for _ in $(seq "$runs"); do
      bench_fetch "$tool" "$url" "$source" >>"$WORK/runs.txt"
    done
    WALL[$tool]=$(bench_column "$WORK/runs.txt" 1)
    CPU[$tool]=$(bench_column "$WORK/runs.txt" 2)
    RSS[$tool]=$(bench_column "$WORK/runs.txt" 3)
    printf '  %-20s done (%s)\n' "$tool" "$(tr '\n' ';' <"$WORK/runs.txt")"
  done
}

# bench_table REF [--rate MIB] TOOL...: the wall and CPU medians, then the peak RSS (or, with
# --rate, the rate in MB/s of fetching MIB MiB), then the wall and CPU ratios to REF.
bench_table() {
  local ref="$1" mib="" third="peak RSS MiB" tool
  shift
  if [[ "${1:-}" == --rate ]]; then
    mib="$2"
    third="MB/s"
    shift 2
  fi
  printf '%-20s %9s %9s %12s %11s %10s\n' "tool" "wall s" "cpu s" "$third" "wall/aria2" "cpu/aria2"
  for tool in "$@"; do
    awk -v t="$tool" -v w="${WALL[$tool]}" -v c="${CPU[$tool]}" -v r="${RSS[$tool]}" -v mib="$mib" \
        -v rw="${WALL[$ref]}" -v rc="${CPU[$ref]}" \
        'BEGIN { printf "%-20s %9.2f %9.2f %12.1f %11.2f %10.2f\n", t, w, c,
                 (mib == "" ? r / 1024 : mib * 1048576 / w / 1e6), w / rw, (rc > 0 ? c / rc : 0) }'
  done
}

# The machine's load when a bench starts, for the report.
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
