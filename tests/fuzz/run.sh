#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, from its seed corpus
# (tests/fuzz/corpus/<target>), and prints each one's executions. Inputs that
# found new coverage go to BUILD_DIR/corpus/<target>, a crashing input to
# BUILD_DIR/crashes/; any crash fails the run.
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: run.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for binary in "$build"/fuzz_*; do
  [ -f "$binary" ] && [ -x "$binary" ] || continue
  target=${binary##*/fuzz_}
  mkdir -p "$build/corpus/$target"
  log="$build/fuzz_$target.log"
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$build/crashes/$target-" "$build/corpus/$target" "$here/corpus/$target" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "fuzz_$target: FAILED after ${runs:-?} executions (log: $log)"
    grep -E "ERROR|SUMMARY|invariant broken|^    #[0-9]" "$log" | head -30
  else
    echo "fuzz_$target: ${runs:-?} executions in ${seconds}s, no crash"
  fi
done
[ ${#failed[@]} -eq 0 ]
