#!/usr/bin/env bash
# Small answers right after a burst of large ones: each fresh start of
# tq-search gets a burst of clients that read a large search answer whole,
# all at one moment, each with filter values of its own (so each is
# rendered); once the last is read, /api/schema is loaded for a while, which
# is when the heap a burst left freed goes back to the system, and wrk's
# latencies over that window are kept.
#
#   bench/after_burst.sh BINARY [OTHER_BINARY]
#
# BENCH_STARTS (3) starts of each binary take turns. The burst is
# BENCH_BURST (150) clients of a cache-hit search of BENCH_CARDS (2400)
# cards with long titles (about 2.5 MiB) from the fake indexer of the search
# loads; the window after it is WRK_DURATION (10s) of wrk -t1 -c4 --latency
# (CPUs as in bench/load_lib.sh). Prints each start's burst time and the window's
# answers a second, median, 99th percentile and most latency, then for each
# binary the median of those and the most of all. Needs wrk, curl and
# python3 (scripts/test-peers).
set -euo pipefail

if (($# < 1)); then
  sed -n '2,17p' "$0" >&2
  exit 2
fi
binaries=("$1")
names=(this)
if (($# > 1)); then
  binaries+=("$2")
  names+=(other)
fi
duration="${WRK_DURATION:-10s}"
starts="${BENCH_STARTS:-3}"
burst="${BENCH_BURST:-150}"
cards="${BENCH_CARDS:-2400}"
pad=390  # letters more in each title: an answer of about 2.5 MiB
threads=1
conns=4

for b in "${binaries[@]}"; do
  [[ -x "$b" ]] || { echo "after_burst: $b is not built" >&2; exit 1; }
done
# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"
need_tools after_burst wrk curl python3

make_scratch

# wrk's latency text ("812.00us", "3.41ms", "1.02s") in milliseconds.
in_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v
  }'
}

start_search_fakes "$cards" "$pad"
echo "after a burst: $burst clients of a search of $cards cards read whole at once, then /api/schema for $duration" \
  "(wrk -t$threads -c$conns --latency); $starts starts of each; $pinning"
for i in "${!binaries[@]}"; do echo "  ${names[$i]}: ${binaries[$i]}"; done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One start of binary `i`: sets `figures` to "burst-s answers/s p50 p99 most"
# (latencies in ms).
measure_start() {  # index
  start_search_server "${binaries[$1]}" "$work/server.log"
  local base="http://127.0.0.1:$server_port"
  fill_search_cache after_burst "$base/api/search?q=bench" "$work/answer" "$work/server.log"
  local t0 t1 out
  t0="$(date +%s.%N)"
  # Every filter value here lets every card through, and no two clients
  # share one.
  seq 1 "$burst" | xargs -P "$burst" -I{} curl -fsS -o /dev/null "$base/api/search?q=bench&minSeeders=-{}" ||
    echo "after_burst: some answers of the burst failed" >&2
  t1="$(date +%s.%N)"
  out="$(pinned_wrk wrk -t"$threads" -c"$conns" -d"$duration" --latency "$base/api/schema")"
  printf '%s\n' "$out" >>"$work/wrk.txt"
  stop_server
  local rps p50 p99 most
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(in_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  p99="$(in_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  most="$(in_ms "$(awk '$1 == "Latency" && NF >= 4 {print $4; exit}' <<<"$out")")"
  figures="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') $rps $p50 $p99 $most"
}

declare -A fig
for ((round = 1; round <= starts; round++)); do
  for ((k = 0; k < ${#binaries[@]}; k++)); do
    w=$(((k + round - 1) % ${#binaries[@]}))
    measure_start "$w"
    fig[$w,$round]="$figures"
  done
  line="start $round:"
  for i in "${!binaries[@]}"; do
    read -r b r p50 p99 most <<<"${fig[$i,$round]}"
    line="$line ${names[$i]} burst ${b} s, ${r}/s, p50 ${p50} ms, p99 ${p99} ms, most ${most} ms;"
  done
  echo "${line%;}"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

for i in "${!binaries[@]}"; do
  rs=() p50s=() p99s=() mosts=() bursts=()
  for ((round = 1; round <= starts; round++)); do
    read -r b r p50 p99 most <<<"${fig[$i,$round]}"
    bursts+=("$b")
    rs+=("$r")
    p50s+=("$p50")
    p99s+=("$p99")
    mosts+=("$most")
  done
  worst="$(printf '%s\n' "${mosts[@]}" | sort -g | tail -n 1)"
  echo "${names[$i]}: burst s median $(median "${bursts[@]}"); answers/s median $(median "${rs[@]}");" \
    "p50 ms median $(median "${p50s[@]}"); p99 ms median $(median "${p99s[@]}");" \
    "most ms median $(median "${mosts[@]}") worst $worst; $starts starts"
done
