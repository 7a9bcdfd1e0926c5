#!/usr/bin/env bash
# This tree's bench build against another commit's, side by side in one run:
# the other commit is checked out in a worktree of its own
# (build/compare/SHA) and built there (`scripts/build bench`, so ccache
# serves what the two share), and this tree's benches drive both builds'
# tq-search and tq-bridge, taking turns, with the servers and the load on
# CPUs of their own (BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS). Ends with one
# table of every figure: this tree, the other, and this over the other.
#
#   bench/compare_builds.sh [-quick] [-starts N] [-rounds N] [-only PARTS] [-j JOBS] COMMIT
#
# The parts, all by default (-only takes a comma list of them):
#   schema    /api/schema against nginx, over fresh starts (bench/fresh_starts.sh)
#   search    a cache-hit search of 200 cards against nginx, the same way
#   burst     small answers' latency right after a burst of large renders, over fresh
#             starts (bench/after_burst.sh)
#   rendered  large answers rendered for each request and stored (rendered_answers -other)
#   media     the media relay's rate and CPU a GiB of both tq-search builds and of both
#             bridges' byte proxies (media_relay_bench; root)
#   relay     the bridge relay over WebSocket (relay_throughput with both bridges; root)
#   bounds    the request bounds' held figures (request_bounds of each build in turn)
#   clients   the client bounds' (client_bounds of each build in turn; root)
#   hostile   the memory of hostile outside answers: gzip bombs, endless bodies, a limit's
#             worth of empty elements (hostile_answers of each build in turn)
#   iptv      stalled /bridge/iptv readers (request_bounds -iptv, both builds at once;
#             root, over 5 minutes)
# Parts that need root are left out, with a note, when not run as root.
# A whole run takes about 35 minutes besides the builds; -quick (about 13,
# without iptv unless -only names it) runs 4 fresh starts, fewer rounds,
# shorter windows and the request bounds without their slow clients.
# -starts (fresh starts of each build; 10, quick 4) and -rounds (of rendered,
# media and relay; 4, 9 and 9, quick 2, 5 and 5) override either. -j is the
# build's jobs (default 5).
# Each part's own report stays in build/compare/SHA-run/ beside the table.
set -euo pipefail

usage() {
  awk 'NR > 1 { if (!/^#/) exit; print }' "$0" >&2
  exit 2
}

quick=0
starts=""
rounds=""
only=""
jobs=5
while (($# > 0)); do
  case "$1" in
    -quick) quick=1 ;;
    -starts) starts="${2:?}"; shift ;;
    -rounds) rounds="${2:?}"; shift ;;
    -only) only="${2:?}"; shift ;;
    -j) jobs="${2:?}"; shift ;;
    -h | -help | --help) usage ;;
    -*) echo "compare_builds: unknown flag $1" >&2; usage ;;
    *) break ;;
  esac
  shift
