#!/usr/bin/env bash
# Runs every fuzz target (one per fuzz/*_fuzzer.cpp) for SECONDS each, one
# after the other, and fails on the first finding (crash, leak, timeout,
# property violation).
#   fuzz/run.sh SECONDS          keeps what it learns in BUILD/corpus
#   fuzz/run.sh SECONDS --seeds  starts from the committed seeds alone, with
#                                a fixed seed: the short pass of `make test`
# BUILD is $FUZZ_BUILD_DIR, build/fuzz by default. A finding is saved as
# BUILD/findings/<target>-crash-...; rerun it with BUILD/<target>_fuzzer <that
# file>. Each target's line gives its executions, their rate and the coverage
# reached (cov: edges, ft: features), so a slow or stuck target shows.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [--seeds]}
mode=${2:-}
out=${FUZZ_BUILD_DIR:-build/fuzz}
targets=()
for source in fuzz/*_fuzzer.cpp; do
  t=${source#fuzz/}
  targets+=("${t%_fuzzer.cpp}")
done
mkdir -p "$out/findings" "$out/logs"

for t in "${targets[@]}"; do
  if [ ! -x "$out/${t}_fuzzer" ]; then
    echo "fuzz: $out/${t}_fuzzer is not built (make fuzz-build)" >&2
    exit 1
  fi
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
  # The last status line, DONE at the end: "#N DONE cov: C ft: F corp: K/S ...".
  status=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$status")
  echo "fuzz: $t: ${runs:-?} executions in ${seconds} s (${rate:-?}/s), cov ${cov:-?}, ft ${ft:-?}," \
       "corpus ${corp:-?} inputs, nothing found"
done
