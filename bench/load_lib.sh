# Shared pieces of the loopback load comparisons (sourced, not run): a free
# port, waiting for an address to answer, nginx serving a folder with a
# private configuration, the fake indexer and archive of the search loads
# with a tq-search searching them, and wrk's requests per second of both
# servers over several alternating rounds, with the ratio of the medians.
#
# Fairness: with four CPUs or more, both servers run on the same two CPUs
# (BENCH_SERVER_CPUS, default the last two) and wrk on two others
# (BENCH_WRK_CPUS, else BENCH_CLIENT_CPUS as for the C++ benches, default
# the two before them); nginx gets two workers,
# one per CPU. Rounds alternate which server goes first, so a burst of
# outside load does not always fall on the same one. With fewer CPUs nothing
# is pinned, and the report says so.
#
# The sourcing script calls `make_scratch` (its scratch folder `work`, and
# the processes it notes in server_pid, nginx_pid and fake_pid ended on
# exit), sets `threads`, `conns`, `duration` and `rounds`, and starts its
# server with `spawn_pinned`.

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cpus="$(nproc)"
if ((cpus >= 4)); then
  server_cpus="${BENCH_SERVER_CPUS:-$((cpus - 2)),$((cpus - 1))}"
  wrk_cpus="${BENCH_WRK_CPUS:-${BENCH_CLIENT_CPUS:-$((cpus - 4)),$((cpus - 3))}}"
  pinning="servers on CPUs $server_cpus, wrk on CPUs $wrk_cpus"
else
  server_cpus=""
  wrk_cpus=""
  pinning="fewer than 4 CPUs ($cpus): nothing is pinned"
fi

# Starts a command in the background on the servers' CPUs (or unpinned) and
# sets spawned_pid to its process (taskset execs the command in place).
spawn_pinned() {
  if [[ -n "$server_cpus" ]]; then
    taskset -c "$server_cpus" "$@" &
  else
    "$@" &
  fi
  spawned_pid=$!
}

pinned_wrk() {
  if [[ -n "$wrk_cpus" ]]; then taskset -c "$wrk_cpus" "$@"; else "$@"; fi
}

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

make_scratch() {
  work="$(mktemp -d)"
  server_pid=""
  nginx_pid=""
  fake_pid=""
  trap end_scratch EXIT
}

end_scratch() {
  local pid
  for pid in $server_pid $nginx_pid $fake_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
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

start_nginx() {  # root folder, content type; sets nginx_port and nginx_pid (the master)
  mkdir -p "$work/tmp"
  # The workers may run as another user: they must be able to read the files.
  chmod -R a+rX "$work"
  nginx_port="$(free_port)"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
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
  default_type "${2:-application/json}";
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $1;
  }
}
CONF
  spawn_pinned "$nginx_bin" -c "$work/nginx.conf" -p "$work" -e "$work/nginx-error.log" </dev/null >/dev/null 2>&1
  nginx_pid=$spawned_pid
}

