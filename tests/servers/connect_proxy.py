#!/usr/bin/env python3
"""A CONNECT proxy on 127.0.0.1 that tunnels every CONNECT, whatever host it
names, to 127.0.0.1:--target-port. That lets a client keep its built-in host
name (and check the certificate against it) while talking to a local server.

Prints its port on the first line of standard output and appends each request
it is asked for to --log, as tab-separated key=value fields (values
percent-encoded), before answering. It answers every CONNECT with 403 instead
while --control, a file of key=value lines read for every connection, holds
proxy=deny. With --record, every byte a client sends through a tunnel is
appended to that file as it passes.
"""

import argparse
import os
import socket
import threading
import urllib.parse

import listener

lock = threading.Lock()


def keep(record, data):
    if record:
        with lock, open(record, "ab") as f:
            f.write(data)


def relay(source, sink, record=""):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            keep(record, data)
            sink.sendall(data)
    except OSError:
        pass
    try:
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def denying(args):
    if not args.control or not os.path.exists(args.control):
        return False
    with open(args.control) as f:
        return "proxy=deny" in f.read().splitlines()


def handle(args, client):
    try:
        head = b""
        while b"\r\n\r\n" not in head:
            data = client.recv(4096)
            if not data:
                return
            head += data
        head, _, early = head.partition(b"\r\n\r\n")
        request_line = head.split(b"\r\n")[0].decode("latin-1")
        method, target = (request_line.split(" ") + ["", ""])[:2]
        with lock, open(args.log, "a") as f:
            f.write("method=%s\ttarget=%s\n" % (urllib.parse.quote(method, safe=""),
                                                urllib.parse.quote(target, safe="")))
        if method != "CONNECT" or denying(args):
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", args.target_port))
        except OSError:
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if early:
            keep(args.record, early)
            upstream.sendall(early)
        back = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        back.start()
        relay(client, upstream, args.record)
        back.join()
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--target-port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--control", default="")
    p.add_argument("--record", default="")
    return p.parse_args()


if __name__ == "__main__":
    listener.run(handle, parse_args())
