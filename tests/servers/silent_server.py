#!/usr/bin/env python3
"""A TCP server on 127.0.0.1 that accepts connections and never says a word:
a TLS client waits in its handshake. Prints its port on the first line of
standard output; reads and drops whatever arrives until the client leaves.
"""

import listener


def hold(connection):
    try:
        while connection.recv(65536):
            pass
    except OSError:
        pass
    finally:
        connection.close()


if __name__ == "__main__":
    listener.run(hold)
