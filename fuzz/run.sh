#!/bin/sh
# Runs a libFuzzer target for a bounded time from the seeds and prints one
# line: "fuzz: N runs, C crashes (TARGET)".
# Usage: run.sh BINARY SEEDS WORKDIR SECONDS [MAX_LEN]
# MAX_LEN is the largest input tried (4096 bytes when not given).
set -u
binary=$1 seeds=$2 work=$3 seconds=$4 max_len=${5:-4096}
# Crashes of an earlier run are not this one's.
rm -rf "$work/crashes"
mkdir -p "$work/corpus" "$work/crashes"
cp "$seeds"/* "$work/corpus/" 2>/dev/null
"$binary" -seed=1 -max_total_time="$seconds" -max_len="$max_len" -artifact_prefix="$work/crashes/" \
    "$work/corpus" >"$work/log" 2>&1
status=$?
runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log" | tail -n 1)
if [ -z "$runs" ]; then
    runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$work/log" | tail -n 1)
fi
crashes=$(ls "$work/crashes" | wc -l)
[ "$status" -ne 0 ] && [ "$crashes" -eq 0 ] && crashes=1
echo "fuzz: ${runs:-0} runs, $crashes crashes ($(basename "$binary"))"
[ "$status" -eq 0 ] && [ "$crashes" -eq 0 ]
