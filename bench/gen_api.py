#!/usr/bin/env python3
"""Writes the inputs of bench/apicall.sh into OUT, deterministically:

  lines/lines.txt          5,000 lines to post, a few of them empty, some
                           with the characters curl's config files quote
  curl-http1.1.conf        the same lines as one `curl -K` config each,
  curl-http2.conf          one transfer per line
  million/lines.txt        1,000,000 lines for the memory test

usage: gen_api.py OUT CA_FILE
"""

import os
import random
import sys

LINES = 5_000
MILLION = 1_000_000
SEED = 20240611
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
         "hotel", "india", "juliet", "kilo", "lima", "mike", "november"]
# Characters that need care in a curl config ("), that curl would take as
# an escape (\) or, with --data/--data-binary, as a file name (@ first).
ODD = ['say "hi"', "back\\slash", "C:\\temp\\x", "=equals", ":colon",
       "100%", "{braces}", "a\\\"b"]


def make_lines(count, rng, odd=True):
    for i in range(1, count + 1):
        if i % 1000 == 500:
            yield ""
            continue
        words = rng.choices(WORDS, k=rng.randint(3, 10))
        if odd and i % 97 == 0:
            words.append(rng.choice(ODD))
        line = f"line {i} " + " ".join(words)
        if odd and i % 331 == 0:
            line = "@" + line
        yield line


def curl_quote(text):
    # Inside double quotes a curl config takes \\ \" \t \n \r \v as escapes
    # and drops a backslash before any other character.
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def curl_config(lines, protocol, ca_file):
    # Each transfer after `next` starts from scratch: the certificate, the
    # protocol and the headers are repeated in every block. data-raw, not
    # data-binary: a line starting with "@" must be sent, not read as a file.
    block = (f'url = "https://httpbin.org/post"\n{protocol}\n'
             f"cacert = {curl_quote(ca_file)}\n"
             'header = "Content-Type: text/plain"\n'
             'header = "Expect:"\n'
             'write-out = "\\n"\n')
    return "next\n".join(f"{block}data-raw = {curl_quote(line)}\n" for line in lines)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    out, ca_file = sys.argv[1], os.path.abspath(sys.argv[2])
    lines = list(make_lines(LINES, random.Random(SEED)))
    write(os.path.join(out, "lines", "lines.txt"), "\n".join(lines) + "\n")
    for protocol in ("http1.1", "http2"):
        write(os.path.join(out, f"curl-{protocol}.conf"),
              curl_config(lines, protocol, ca_file))
    million = make_lines(MILLION, random.Random(SEED + 1), odd=False)
    write(os.path.join(out, "million", "lines.txt"), "\n".join(million) + "\n")


if __name__ == "__main__":
    main()
