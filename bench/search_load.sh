#!/usr/bin/env bash
# Load comparison on loopback: cache-hit searches of a real tq-search against
# nginx serving the same answer's bytes from a file, with wrk (-t2 -c64 -d10s,
# 5 alternating rounds by default; see bench/load_lib.sh for the CPU pinning).
#
#   bench/search_load.sh [path/to/tq-search]
#
# The binary defaults to build/release/stream/search/tq-search. A small fake
# Prowlarr (python3) answers one search with 200 films and a fake archive
# with nothing; the script runs the search once, polls its job until it is
# complete, checks that the next answer is a cache hit, then loads
# /api/search?q=bench on both servers and prints the requests per second of
# each and the ratio. Needs nginx (Debian nginx-light) and wrk:
# scripts/test-peers installs both.
set -euo pipefail

binary="${1:-build/release/stream/search/tq-search}"
threads="${WRK_THREADS:-2}"
conns="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-5}"
cards="${BENCH_CARDS:-200}"

[[ -x "$binary" ]] || { echo "search_load: $binary is not built (scripts/build release)" >&2; exit 1; }
# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"
need_tools search_load nginx wrk curl python3

work="$(mktemp -d)"
fake_pid=""
server_pid=""
nginx_pid=""
cleanup() {
  local pid
  for pid in $server_pid $nginx_pid $fake_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The fake Prowlarr and archive: one process, both sets of paths.
fake_port="$(free_port)"
cat >"$work/fake.py" <<'PY'
import http.server, json, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
results = [{"guid": "g%d" % i, "title": "Bench.Film.%d.2001.1080p.WEB.x264-GRP" % i, "indexer": "Ix", "protocol": "torrent",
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
python3 "$work/fake.py" "$fake_port" "$cards" </dev/null >"$work/fake.log" 2>&1 &
fake_pid=$!
wait_for "http://127.0.0.1:$fake_port/api/v1/health"

# Our server, with the fakes for every outside service and no artwork.
port="$(free_port)"
spawn_pinned env PROWLARR_API_KEY=bench TMDB_API_KEY= SSO_CLIENT_ID= SSO_CLIENT_SECRET= LIBRARY_PATH= \
  TQ_ARCHIVE_BASE="http://127.0.0.1:$fake_port/" VIMM_PATH="$work/vimm.json" THEROMDEPOT_CATALOG="$work/depot.json" \
  "$binary" -addr "127.0.0.1:$port" -prowlarr "http://127.0.0.1:$fake_port" </dev/null >"$work/server.log" 2>&1
server_pid=$spawned_pid
wait_for "http://127.0.0.1:$port/api/health"

path="/api/search?q=bench"
ours="http://127.0.0.1:$port$path"
job="$(curl -fsS "$ours" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("job",""))')"
for _ in $(seq 1 200); do
  complete="$(curl -fsS "http://127.0.0.1:$port/api/search/updates?job=$job" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["complete"])')"
  [[ "$complete" == "True" ]] && break
  sleep 0.1
done
hit="$(curl -fsS -o "$work/answer.json" -w '%header{x-cache}' "$ours" 2>/dev/null || true)"
if [[ -z "$hit" ]]; then  # curl before 7.84 has no %header
  hit="$(curl -fsS -D - -o "$work/answer.json" "$ours" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache" {print $2}')"
fi
if [[ "$hit" != "HIT" ]]; then
  echo "search_load: the search was not cached (X-Cache $hit)" >&2
  cat "$work/server.log" >&2
  exit 1
fi
shown="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["cards"]))' "$work/answer.json")"

# nginx with a private configuration, serving the same bytes.
mkdir -p "$work/root/api"
cp "$work/answer.json" "$work/root/api/search"
start_nginx "$work/root" application/json
theirs="http://127.0.0.1:$nginx_port$path"
wait_for "$theirs"

bytes="$(wc -c <"$work/answer.json")"
echo "cached answer: $shown cards, $bytes bytes at $path"
compare "$ours" "$server_pid" "$theirs"
