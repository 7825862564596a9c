#!/usr/bin/env bash
# Times linefunnel against ripgrep, grep and wc -w on generated corpora (see
# bench/gen_corpus.py), checks that their answers agree, measures peak memory
# and prints a summary; with API, also times the posting mode against curl
# (bench/apicall.sh). Builds nothing; run `make bench` to build first.
#
#   LINEFUNNEL=path     the binary (default build/release/linefunnel)
#   LINEFUNNEL_BEFORE=path  a second binary, e.g. from before a change, timed
#                       beside the first in alternating rounds
#                       (bench/rounds.py), warm as well as cold
#   BENCH_CORPORA=A,B,C,API the corpora to use; API is the apicall benchmark
#   BENCH_RUNS=N        timed runs per command (default 5, 3 on B; grep <= 3)
#   BENCH_COLD=1        every timed run from a cold page cache, linefunnel and
#                       ripgrep in alternating rounds (bench/rounds.py;
#                       root only); grep and wc -w are left out
#   BENCH_CPUS=LIST     runs everything on these processors only (taskset
#                       -c LIST, e.g. 0,1): compares on two cores on a larger
#                       machine, where ripgrep's threads outnumber linefunnel's
#                       one consumer
#
# Exits non-zero when linefunnel's answer differs from ripgrep's or wc's, or
# when the apicall benchmark's checks fail.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything below, the tools compared with included, inherits the mask.
if [ -n "${BENCH_CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" "$0" "$@"
fi

bin=${LINEFUNNEL:-build/release/linefunnel}
before=${LINEFUNNEL_BEFORE:-}
corpora=${BENCH_CORPORA:-A,B,C,API}
cold=${BENCH_COLD:-0}
results=bench/results
# Byte order for sort, and the fastest grep and wc (the corpora are ASCII).
export LC_ALL=C

if [ "$cold" = 1 ] && ! [ -w /proc/sys/vm/drop_caches ]; then
  echo "BENCH_COLD=1 drops the page cache before every run: run it as root" >&2
  exit 2
fi
if [ ! -x "$bin" ]; then
  echo "no linefunnel binary at $bin: build it first or set LINEFUNNEL" >&2
  exit 2
fi
if [ -n "$before" ] && [ ! -x "$before" ]; then
  echo "no linefunnel binary at $before (LINEFUNNEL_BEFORE)" >&2
  exit 2
fi
for tool in rg grep wc hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh --bench)" >&2; exit 2; }
done

rm -rf "$results"
mkdir -p "$results"

# API is no corpus to generate: set it aside.
IFS=, read -ra selected <<<"$corpora"
files=() api=0
for c in "${selected[@]}"; do
  if [ "$c" = API ]; then api=1; else files+=("$c"); fi
done
file_corpora=$(IFS=,; echo "${files[*]}")

started=$SECONDS
if [ -n "$file_corpora" ]; then
  python3 bench/gen_corpus.py --corpora "$file_corpora"
  echo "corpora ready in $((SECONDS - started)) s; disk: $(du -sh bench/corpora | cut -f1)"
fi
# Freshly written pages are dirty; their write-back would slow the timings.
sync
# Other work on the machine skews the timings; say how busy it was.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); running on $(nproc) of $(nproc --all) processors"
# How far apart two busy threads' cores are moves linefunnel's times (see
# bench/core_distance.cpp): measured before each corpus, shown in the summary.
c++ -O2 -pthread bench/core_distance.cpp -o "$results/core_distance"
round_trip() {  # label
  echo "$1 $("$results/core_distance")" >>"$results/round-trips.txt"
}

q() { printf '%q' "$1"; }

# The commands under test, as shell strings for hyperfine.
lf_filter() { echo "$(q "${2:-$bin}") -dir $(q "$1") -keyword error"; }
lf_wordcount() { echo "$(q "${2:-$bin}") -dir $(q "$1") -mode wordcount"; }
rg_filter() { echo "rg -i --no-filename -g '*.txt' '(^|\s)error(\s|\$)' $(q "$1")"; }
grep_filter() { echo "grep -rwi --include='*.txt' error $(q "$1")"; }
# wc reads the files itself: a pipe from cat would cost it a copy, and would
# merge the last word of a file without a final line feed with the next
# file's first word. Its last line is the total (or the only file's count).
wc_words() { echo "find $(q "$1") -type f -name '*.txt' -print0 | wc -w --files0-from=-"; }

drop_caches_if_cold() {
  if [ "$cold" = 1 ]; then
    sync
    echo 3 >/proc/sys/vm/drop_caches
  fi
}

failed=0
check() {  # corpus mode PASS|FAIL message
  echo "$3  $1 $2: $4"
  echo "$1 $2 $3" >>"$results/checks.txt"
  [ "$3" = PASS ] || failed=1
}

