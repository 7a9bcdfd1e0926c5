# Shared pieces of the loopback load comparisons (sourced, not run): a free
# port, waiting for an address to answer, nginx serving a folder with a
# private configuration, and wrk's requests per second of both with the ratio.
# The sourcing script sets `work` (a scratch folder), `threads`, `conns` and
# `duration`, and kills `nginx_pid` on exit.

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

need_tools() {  # name tool...
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || {
      echo "$name: $tool is missing (scripts/test-peers)" >&2
      exit 1
    }
  done
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_for() {  # url
  for _ in $(seq 1 100); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$1 did not answer" >&2
  return 1
}

start_nginx() {  # root folder; sets nginx_port and nginx_pid
  mkdir -p "$work/tmp"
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
    root $1;
  }
}
CONF
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" </dev/null >/dev/null 2>&1 &
  nginx_pid=$!
}

rps() {  # url
  wrk -t"$threads" -c"$conns" -d"$duration" "$1" | tee -a "$work/wrk.txt" | awk '/^Requests\/sec:/ {print $2}'
}

compare() {  # our url, nginx url
  local ours_rps nginx_rps
  ours_rps="$(rps "$1")"
  nginx_rps="$(rps "$2")"
  echo "ours:  $ours_rps requests/s"
  echo "nginx: $nginx_rps requests/s"
  grep -E "Non-2xx|Socket errors|Transfer/sec" "$work/wrk.txt" || true
  awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { if (b > 0) printf "ratio ours/nginx: %.2f\n", a / b }'
}
