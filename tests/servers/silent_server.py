#!/usr/bin/env python3
"""A TCP server on 127.0.0.1 that accepts connections and never says a word:
a TLS client waits in its handshake. Prints its port on the first line of
standard output; reads and drops whatever arrives until the client leaves.

With --log, each connection is appended to that file once it ends, as a
record of the server log format: event=connection and received=<the bytes>,
so that a test can tell whether anything reached it (say, a redirect's
target that must not be followed)."""

import argparse
import threading
import urllib.parse

import listener

lock = threading.Lock()


def hold(args, connection):
    received = b""
    try:
        while True:
            data = connection.recv(65536)
            if not data:
                break
            received += data[: 65536 - len(received)]
    except OSError:
        pass
    finally:
        connection.close()
    if args.log:
        with lock, open(args.log, "a") as f:
            f.write("event=connection\treceived=%s\n" % urllib.parse.quote(received, safe=""))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--log", default="")
    args = p.parse_args()
    if args.log:
        listener.run(hold, args)
    else:
        listener.run(lambda connection: hold(args, connection))
