#!/usr/bin/env python3
"""Writes the benchmark corpora under bench/corpora/, deterministically.

  A  about 1 GiB in 2,000 ".txt" files a few folders deep, plus a few files
     that only look like text files and must be skipped
  B  100,000 small ".txt" files (100 folders x 1,000 files)
  C  one 512 MiB ".txt" file

Lines are space-separated ASCII pseudo-words, 40-120 bytes long. About 2% hold
the keyword "error" in mixed case as a whole word; others hold decoys such as
"error:", "(error)" or "terror" that a whole-word match must reject.

A corpus is written only when it is missing or when its stamp file (the
parameters plus a hash of this script) differs, so a changed generator
regenerates. Standard library only, fixed seeds.

usage: gen_corpus.py [--corpora A,B,C] [--out DIR]
"""

import argparse
import bisect
import hashlib
import json
import os
import random
import shutil
import sys
import time

SEED = 20240607
KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30

PARAMS = {
    "seed": SEED,
    "vocabulary": 4000,
    "pool_lines": 250_000,
    "line_bytes": [40, 120],
    "keyword_share": 0.02,
    "decoy_share": 0.03,
    "A": {"bytes": GIB, "files": 2000},
    "B": {"dirs": 100, "files_per_dir": 1000, "lines": [1, 8]},
    "C": {"bytes": 512 * MIB},
}

KEYWORD_FORMS = ["error", "ERROR", "Error", "eRRor", "erRoR", "ErroR"]
DECOYS = ["error:", "(error)", "errors", "terror", "error-prone", "ERROR:",
          "[error]", "error.", "Errors", "TERROR", "error_code", "'error'",
          "err", "rror", "errorerror", "error,", "#error", "e-r-r-o-r"]


