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

make_scratch

start_search_fakes "$cards"

# Our server, with the fakes for every outside service and no artwork.
start_search_server "$binary" "$work/server.log"
port=$server_port

path="/api/search?q=bench"
ours="http://127.0.0.1:$port$path"
fill_search_cache search_load "$ours" "$work/answer.json" "$work/server.log"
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
