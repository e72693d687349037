#!/usr/bin/env bash
# Runs each libFuzzer target of a build directory for a set time (and at
# most a set number of inputs), one at a time on one core, and prints one
# line per target: inputs executed and what was found. Each target grows a
# working corpus under BUILD/corpus/<name> from its committed seeds in
# tests/fuzz/corpus/<name>; findings go to BUILD/artifacts/, full output to
# BUILD/logs/<name>.log. Exits non-zero when any target found something.
#
# usage: tools/run_fuzz.sh BUILD_DIR SECONDS [MAX_RUNS]
set -uo pipefail
cd "$(dirname "$0")/.."

build=$1
seconds=$2
runs=${3:-}
mkdir -p "$build/logs" "$build/artifacts"
failed=()
for bin in "$build"/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  target=${name#fuzz_}
  seeds=tests/fuzz/corpus/$target
  work=$build/corpus/$target
  log=$build/logs/$target.log
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/artifacts/$target-")
  [ -n "$runs" ] && args+=(-runs="$runs")
  "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  corpus=$(ls "$work" | wc -l)
  if [ $rc -eq 0 ]; then
    echo "fuzz $target: ${execs:-?} inputs, no findings (working corpus $corpus files)"
  else
    echo "fuzz $target: FAILED after ${execs:-?} inputs (exit $rc); log $log"
    grep -E "ERROR:|runtime error|fuzz check failed|SUMMARY|Test unit written" "$log" | head -n 8
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
