"""The accept loop the test servers share."""

import socket
import threading


def serve(handle, *args):
    """Listens on an ephemeral port of 127.0.0.1, prints the port (the tests
    read it from the first line) and handles each connection on a thread of
    its own, as handle(*args, connection)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(*args, connection), daemon=True).start()


def run(handle, args=None):
    """A server's whole run: with `args`, first creates the request log
    args.log, so that the tests may read it before any request comes, then
    serves as serve() does until interrupted."""
    try:
        if args is None:
            serve(handle)
        else:
            open(args.log, "a").close()
            serve(handle, args)
    except KeyboardInterrupt:
        pass
