#!/usr/bin/env python3
"""Prints the benchmark summary from the files bench/run.sh leaves in its
results folder: hyperfine JSON, peak RSS from GNU time, check outcomes, and
those of bench/apicall.sh when API is among the corpora.

usage: summarize.py RESULTS_DIR A,B,C,API
"""

import json
import os
import sys

RSS_LIMIT_MIB = 32
# Targets: linefunnel/ripgrep time ratio at most this (filter), wc -w time
# over linefunnel time at least this (wordcount); cold (BENCH_COLD=1) has
# filter targets of its own and no wc -w runs.
COLD = os.environ.get("BENCH_COLD") == "1"
FILTER_MAX_RATIO = {"A": 1.0, "B": 1.0} if COLD else {"A": 1.3, "B": 1.0, "C": 0.8}
WORDCOUNT_MIN_SPEEDUP = {} if COLD else {"A": 15.0, "C": 15.0}
# apicall: linefunnel/curl time ratio at most this, per protocol.
API_MAX_RATIO = {"http1.1": 0.5, "http2": 0.6}


def load(path):
    """The timing record per command name, or {} when not benchmarked."""
    try:
        with open(path) as f:
            return {r["command"]: r for r in json.load(f)["results"]}
    except FileNotFoundError:
        return {}


def medians(path):
    """Median wall time per command name, or {} when not benchmarked."""
    return {name: r["median"] for name, r in load(path).items()}


def spread(record):
    """min-max of the timed runs, when the record has them."""
    if not record or "min" not in record:
        return ""
    return f"{record['min']:.3f}-{record['max']:.3f}"


def timing(record):
    """The median wall time with its spread, or "-"."""
    if not record:
        return "-"
    extent = spread(record)
    return f"{record['median']:.3f} s" + (f" ({extent})" if extent else "")


def cpu(record):
    """Mean CPU time (user + system) per run, or "-"."""
    if not record or "user" not in record:
        return "-"
    return f"{record['user'] + record['system']:.3f} s"


def rss_mib(path):
    try:
        with open(path) as f:
            return int(f.read().split()[-1]) / 1024
    except (FileNotFoundError, IndexError, ValueError):
        return None


def seconds(t):
    return f"{t:.3f} s" if t is not None else "-"


def print_table(title, header, rows):
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print(title)
    for r in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())


def api_summary(results, checks, trip):
    rows = []
    for protocol, server in (("http1.1", "nginx"), ("http2", "nghttpd")):
        records = load(os.path.join(results, f"api-{protocol}.json"))
        lfRecord, curlRecord = records.get("linefunnel"), records.get("curl")
        lf = lfRecord and lfRecord["median"]
        curl = curlRecord and curlRecord["median"]
        ratio = target = ""
        if lf and curl:
            limit = API_MAX_RATIO[protocol]
            ratio = f"{lf / curl:.2f}x curl"
            target = f"<= {limit}x {'ok' if lf / curl <= limit else 'MISS'}"
        outcomes = {checks.get(("API", f"{protocol}-{c}"))
                    for c in ("linefunnel", "curl", "timing")} - {None}
        check = "-" if not outcomes else ("PASS" if outcomes == {"PASS"} else "FAIL")
        rows.append((f"{protocol} ({server})", timing(lfRecord), cpu(lfRecord), timing(curlRecord),
                     cpu(curlRecord), ratio, target, check))
    print_table(f"apicall, 5,000 lines over one connection (median wall time (min-max); mean CPU time;"
                f" round trip between two threads {trip})",
                ("protocol", "linefunnel", "CPU", "curl", "CPU", "ratio", "target", "check"), rows)
    rss = rss_mib(os.path.join(results, "api-memory.rss"))
    rss_text = "-" if rss is None else (
        f"{rss:.1f} MiB {'ok' if rss < RSS_LIMIT_MIB else 'HIGH'}")
    print(f"apicall peak RSS, 1,000,000 lines waiting on a slow endpoint: {rss_text}"
          f" (target < {RSS_LIMIT_MIB} MiB; check {checks.get(('API', 'memory'), '-')})")


def main():
    results, corpora = sys.argv[1], sys.argv[2].split(",")
    api = "API" in corpora
    corpora = [c for c in corpora if c != "API"]
    checks = {}
    try:
        with open(os.path.join(results, "checks.txt")) as f:
            for line in f:
                corpus, mode, outcome = line.split()
                checks[(corpus, mode)] = outcome
    except FileNotFoundError:
        pass

    # The cache line round trip between two threads before each corpus.
    trips = {}
    try:
        with open(os.path.join(results, "round-trips.txt")) as f:
            for line in f:
                label, ns = line.split()
                trips[label] = f"{ns} ns"
    except FileNotFoundError:
        pass

    header = ("corpus", "mode", "linefunnel", "CPU", "ripgrep", "CPU", "grep", "wc -w",
              "ratio", "target", "peak RSS", "check", "round trip")
    rows, beside = [], []
    for c in corpora:
        for mode in ("filter", "wordcount"):
            records = load(os.path.join(results, f"{c}-{mode}.json"))
            times = {name: r["median"] for name, r in records.items()}
            if "before" in records:
                now, then = records["linefunnel"], records["before"]
                beside.append((c, mode, seconds(now["median"]), spread(now), seconds(then["median"]),
                               spread(then), f"{now['median'] / then['median']:.2f}x"))
            grep = medians(os.path.join(results, f"{c}-{mode}-grep.json"))
            lf = times.get("linefunnel")
            rg, wc = times.get("ripgrep"), times.get("wc -w")
            ratio = target = ""
            if mode == "filter" and lf and rg:
                value, limit = lf / rg, FILTER_MAX_RATIO.get(c)
                ratio = f"{value:.2f}x rg"
                if limit:
                    target = f"<= {limit}x {'ok' if value <= limit else 'MISS'}"
            elif mode == "wordcount" and lf and wc:
                value, limit = wc / lf, WORDCOUNT_MIN_SPEEDUP.get(c)
                ratio = f"{value:.1f}x faster"
                if limit:
                    target = f">= {limit:g}x {'ok' if value >= limit else 'MISS'}"
            rss = rss_mib(os.path.join(results, f"{c}-{mode}.rss"))
            rss_text = "-" if rss is None else (
                f"{rss:.1f} MiB {'ok' if rss < RSS_LIMIT_MIB else 'HIGH'}")
            rows.append((c, mode, timing(records.get("linefunnel")), cpu(records.get("linefunnel")),
                         timing(records.get("ripgrep")), cpu(records.get("ripgrep")),
                         seconds(grep.get("grep")), seconds(wc), ratio, target,
                         rss_text, checks.get((c, mode), "-"), trips.get(c, "-")))

    if rows:
        cache = "cold page cache, pairwise" if COLD else "warm page cache"
        print_table(f"Summary ({cache}; {len(os.sched_getaffinity(0))} of {os.cpu_count()} processors;"
                    f" median wall time (min-max); mean CPU time, user + system;"
                    f" peak RSS target < {RSS_LIMIT_MIB} MiB)",
                    header, rows)
    if beside:
        print()
        print_table("linefunnel beside the LINEFUNNEL_BEFORE binary, alternating rounds (median, min-max)",
                    ("corpus", "mode", "now", "spread", "before", "spread", "now/before"), beside)
    if api:
        if rows:
            print()
        api_summary(results, checks, trips.get("API", "-"))


if __name__ == "__main__":
    main()
