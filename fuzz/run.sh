#!/usr/bin/env bash
# Runs every fuzz target built in build/fuzz for SECONDS each and fails on the
# first finding (crash, leak, timeout, property violation).
#   fuzz/run.sh SECONDS          keeps what it learns in build/fuzz/corpus
#   fuzz/run.sh SECONDS --seeds  starts from the committed seeds alone, with
#                                a fixed seed: the short pass of `make test`
# A finding is saved as build/fuzz/findings/<target>-crash-...; rerun it with
# build/fuzz/<target>_fuzzer <that file>.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [--seeds]}
mode=${2:-}
targets=(command_line line_scanner text_rules)
out=build/fuzz
mkdir -p "$out/findings" "$out/logs"

for t in "${targets[@]}"; do
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$out/findings/$t-")
  [ -f "fuzz/$t.dict" ] && options+=(-dict="fuzz/$t.dict")
  if [ "$mode" = --seeds ]; then
    corpus="$out/seed-pass/$t"
    rm -rf "$corpus"
    options+=(-seed=1)
  else
    corpus="$out/corpus/$t"
  fi
  mkdir -p "$corpus"
  log="$out/logs/$t.log"
  # New inputs go to the first directory; the committed seeds stay as they are.
  if ! "$out/${t}_fuzzer" "${options[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -v "^#[0-9]" "$log" | tail -n 60  # without the progress lines
    echo "fuzz: $t found a fault; the input is under $out/findings, the log in $log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  echo "fuzz: $t: $runs executions in ${seconds} s ($rate/s), nothing found"
done
