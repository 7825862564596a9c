#!/usr/bin/env python3
"""Prints the benchmark summary from the files bench/run.sh leaves in its
results folder: hyperfine JSON, peak RSS from GNU time, check outcomes.

usage: summarize.py RESULTS_DIR A,B,C
"""

import json
import os
import sys

RSS_LIMIT_MIB = 32
# Targets: linefunnel/ripgrep time ratio at most this (filter), wc -w time
# over linefunnel time at least this (wordcount).
FILTER_MAX_RATIO = {"A": 2.0, "B": 1.5, "C": 2.0}
WORDCOUNT_MIN_SPEEDUP = {"A": 8.0}


def medians(path):
    """Median wall time per command name, or {} when not benchmarked."""
    try:
        with open(path) as f:
            return {r["command"]: r["median"] for r in json.load(f)["results"]}
    except FileNotFoundError:
        return {}


def rss_mib(path):
    try:
        with open(path) as f:
            return int(f.read().split()[-1]) / 1024
    except (FileNotFoundError, IndexError, ValueError):
        return None


def seconds(t):
    return f"{t:.3f} s" if t is not None else "-"


def main():
    results, corpora = sys.argv[1], sys.argv[2].split(",")
    checks = {}
    try:
        with open(os.path.join(results, "checks.txt")) as f:
            for line in f:
                corpus, mode, outcome = line.split()
                checks[(corpus, mode)] = outcome
    except FileNotFoundError:
        pass

    header = ("corpus", "mode", "linefunnel", "ripgrep", "grep", "wc -w",
              "ratio", "target", "peak RSS", "check")
    rows = []
    for c in corpora:
        for mode in ("filter", "wordcount"):
            times = medians(os.path.join(results, f"{c}-{mode}.json"))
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
            rows.append((c, mode, seconds(lf), seconds(rg),
                         seconds(grep.get("grep")), seconds(wc), ratio, target,
                         rss_text, checks.get((c, mode), "-")))

    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    print(f"Summary (median wall times; peak RSS target < {RSS_LIMIT_MIB} MiB)")
    for r in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
