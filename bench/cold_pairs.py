#!/usr/bin/env python3
"""Times commands from a cold page cache, in pairs: each round drops the
caches before every command and alternates which command goes first, so
both meet the disk in the same state and drift over the run hits both alike.
Writes hyperfine's JSON shape (command names and medians), which
bench/summarize.py reads. Needs root, for /proc/sys/vm/drop_caches.

usage: cold_pairs.py --runs N --export-json FILE -n NAME COMMAND [-n NAME COMMAND]...
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run(command):
    started = time.monotonic()
    subprocess.run(["bash", "-c", command], stdout=subprocess.DEVNULL, check=False)
    return time.monotonic() - started


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, required=True)
    p.add_argument("--export-json", required=True)
    args, rest = p.parse_known_args()
    # The rest is -n NAME COMMAND, repeated, as hyperfine takes it.
    if len(rest) % 3 != 0 or rest[0::3] != ["-n"] * (len(rest) // 3):
        sys.exit("cold_pairs.py: expected -n NAME COMMAND [-n NAME COMMAND]...")
    args.names, args.commands = rest[1::3], rest[2::3]

    times = {name: [] for name in args.names}
    pairs = list(zip(args.names, args.commands))
    for round_ in range(args.runs):
        order = pairs if round_ % 2 == 0 else pairs[::-1]
        for name, command in order:
            drop_caches()
            times[name].append(run(command))
    for name in args.names:
        print(f"  {name}: median {statistics.median(times[name]):.3f} s over {args.runs} cold runs "
              f"({', '.join(f'{t:.3f}' for t in times[name])})")
    results = [{"command": name, "median": statistics.median(t), "times": t} for name, t in times.items()]
    with open(args.export_json, "w") as f:
        json.dump({"results": results}, f, indent=1)


if __name__ == "__main__":
    main()
