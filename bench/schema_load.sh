#!/usr/bin/env bash
# Load comparison on loopback: our server against nginx serving the same
# bytes, with wrk (-t2 -c64 -d10s, 5 alternating rounds by default; see
# bench/load_lib.sh for the CPU pinning).
#
#   bench/schema_load.sh 'SERVER COMMAND' PATH
#
# The command must listen on 127.0.0.1:$PORT (the script exports PORT; quote
# the command so that $PORT reaches it unexpanded), e.g.
#   bench/schema_load.sh 'env LIBRARY_PATH= build/release/stream/search/tq-search -addr 127.0.0.1:$PORT' /api/schema
#   bench/schema_load.sh 'build/bench/bench/http_static_bench_server 127.0.0.1:$PORT /api/schema' /api/schema
# (LIBRARY_PATH is cleared because build machines often set it for the
# compiler, and tq-search would take it for its library folder.)
# The script fetches PATH from our server once and has nginx serve exactly
# those bytes with the same Content-Type, then prints the requests per second
# and CPU time per request of each, round by round, and the ratio of the
# medians. Needs nginx (Debian nginx-light) and wrk: scripts/test-peers
# installs both.
set -euo pipefail

if (($# < 2)); then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
server_cmd="$1"
path="$2"
threads="${WRK_THREADS:-2}"
conns="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-10s}"
rounds="${BENCH_ROUNDS:-5}"

# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"
need_tools schema_load nginx wrk curl python3

make_scratch

# Our server.
PORT="$(free_port)"
export PORT
spawn_pinned bash -c "exec $server_cmd" </dev/null >"$work/server.log" 2>&1
server_pid=$spawned_pid
ours="http://127.0.0.1:$PORT$path"
wait_for "$ours"

# nginx with a private configuration, serving the same bytes.
mkdir -p "$work/root$(dirname "$path")"
type="$(curl -fsS -o "$work/root$path" -w '%{content_type}' "$ours")"
start_nginx "$work/root" "$type"
theirs="http://127.0.0.1:$nginx_port$path"
wait_for "$theirs"

bytes="$(wc -c <"$work/root$path")"
echo "body: $bytes bytes at $path ($type)"
compare "$ours" "$server_pid" "$theirs"