def make_vocabulary(rng, size):
    """Pronounceable pseudo-words; some capitalised, some with punctuation."""
    consonants = "bcdfghjklmnprstvwz"
    vowels = "aeiou"
    words = set()
    while len(words) < size:
        word = "".join(rng.choice(consonants) + rng.choice(vowels)
                       for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.3:
            word = word[:-1]
        if "error" in word.lower() or not word:
            continue  # keyword look-alikes come only from DECOYS
        r = rng.random()
        if r < 0.08:
            word = word.capitalize()
        elif r < 0.10:
            word = word.upper()
        elif r < 0.14:
            word += rng.choice(",.;:!?")
        elif r < 0.16:
            word = str(rng.randint(0, 99999))
        words.add(word)
    return sorted(words)


def make_line(rng, vocab, cum_weights):
    if rng.random() < 0.01:
        return ""
    lo, hi = PARAMS["line_bytes"]
    target = rng.randint(lo, hi)
    words, length = [], -1
    for word in rng.choices(vocab, cum_weights=cum_weights, k=40):
        if length + 1 + len(word) > target and length >= lo:
            break
        words.append(word)
        length += 1 + len(word)
    r = rng.random()
    if r < PARAMS["keyword_share"]:
        where = rng.choice(("start", "middle", "end"))
        pos = {"start": 0, "middle": len(words) // 2, "end": len(words)}[where]
        words.insert(pos, rng.choice(KEYWORD_FORMS))
        words.pop(1 if where == "start" else 0)  # keep the length in range
        if rng.random() < 0.05:  # a second occurrence on the same line
            words.insert(rng.randrange(len(words) + 1), rng.choice(KEYWORD_FORMS))
    elif r < PARAMS["keyword_share"] + PARAMS["decoy_share"]:
        words[rng.randrange(len(words))] = rng.choice(DECOYS)
    line = " ".join(words)
    r = rng.random()
    if r < 0.005:  # other white space that still separates words
        line = line.replace(" ", "\t", 1)
    elif r < 0.010:
        line = line.replace(" ", "   ", 1)
    elif r < 0.015:
        line = " " + line + " "
    return line


class Pool:
    """A few hundred thousand lines in one buffer, sliced at line boundaries,
    so gigabytes are written as large slices instead of line by line."""

    def __init__(self):
        rng = random.Random(f"{SEED}-pool")
        vocab = make_vocabulary(rng, PARAMS["vocabulary"])
        rng.shuffle(vocab)
        # Zipf-like frequencies, as in real text.
        weights = [1.0 / (rank + 1) ** 0.9 for rank in range(len(vocab))]
        cum, total = [], 0.0
        for w in weights:
            total += w
            cum.append(total)
        lines = [make_line(rng, vocab, cum) + "\n"
                 for _ in range(PARAMS["pool_lines"])]
        self.data = memoryview("".join(lines).encode("ascii"))
        self.starts = [0]
        for line in lines:
            self.starts.append(self.starts[-1] + len(line))

    def write(self, out, rng, size, max_piece=4 * MIB):
        """Writes whole lines, about `size` bytes, from random spots."""
        written = 0
        while size - written > 120:
            first = rng.randrange(len(self.starts) - 1)
            want = min(size - written, rng.randint(64 * KIB, max_piece))
            begin = self.starts[first]
            end_index = bisect.bisect_right(self.starts, begin + want) - 1
            end = self.starts[max(end_index, first + 1)]
            out.write(self.data[begin:end])
            written += end - begin
        return written

    def lines(self, rng, count):
        first = rng.randrange(len(self.starts) - count)
        return self.data[self.starts[first]:self.starts[first + count]]


def open_new(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    return open(path, "wb", buffering=MIB)


def drop_final_newline(path):
    """Some files end without a line feed; their last line still counts."""
    size = os.path.getsize(path)
    if size:
        with open(path, "rb+") as f:
            f.seek(size - 1)
            if f.read(1) == b"\n":
                f.truncate(size - 1)


def gen_a(pool, root):
    rng = random.Random(f"{SEED}-A")
    count = PARAMS["A"]["files"]
    # Sizes spread over 0.1x to 3x the mean, scaled to the total.
    weights = [rng.lognormvariate(0, 0.6) for _ in range(count)]
    scale = PARAMS["A"]["bytes"] / sum(weights)
    for i, weight in enumerate(weights):
        depth = rng.randint(0, 4)
        parts = [f"{name}{rng.randrange(fan)}" for name, fan in
                 (("proj", 8), ("mod", 5), ("sub", 4), ("leaf", 3))[:depth]]
        path = os.path.join(root, *parts, f"doc{i:04d}.txt")
        size = 0 if i in (7, 1234) else int(weight * scale)  # two empty files
        with open_new(path) as f:
            pool.write(f, rng, size)
        if rng.random() < 0.05:
            drop_final_newline(path)
    # A one-line file whose only line matches and has no line feed.
    with open_new(os.path.join(root, "proj0", "oneline.txt")) as f:
        f.write(b"the last ERROR")
    # Names that are not ".txt": their lines must not show up.
    for name in ("server.log", "NOTES.TXT", "old.txt.bak", "readme.text",
                 "txt", "data.txt~", "proj1/archive.TxT", "proj2/copy.txt.orig"):
        with open_new(os.path.join(root, name)) as f:
            f.write(b"skipped file error here\n")
            f.write(pool.lines(rng, 2000))


def gen_b(pool, root):
    rng = random.Random(f"{SEED}-B")
    p = PARAMS["B"]
    lo, hi = p["lines"]
    for d in range(p["dirs"]):
        folder = os.path.join(root, f"t{d // 10}", f"d{d % 10}")
        os.makedirs(folder)
        for i in range(p["files_per_dir"]):
            with open(os.path.join(folder, f"f{i:03d}.txt"), "wb") as f:
                f.write(pool.lines(rng, rng.randint(lo, hi)))
    with open_new(os.path.join(root, "t0", "skip.log")) as f:
        f.write(b"skipped file error here\n")


def gen_c(pool, root):
    rng = random.Random(f"{SEED}-C")
    with open_new(os.path.join(root, "big.txt")) as f:
        pool.write(f, rng, PARAMS["C"]["bytes"], max_piece=16 * MIB)


GENERATORS = {"A": gen_a, "B": gen_b, "C": gen_c}


def stamp_text():
    with open(__file__, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return json.dumps({"params": PARAMS, "generator_sha256": digest},
                      sort_keys=True, indent=1) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpora", default="A,B,C")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "corpora"))
    args = parser.parse_args()
    wanted = [c for c in args.corpora.split(",") if c]
    unknown = set(wanted) - GENERATORS.keys()
    if unknown:
        sys.exit(f"unknown corpora: {','.join(sorted(unknown))}")

    stamp = stamp_text()
    pool = None
    for name in wanted:
        root = os.path.join(args.out, name)
        stamp_path = root + ".stamp"
        try:
            with open(stamp_path) as f:
                if f.read() == stamp and os.path.isdir(root):
                    print(f"corpus {name}: up to date")
                    continue
        except FileNotFoundError:
            pass
        started = time.monotonic()
        if pool is None:
            pool = Pool()
        # Built aside and renamed, so an interrupted run never looks complete.
        partial = root + ".partial"
        for path in (partial, root, stamp_path):
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        os.makedirs(partial)
        GENERATORS[name](pool, partial)
        os.rename(partial, root)
        with open(stamp_path, "w") as f:
            f.write(stamp)
        print(f"corpus {name}: generated in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
