# One part of bench/compare_builds.sh, which sources this file: runs the
# part's command with its report in $out/NAME.txt (standard error in
# NAME.err); a part that fails is noted with its command's own exit status,
# and the run goes on. `note` and `out` are the sourcing script's.
part() {  # name command...
  local name="$1"
  shift
  note "$name"
  local status=0
  "$@" >"$out/$name.txt" 2>"$out/$name.err" || status=$?
  if ((status != 0)); then
    echo "compare_builds: $name failed (exit $status); see $out/$name.err" >&2
    tail -5 "$out/$name.err" >&2
  fi
}
