#!/usr/bin/env bash
# Small answers over fresh starts of tq-search, against nginx serving the
# same bytes: each start of a server is measured once with wrk (after a
# short warm-up) and then ended, so a start that runs slow for its whole
# life shows as one slow figure among the others, which rounds within one
# start cannot show.
#
#   bench/fresh_starts.sh schema|search BINARY [OTHER_BINARY]
#
# schema loads /api/schema; search loads a cache-hit /api/search of 200
# cards (BENCH_CARDS) from a fake indexer, as bench/search_load.sh does.
# Every start takes the fakes of the search load for its outside services.
# BENCH_STARTS (10) starts of each binary take turns with a round of nginx,
# the first of each round moving on by one; each is counted over
# WRK_DURATION (5s) after WRK_WARM (1s) of the same load (wrk -t2 -c64;
# CPUs as in bench/load_lib.sh). Prints every start's answers a second and
# its ratio to nginx's round, then for each binary the least, median and
# most of both and how many starts fell under 0.8 times the best start's
# ratio. Needs nginx, wrk, curl and python3 (scripts/test-peers).
set -euo pipefail

if (($# < 2)) || [[ "$1" != schema && "$1" != search ]]; then
  sed -n '2,19p' "$0" >&2
  exit 2
fi
kind="$1"
binaries=("$2")
names=(this)
if (($# > 2)); then
  binaries+=("$3")
  names+=(other)
fi
threads="${WRK_THREADS:-2}"
conns="${WRK_CONNECTIONS:-64}"
duration="${WRK_DURATION:-5s}"
warm="${WRK_WARM:-1s}"
starts="${BENCH_STARTS:-10}"
cards="${BENCH_CARDS:-200}"

for b in "${binaries[@]}"; do
  [[ -x "$b" ]] || { echo "fresh_starts: $b is not built" >&2; exit 1; }
done
# shellcheck source=bench/load_lib.sh
source "$(dirname "$0")/load_lib.sh"
need_tools fresh_starts nginx wrk curl python3

make_scratch

if [[ "$kind" == schema ]]; then
  path=/api/schema
else
  path="/api/search?q=bench"
fi

# A fresh start of `binary`, ready for the load: its answer kept in `file`
# (for the search, once it comes from the result cache).
start_fresh() {  # binary file
  start_search_server "$1" "$work/server.log"
  local url="http://127.0.0.1:$server_port$path"
  if [[ "$kind" == schema ]]; then
    curl -fsS -o "$2" "$url"
  else
    fill_search_cache fresh_starts "$url" "$2" "$work/server.log"
  fi
}

start_search_fakes "$cards"

# nginx serves the first binary's answer, with its content type.
start_fresh "${binaries[0]}" "$work/answer"
type="$(curl -fsS -o /dev/null -w '%{content_type}' "http://127.0.0.1:$server_port$path")"
stop_server
mkdir -p "$work/root/api"
cp "$work/answer" "$work/root${path%%\?*}"
start_nginx "$work/root" "$type"
theirs="http://127.0.0.1:$nginx_port$path"
wait_for "$theirs"

sizes="$(wc -c <"$work/answer") bytes"
if ((${#binaries[@]} > 1)); then
  start_fresh "${binaries[1]}" "$work/answer-other"
  stop_server
  sizes="$sizes ($(wc -c <"$work/answer-other") bytes from other)"
fi
echo "fresh starts: $path, $sizes; $starts starts of each; wrk -t$threads -c$conns -d$duration after $warm; $pinning"
for i in "${!binaries[@]}"; do echo "  ${names[$i]}: ${binaries[$i]}"; done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One measured start of binary `i`; sets figures to "answers/s
# cpu-µs-per-answer".
measure_start() {  # index
  start_fresh "${binaries[$1]}" "$work/answer-$1"
  local url="http://127.0.0.1:$server_port$path"
  duration="$warm" measure "$url" "$server_pid" >/dev/null
  figures="$(measure "$url" "$server_pid")"
  stop_server
}

ways=$((${#binaries[@]} + 1))  # the binaries, then nginx
declare -A rate cpu
for ((round = 1; round <= starts; round++)); do
  for ((k = 0; k < ways; k++)); do
    w=$(((k + round - 1) % ways))
    if ((w < ${#binaries[@]})); then
      measure_start "$w"
    else
      figures="$(measure "$theirs" "$nginx_pid")"
    fi
    read -r r c <<<"$figures"
    rate[$w,$round]=$r
    cpu[$w,$round]=$c
  done
  line="start $round:"
  for i in "${!binaries[@]}"; do
    line="$line ${names[$i]} ${rate[$i,$round]}/s ($(awk -v a="${rate[$i,$round]}" -v b="${rate[$((ways - 1)),$round]}" \
      'BEGIN { printf "x%.2f", (b > 0 ? a / b : 0) }') nginx, ${cpu[$i,$round]} µs CPU each),"
  done
  echo "$line nginx ${rate[$((ways - 1)),$round]}/s"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Every start's ratio to its nginx round, of all binaries: the best of
# them is what a start that is not slow reaches.
ratio() {  # way round
  awk -v a="${rate[$1,$2]}" -v b="${rate[$((ways - 1)),$2]}" 'BEGIN { printf "%.3f\n", (b > 0 ? a / b : 0) }'
}
best=0
for i in "${!binaries[@]}"; do
  for ((round = 1; round <= starts; round++)); do
    best="$(awk -v a="$best" -v b="$(ratio "$i" "$round")" 'BEGIN { print (b > a ? b : a) }')"
  done
done
spread() {  # numbers...: "least median most"
  printf '%s %s %s' "$(printf '%s\n' "$@" | sort -g | head -1)" "$(median "$@")" "$(printf '%s\n' "$@" | sort -g | tail -1)"
}
for w in $(seq 0 $((ways - 1))); do
  rates=() cpus_each=() ratios=()
  slow=0
  for ((round = 1; round <= starts; round++)); do
    rates+=("${rate[$w,$round]}")
    cpus_each+=("${cpu[$w,$round]}")
    if ((w < ways - 1)); then
      ratios+=("$(ratio "$w" "$round")")
      slow=$((slow + $(awk -v a="${ratios[-1]}" -v b="$best" 'BEGIN { print (a < 0.8 * b ? 1 : 0) }')))
    fi
  done
  read -r lo mid hi <<<"$(spread "${rates[@]}")"
  if ((w == ways - 1)); then
    echo "nginx: answers/s least $lo median $mid most $hi; CPU µs/answer median $(median "${cpus_each[@]}")"
  else
    read -r rlo rmid rhi <<<"$(spread "${ratios[@]}" | awk '{ printf "%.2f %.2f %.2f", $1, $2, $3 }')"
    echo "${names[$w]}: answers/s least $lo median $mid most $hi; x nginx least $rlo median $rmid most $rhi;" \
      "CPU µs/answer median $(median "${cpus_each[@]}"); $slow of $starts starts under 0.8x the best"
  fi
done
