#!/usr/bin/env bash
# Runs one fuzz target for a while, at the lowest CPU priority:
#   fuzz/run.sh BUILD_DIR TARGET SECONDS
# New inputs go to BUILD_DIR/corpus/TARGET (the committed seeds in
# fuzz/corpus/TARGET are read, never written); a crash is written to
# BUILD_DIR/artifacts/TARGET/ and ends the run with a non-zero status. The last
# lines of the log give exec/s, edges covered (cov) and features (ft).
# FUZZ_TIMEOUT (seconds, default 10) bounds one input; libFuzzer counts wall time,
# so a run that may be paused (SIGSTOP while the machine benchmarks) needs more.
set -euo pipefail
build=$1 target=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
# The longest input worth trying is the third word of the target's line.
max_len=$(awk -v t="$target" '$1 == t { print $3 }' "$here/targets.txt")
if [ -z "$max_len" ]; then
  echo "fuzz/targets.txt lists no target $target" >&2
  exit 2
fi
log="$build/logs/$target.log"
echo "fuzz_$target: ${seconds}s, log $log"
status=0
nice -n 19 "$build/fuzz_$target" "$build/corpus/$target" "$here/corpus/$target" \
  -dict="$here/quorvantis.dict" -max_total_time="$seconds" -max_len="$max_len" -timeout="${FUZZ_TIMEOUT:-10}" \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
  >"$log" 2>&1 || status=$?
grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -1 || true
grep -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
if [ $status -ne 0 ]; then
  echo "fuzz_$target found a crash; see $log and $build/artifacts/$target/"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true
fi
exit $status
