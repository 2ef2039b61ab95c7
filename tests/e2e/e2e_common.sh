# Shared pieces of the desktop end-to-end scripts: a private nginx on 127.0.0.1, a sandboxed
# profile, and waiting for windows of the program under a virtual X server. Sourced, not run.

# A free TCP port on 127.0.0.1.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx <work dir> <document root>: serves the root on a free port; /slow/ is limited
# to 300 KB/s so a download there keeps running for a while. Sets NGINX_PORT and NGINX_PID.
start_nginx() {
  local work=$1 root=$2
  NGINX_PORT=$(free_port)
  mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    location /slow/ { limit_rate 300k; }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/"; then return 0; fi
    sleep 0.05
  done
  echo "nginx did not start" >&2
  return 1
}

# sandbox_profile <work dir>: every folder the program writes to lies under the work dir.
sandbox_profile() {
  local work=$1
  export KESTRIX_HOME="$work/profile"
  export XDG_RUNTIME_DIR="$work/run"
  export XDG_DOWNLOAD_DIR="$work/downloads"
  export XDG_CONFIG_HOME="$work/config"
  export XDG_DATA_HOME="$work/data"
  export HOME="$work/home"
  mkdir -p "$KESTRIX_HOME" "$XDG_RUNTIME_DIR" "$XDG_DOWNLOAD_DIR" "$XDG_CONFIG_HOME" \
           "$XDG_DATA_HOME" "$HOME"
  chmod 700 "$KESTRIX_HOME" "$XDG_RUNTIME_DIR"
}

# wait_for <seconds> <command...>: true once the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS >= end)); then return 1; fi
    sleep 0.2
  done
}

# The visible top-level window whose title is exactly $1 (the newest when several). The
# titles are compared here: xdotool's own pattern does not match titles outside ASCII.
window_named() {
  local id found=""
  for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    [[ "$(xdotool getwindowname "$id" 2>/dev/null)" == "$1" ]] && found=$id
  done
  echo "$found"
}

# has_window <title>: a visible window has exactly this title.
has_window() {
  [[ -n "$(window_named "$1")" ]]
}

# has_socket <dir>: a socket file lies somewhere below the directory.
has_socket() {
  [[ -n "$(find "$1" -type s 2>/dev/null)" ]]
}

# press <window title> <keys...>: focuses the window and types the keys into it.
press() {
  local title=$1 id
  shift
  id=$(window_named "$title")
  [[ -n "$id" ]] || return 1
  # A window that has just appeared takes the focus a moment later.
  sleep 1
  xdotool windowfocus "$id" 2>/dev/null || true
  sleep 0.5
  xdotool key --clearmodifiers "$@"
}