done
(($# == 1)) || usage

cd "$(dirname "$0")/.."
here="$PWD"
all_parts=(schema search burst rendered media relay bounds clients hostile iptv)
root_parts=" media relay clients iptv "
if [[ -n "$only" ]]; then
  IFS=, read -r -a parts <<<"$only"
  for p in "${parts[@]}"; do
    [[ " ${all_parts[*]} " == *" $p "* ]] || { echo "compare_builds: no part \"$p\" (${all_parts[*]})" >&2; exit 2; }
  done
elif ((quick)); then
  parts=(schema search burst rendered media relay bounds clients hostile)
else
  parts=("${all_parts[@]}")
fi
if [[ "$(id -u)" != 0 ]]; then
  kept=()
  for p in "${parts[@]}"; do
    if [[ "$root_parts" == *" $p "* ]]; then
      echo "compare_builds: $p needs root; left out" >&2
    else
      kept+=("$p")
    fi
  done
  parts=("${kept[@]}")
fi
runs() { [[ " ${parts[*]} " == *" $1 "* ]]; }

sha="$(git rev-parse --verify "$1^{commit}")"
short="$(git rev-parse --short=7 "$sha")"
tree="build/compare/$short"
out="build/compare/$short-run"
mkdir -p build/compare
rm -rf "$out"
mkdir -p "$out"
began=$SECONDS
note() { echo "[$(date +%H:%M:%S)] $*"; }

# The other commit's worktree and its bench build of the two programs.
if [[ ! -e "$tree/.git" ]]; then
  git worktree prune  # one whose folder went with an earlier build/
  git worktree add --detach "$tree" "$sha" >/dev/null
elif [[ "$(git -C "$tree" rev-parse HEAD)" != "$sha" ]]; then
  git -C "$tree" checkout --detach -q "$sha"
fi
note "building $short in $tree"
(cd "$tree" && env -u TQ_BUILD_DIR scripts/build bench -j "$jobs" tq-search tq-bridge) >"$out/build-other.log" 2>&1 ||
  { tail -30 "$out/build-other.log" >&2; exit 1; }
note "building this tree ($(git rev-parse --short=7 HEAD)$(git diff --quiet HEAD || echo ', with changes'))"
env -u TQ_BUILD_DIR scripts/build bench -j "$jobs" tq-search tq-bridge rendered_answers media_relay_bench \
  relay_throughput request_bounds client_bounds hostile_answers >"$out/build-this.log" 2>&1 ||
  { tail -30 "$out/build-this.log" >&2; exit 1; }

bench="$here/build/bench/bench"
this_search="$here/build/bench/stream/search/tq-search"
this_bridge="$here/build/bench/stream/bridge/tq-bridge"
other_search="$here/$tree/build/bench/stream/search/tq-search"
other_bridge="$here/$tree/build/bench/stream/bridge/tq-bridge"
{
  echo "this: $(git rev-parse --short=7 HEAD)$(git diff --quiet HEAD || echo ' with changes') $this_search"
  echo "other: $short $other_search"
} >"$out/builds.txt"

if ((quick)); then
  starts="${starts:-4}"
  burst_starts=2
  fresh_window=3s
  rendered_flags=(-rounds "${rounds:-2}" -seconds 4 -warm 2)
  media_args=(256 "${rounds:-5}")
  relay_args=(256 "${rounds:-5}")
  bounds_flags=(-rows framing,search,firmware,search-burst,library-burst,guides)
else
  starts="${starts:-10}"
  burst_starts=4
  fresh_window=5s
  rendered_flags=(${rounds:+-rounds "$rounds"})
  media_args=(256 "${rounds:-9}")
  relay_args=(256 "${rounds:-9}")
  bounds_flags=()
fi

source bench/compare_part.sh

runs schema && part schema env BENCH_STARTS="$starts" WRK_DURATION="$fresh_window" \
  bench/fresh_starts.sh schema "$this_search" "$other_search"
runs search && part search env BENCH_STARTS="$starts" WRK_DURATION="$fresh_window" \
  bench/fresh_starts.sh search "$this_search" "$other_search"
runs burst && part burst env BENCH_STARTS="$burst_starts" bench/after_burst.sh "$this_search" "$other_search"
runs rendered && part rendered "$bench/rendered_answers" -search "$this_search" -other "$other_search" \
  "${rendered_flags[@]}"
runs media && part media "$bench/media_relay_bench" -search "$this_search" -other "$other_search" \
  -other-bridge "$other_bridge" "${media_args[@]}" "$this_bridge"
runs relay && part relay "$bench/relay_throughput" "${relay_args[@]}" "$this_bridge" "$other_bridge"
# The bounds count what a server holds, not how fast it goes: one run of
# each build after the other is enough.
if runs bounds; then
  part bounds-this "$bench/request_bounds" -search "$this_search" -bridge "$this_bridge" "${bounds_flags[@]}"
  part bounds-other "$bench/request_bounds" -search "$other_search" -bridge "$other_bridge" "${bounds_flags[@]}"
fi
if runs clients; then
  part clients-this "$bench/client_bounds" -search "$this_search" -bridge "$this_bridge"
  part clients-other "$bench/client_bounds" -search "$other_search" -bridge "$other_bridge"
fi
if runs hostile; then
  part hostile-this "$bench/hostile_answers" -search "$this_search"
  part hostile-other "$bench/hostile_answers" -search "$other_search"
fi
# Mostly waiting out the bridge's stall limit: both builds at once.
if runs iptv; then
  note "iptv (both builds at once)"
  "$bench/request_bounds" -rows '' -iptv -bridge "$this_bridge" >"$out/iptv-this.txt" 2>"$out/iptv-this.err" &
  iptv_this=$!
  "$bench/request_bounds" -rows '' -iptv -bridge "$other_bridge" >"$out/iptv-other.txt" 2>"$out/iptv-other.err" &
  iptv_other=$!
  wait "$iptv_this" || echo "compare_builds: iptv of this tree failed; see $out/iptv-this.err" >&2
  wait "$iptv_other" || echo "compare_builds: iptv of $short failed; see $out/iptv-other.err" >&2
fi

minutes="$(awk -v s=$((SECONDS - began)) 'BEGIN { printf "%.1f", s / 60 }')"
{
  echo "builds compared ($minutes minutes; parts: ${parts[*]}):"
  sed 's/^/  /' "$out/builds.txt"
  python3 bench/compare_table.py "$out"
} | tee "$out/table.txt"
