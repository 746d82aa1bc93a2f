#!/usr/bin/env bash
# Runs every fuzz target in $1 for $2 seconds, one process (one core) each, all at
# once. Each starts from its seeds in fuzz/corpus/<target>/ and grows a working corpus
# in <build>/corpus/<target>/; findings go to <build>/findings/<target>/.
# Prints executions, coverage and the outcome of each.
set -u
bin=${1:?fuzz binaries folder}
seconds=${2:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(dirname "$bin")
pids=()
names=()
for target in "$bin"/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$work/corpus/$name" "$work/findings/$name"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/findings/$name/" "$work/corpus/$name" "$root/fuzz/corpus/$name" \
    > "$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
status=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then outcome=clean; else outcome=FAILED; status=1; fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$name.log" | tail -1)
  echo "$name: $outcome, ${execs:-?} executions, $cov, corpus $(ls "$work/corpus/$name" | wc -l) inputs"
done
exit $status
