#!/usr/bin/env python3
"""Times commands in alternating rounds: each round runs every command once,
and the order flips from one round to the next, so drift over the run (other
work, heat, the page cache) hits all of them alike. With --cold the page
cache is dropped before every command, so each meets the disk in the same
state (root only); without it one untimed round warms the cache first.
Writes hyperfine's JSON shape (command names, medians, all times, mean user
and system CPU time), which bench/summarize.py reads.

usage: rounds.py [--cold] --runs N --export-json FILE -n NAME COMMAND [-n NAME COMMAND]...
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run(command, output):
    """Wall time and CPU time (user, system) of one run of `command`."""
    # Output to a real file, as hyperfine's --output: GNU grep stops at the
    # first match when it sees its output is /dev/null.
    with open(output, "wb") as out:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.monotonic()
        subprocess.run(["bash", "-c", command], stdout=out, check=False)
        wall = time.monotonic() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cold", action="store_true")
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--export-json", required=True)
    args, rest = p.parse_known_args()
    # The rest is -n NAME COMMAND, repeated, as hyperfine takes it.
    if len(rest) % 3 != 0 or rest[0::3] != ["-n"] * (len(rest) // 3):
        sys.exit("rounds.py: expected -n NAME COMMAND [-n NAME COMMAND]...")
    names, commands = rest[1::3], rest[2::3]

    pairs = list(zip(names, commands))
    output = args.export_json + ".out"
    if not args.cold:
        for _, command in pairs:
            run(command, output)
    times = {name: [] for name in names}
    cpu = {name: [] for name in names}
    for round_ in range(args.runs):
        for name, command in (pairs if round_ % 2 == 0 else pairs[::-1]):
            if args.cold:
                drop_caches()
            wall, user, system = run(command, output)
            times[name].append(wall)
            cpu[name].append((user, system))
    kind = "cold" if args.cold else "warm"
    for name in names:
        t = times[name]
        print(f"  {name}: median {statistics.median(t):.3f} s, {min(t):.3f}-{max(t):.3f} s "
              f"over {args.runs} {kind} runs")
    # user and system: mean CPU seconds per run, as hyperfine gives them.
    results = [{"command": name, "median": statistics.median(t), "min": min(t), "max": max(t), "times": t,
                "user": statistics.mean(u for u, _ in cpu[name]),
                "system": statistics.mean(s for _, s in cpu[name])}
               for name, t in times.items()]
    with open(args.export_json, "w") as f:
        json.dump({"results": results}, f, indent=1)
    os.remove(output)


if __name__ == "__main__":
    main()
