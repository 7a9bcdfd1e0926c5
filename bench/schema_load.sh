#!/usr/bin/env bash
# Load comparison on loopback: our server against nginx serving the same
# bytes, with wrk (-t2 -c64 -d10s by default).
#
#   bench/schema_load.sh 'SERVER COMMAND' PATH
#
# The command must listen on 127.0.0.1:$PORT (the script exports PORT; quote
# the command so that $PORT reaches it unexpanded), e.g.
#   bench/schema_load.sh 'build-rel/bench/http_static_bench_server 127.0.0.1:$PORT /api/schema' /api/schema
# The script fetches PATH from our server once and has nginx serve exactly
# those bytes, then prints the requests per second of each and the ratio.
# Needs nginx (Debian nginx-light) and wrk: scripts/test-peers installs both.
set -euo pipefail

if (($# < 2)); then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
server_cmd="$1"
path="$2"
threads="${WRK_THREADS:-2}"
conns="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { [[ -x /usr/sbin/$tool ]] || { echo "schema_load: $tool is missing (scripts/test-peers)" >&2; exit 1; }; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  local pid
  for pid in $server_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # url
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "schema_load: $1 did not answer" >&2
  return 1
}

# Our server.
PORT="$(free_port)"
export PORT
bash -c "exec $server_cmd" </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
ours="http://127.0.0.1:$PORT$path"
wait_for "$ours"

# nginx with a private configuration, serving the same bytes.
mkdir -p "$work/root$(dirname "$path")" "$work/tmp"
curl -fsS -o "$work/root$path" "$ours"
nginx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
  }
}
CONF
"$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" </dev/null >/dev/null 2>&1 &
nginx_pid=$!
theirs="http://127.0.0.1:$nginx_port$path"
wait_for "$theirs"

rps() {  # url
  wrk -t"$threads" -c"$conns" -d"$duration" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

bytes="$(wc -c <"$work/root$path")"
echo "body: $bytes bytes at $path; wrk -t$threads -c$conns -d$duration"
ours_rps="$(rps "$ours")"
nginx_rps="$(rps "$theirs")"
echo "ours:  $ours_rps requests/s"
echo "nginx: $nginx_rps requests/s"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { if (b > 0) printf "ratio ours/nginx: %.2f\n", a / b }'