# Runs linefunnel once under GNU time (directly: a shell around it would add
# its own RSS); the peak RSS in KiB is the last line of the .rss file.
run_measured() {  # corpus mode linefunnel-args...
  local out=$results/$1-$2 corpus=$1 mode=$2
  shift 2
  if ! /usr/bin/time -f %M -o "$out.rss" "$bin" "$@" >"$out.out"; then
    check "$corpus" "$mode" FAIL "linefunnel $*: $(head -1 "$out.rss")"
    return 1
  fi
}

verify_filter() {  # corpus dir
  local out=$results/$1-filter
  run_measured "$1" filter -dir "$2" -keyword error || return 0
  sed 's/^Filtered: //' "$out.out" | sort >"$out.sorted"
  bash -c "$(rg_filter "$2")" | sort >"$out.rg.sorted" || true  # rg exits 1 when nothing matches
  if cmp -s "$out.sorted" "$out.rg.sorted"; then
    check "$1" filter PASS "$(wc -l <"$out.sorted") lines, as ripgrep"
    rm -f "$out.sorted" "$out.rg.sorted" "$out.out"
  else
    check "$1" filter FAIL "$(wc -l <"$out.sorted") lines vs ripgrep's $(wc -l <"$out.rg.sorted"); first differences (< ripgrep only, > linefunnel only):"
    diff "$out.rg.sorted" "$out.sorted" | grep '^[<>]' | head -20 || true
  fi
}

verify_wordcount() {  # corpus dir
  local out=$results/$1-wordcount lf wc
  run_measured "$1" wordcount -dir "$2" -mode wordcount || return 0
  lf=$(sed -n 's/^Total Word Count: //p' "$out.out")
  wc=$(bash -c "$(wc_words "$2")" | tail -1 | awk '{print $1}')
  if [ -n "$lf" ] && [ "$lf" = "$wc" ]; then
    check "$1" wordcount PASS "$lf words, as wc -w"
  else
    check "$1" wordcount FAIL "linefunnel printed '$(head -c 200 "$out.out")', wc -w counts $wc"
  fi
}

timed() {  # name runs [-n label command]...
  local name=$1 runs=$2
  shift 2
  if [ "$cold" = 1 ]; then
    python3 bench/rounds.py --cold --runs "$runs" --export-json "$results/$name.json" "$@"
    return
  fi
  if [ -n "$before" ]; then
    python3 bench/rounds.py --runs "$runs" --export-json "$results/$name.json" "$@"
    return
  fi
  hyperfine --warmup 1 --runs "$runs" --export-json "$results/$name.json" \
    --output "$results/$name.hyperfine.out" "$@"
  rm -f "$results/$name.hyperfine.out"  # only there so output is really written
}

for c in "${files[@]}"; do
  dir=bench/corpora/$c
  echo
  echo "=== corpus $c ($(du -sh "$dir" | cut -f1), $(find "$dir" -type f -name '*.txt' | wc -l) .txt files)"
  # Every tool should read from memory, not from disk, unless cold; then the
  # checks' runs (peak RSS among them) start cold too.
  [ "$cold" = 1 ] || find "$dir" -type f -exec cat {} + >/dev/null

  round_trip "$c"
  drop_caches_if_cold
  verify_filter "$c" "$dir"
  drop_caches_if_cold
  verify_wordcount "$c" "$dir"

  # Cold runs vary much more from run to run: more pairs for a steady median.
  if [ "$cold" = 1 ]; then runs=11 runsB=5; else runs=5 runsB=3; fi
  [ "$c" = B ] && runs=$runsB
  runs=${BENCH_RUNS:-$runs}
  beside=()
  [ -z "$before" ] || beside=(-n before "$(lf_filter "$dir" "$before")")
  timed "$c-filter" "$runs" -n linefunnel "$(lf_filter "$dir")" "${beside[@]}" -n ripgrep "$(rg_filter "$dir")"
  if [ "$c" != B ] && [ "$cold" != 1 ]; then
    # grep -w also takes "error:" or "(error)" as a match: a speed reference only.
    timed "$c-filter-grep" "$((runs < 3 ? runs : 3))" -n grep "$(grep_filter "$dir")"
    [ -z "$before" ] || beside=(-n before "$(lf_wordcount "$dir" "$before")")
    timed "$c-wordcount" "$runs" -n linefunnel "$(lf_wordcount "$dir")" "${beside[@]}" -n "wc -w" "$(wc_words "$dir")"
  fi
done

if [ "$api" = 1 ]; then
  echo
  round_trip API
  LINEFUNNEL=$bin bench/apicall.sh || failed=1
fi

echo
BENCH_COLD=$cold python3 bench/summarize.py "$results" "$corpora"
exit "$failed"
