#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build tree, each for a given time.
#   fuzz/run.sh <build tree> <seconds> [jobs at once] [target ...]
# With no target named, every target that the tree lists (fuzz_targets.txt) runs. Each runs on
# a working corpus in <tree>/corpus/<target>, seeded read-only from fuzz/corpus/<target>, and
# writes a finding to <tree>/artifacts/<target>/; its log is <tree>/logs/<target>.log. The run
# fails when any target found something.
set -euo pipefail
tree=$1
seconds=$2
jobs=${3:-1}
shift 3 || shift $#
here="$(cd "$(dirname "$0")" && pwd)"
if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$tree/fuzz_targets.txt")
fi
mkdir -p "$tree/logs"
# Stack traces with function names, where a symbolizer is installed.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

run_one() {
  local t=$1
  mkdir -p "$tree/corpus/$t" "$tree/artifacts/$t"
  local seeds=()
  [[ -d "$here/corpus/$t" ]] && seeds=("$here/corpus/$t")
  # -timeout: one input taking longer than 10 s is a finding (a hang); -rss_limit_mb: so is a
  # run holding more than 2 GiB.
  if "$tree/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$tree/artifacts/$t/" "$tree/corpus/$t" "${seeds[@]}" >"$tree/logs/$t.log" 2>&1; then
    echo "$t: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$tree/logs/$t.log" | grep -o '[0-9]*$') runs in ${seconds} s)"
  else
    echo "$t: FINDING, see $tree/logs/$t.log and $tree/artifacts/$t/"
    tail -n 40 "$tree/logs/$t.log"
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