# The fake Prowlarr and archive of the search loads, one python3 process
# answering both sets of paths: every search finds `cards` films (their
# titles longer by `pad` letters, 0 when not given) and the archive nothing.
# Sets fake_port and fake_pid.
start_search_fakes() {  # cards [pad]
  fake_port="$(free_port)"
  cat >"$work/fake.py" <<'PY'
import http.server, json, sys
port, count, pad = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
words = "".join(".Long" + "o" * 60 for _ in range(pad // 65)) if pad else ""
results = [{"guid": "g%d" % i, "title": "Bench.Film.%d%s.2001.1080p.WEB.x264-GRP" % (i, words), "indexer": "Ix", "protocol": "torrent",
            "indexerId": 1, "size": 1000000 * (i + 1), "seeders": 1000 - i, "leechers": i,
            "infoHash": "%040x" % (i + 1), "categories": [{"id": 2000}]} for i in range(count)]
answers = {
    "/api/v1/indexer": [{"id": 1, "enable": True}],
    "/api/v1/indexerstats": {"indexers": [{"indexerId": 1, "averageResponseTime": 100}]},
    "/api/v1/search": results,
    "/api/v1/health": [],
    "/advancedsearch.php": {"response": {"numFound": 0, "start": 0, "docs": []}},
}
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = json.dumps(answers.get(self.path.split("?")[0], {})).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    do_HEAD = do_GET
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
  python3 "$work/fake.py" "$fake_port" "$1" "${2:-0}" </dev/null >"$work/fake.log" 2>&1 &
  fake_pid=$!
  wait_for "http://127.0.0.1:$fake_port/api/v1/health"
}

# A tq-search on the servers' CPUs with those fakes for every outside
# service and no artwork, logging to `log`; sets server_port and server_pid
# once it answers.
start_search_server() {  # binary log
  server_port="$(free_port)"
  spawn_pinned env PROWLARR_API_KEY=bench TMDB_API_KEY= SSO_CLIENT_ID= SSO_CLIENT_SECRET= LIBRARY_PATH= \
    TQ_ARCHIVE_BASE="http://127.0.0.1:$fake_port/" VIMM_PATH="$work/vimm.json" THEROMDEPOT_CATALOG="$work/depot.json" \
    "$1" -addr "127.0.0.1:$server_port" -prowlarr "http://127.0.0.1:$fake_port" </dev/null >"$2" 2>&1
  server_pid=$spawned_pid
  wait_for "http://127.0.0.1:$server_port/api/health"
}

# Runs the search of `url` once, polls its job until it is complete, and
# keeps the next answer in `file`; fails unless that answer came from the
# result cache (the reason, after `name`, and what the server logged, `log`,
# go to standard error).
fill_search_cache() {  # name url file log
  local name="$1" job complete hit base="${2%%/api/*}"
  shift
  job="$(curl -fsS "$1" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("job",""))')"
  for _ in $(seq 1 200); do
    complete="$(curl -fsS "$base/api/search/updates?job=$job" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["complete"])')"
    [[ "$complete" == "True" ]] && break
    sleep 0.1
  done
  hit="$(curl -fsS -o "$2" -w '%header{x-cache}' "$1" 2>/dev/null || true)"
  if [[ -z "$hit" ]]; then  # curl before 7.84 has no %header
    hit="$(curl -fsS -D - -o "$2" "$1" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache" {print $2}')"
  fi
  if [[ "$hit" != "HIT" ]]; then
    echo "$name: the search was not cached (X-Cache $hit)" >&2
    cat "$3" >&2
    return 1
  fi
}

# CPU time (user + system, in clock ticks) of a process and its children.
cpu_ticks() {  # pid
  local pid total=0 t
  for pid in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null || true); do
    t="$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)"
    total=$((total + t))
  done
  echo "$total"
}

# One wrk run; prints "requests/s cpu-µs-per-request" and keeps wrk's text.
measure() {  # url pid
  local before after out rps reqs
  before="$(cpu_ticks "$2")"
  out="$(pinned_wrk wrk -t"$threads" -c"$conns" -d"$duration" "$1")"
  after="$(cpu_ticks "$2")"
  printf '%s\n' "$out" >>"$work/wrk.txt"
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    grep -E "Non-2xx|Socket errors" <<<"$out" | sed "s|^|  $1: |" >&2
  fi
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
  awk -v r="$rps" -v n="$reqs" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t / hz * 1e6 / n : 0) }'
}

median() {  # numbers...
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

compare() {  # our url, our pid, nginx url
  local round ours theirs ours_rps=() nginx_rps=() ours_cpu=() nginx_cpu=() r c
  echo "$pinning; $rounds alternating rounds; wrk -t$threads -c$conns -d$duration"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((round = 1; round <= rounds; round++)); do
    if ((round % 2)); then
      ours="$(measure "$1" "$2")"
      theirs="$(measure "$3" "$nginx_pid")"
    else
      theirs="$(measure "$3" "$nginx_pid")"
      ours="$(measure "$1" "$2")"
    fi
    read -r r c <<<"$ours"
    ours_rps+=("$r")
    ours_cpu+=("$c")
    read -r r c <<<"$theirs"
    nginx_rps+=("$r")
    nginx_cpu+=("$c")
    echo "round $round: ours ${ours_rps[-1]} requests/s (${ours_cpu[-1]} µs CPU each), nginx ${nginx_rps[-1]} requests/s (${nginx_cpu[-1]} µs CPU each)"
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  local om nm
  om="$(median "${ours_rps[@]}")"
  nm="$(median "${nginx_rps[@]}")"
  echo "median ours:  $om requests/s, $(median "${ours_cpu[@]}") µs CPU per request"
  echo "median nginx: $nm requests/s, $(median "${nginx_cpu[@]}") µs CPU per request"
  awk -v a="$om" -v b="$nm" 'BEGIN { if (b > 0) printf "ratio of medians ours/nginx: %.2f\n", a / b }'
}
