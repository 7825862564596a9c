#!/usr/bin/env python3
"""An HTTPS/1.1 server on 127.0.0.1 for the posting tests, scripted by a mode.

Prints its port on the first line of standard output. Each request it reads is
appended to --log as one line of tab-separated key=value fields (values
percent-encoded) before any reply goes out, so a client that has seen the
reply can rely on the log holding the request.

Settings come from the command line and may be changed between runs through
--control, a file of key=value lines read afresh for every connection and
request, so one server can play many parts in a test:
  mode=...        see below
  cert=NAME       NAME.pem / NAME.key in --certs (read per connection)
  fail=1,3        request numbers (counted from 1) closed without a reply
  keepalive=0     close the connection after every reply
  delay_ms=N      pause before each reply
  watch=PATH      log the size of PATH with each request

Modes:
  echo          200 with the request body
  status:N      status N with a two-line body naming the request body
  empty         200 with an empty body
  gzip          200, Content-Encoding: gzip, body "gzipped: " + request body
  redirect:N[:URL]
                N redirects in a row (307, /post -> /post2 -> ...), then echo,
                or when URL is given a 307 to URL
  redirect-to:N:URL
                status N with Location URL for /post, echo for other paths
  location:N    status N with a Location that is not followed and a body as
                status:N (none for 304)
  bomb:N        200, Content-Encoding: gzip, a small body that inflates to N
                blocks of 16384 copies of BOMB_PATTERN
  cut           headers for a 26-byte body, then "abc" and the connection closes
  close         close the connection without replying
  close-reused  echo the first request of a connection, close without a reply
                on any later one
  silent        read the request, send nothing until the client gives up
  trickle:N:MS  headers at once, then a body of the first N letters of the
                alphabet, one byte every MS milliseconds (default 4, 1000)
  raw:BYTES     BYTES (percent-encoded) as they are, as the whole reply to
                /post; echo for other paths
"""

import argparse
import gzip
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse
import zlib

import listener

lock = threading.Lock()
state = {"requests": 0, "in_flight": 0, "connections": 0}

BOMB_PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX\n"
bombs = {}


def gzip_bomb(blocks):
    """A gzip stream of `blocks` identical blocks, built from one compressed
    block: each is deflated by a fresh compressor and ends on a full flush,
    so the pieces join into one valid stream. Only the CRC reads it all."""
    with lock:
        if blocks in bombs:
            return bombs[blocks]
    block = BOMB_PATTERN * 16384
    piece = zlib.compressobj(9, zlib.DEFLATED, -15)
    segment = piece.compress(block) + piece.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    for _ in range(blocks):
        crc = zlib.crc32(block, crc)
    last = zlib.compressobj(9, zlib.DEFLATED, -15).flush(zlib.Z_FINISH)
    body = (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + segment * blocks + last +
            struct.pack("<II", crc, (len(block) * blocks) & 0xFFFFFFFF))
    with lock:
        bombs[blocks] = body
    return body


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--certs", required=True, help="directory of NAME.pem / NAME.key pairs")
    p.add_argument("--log", required=True)
    p.add_argument("--control", default="")
    p.add_argument("--mode", default="echo")
    p.add_argument("--cert", default="server")
    p.add_argument("--fail", default="")
    p.add_argument("--keepalive", default="1")
    p.add_argument("--delay-ms", default="0")
    p.add_argument("--watch", default="")
    return p.parse_args()


def settings(args):
    current = {
        "mode": args.mode,
        "cert": args.cert,
        "fail": args.fail,
        "keepalive": args.keepalive,
        "delay_ms": args.delay_ms,
        "watch": args.watch,
    }
    if args.control and os.path.exists(args.control):
        with open(args.control) as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    current[key] = value
    return current


def write_record(path, fields):
    line = "\t".join("%s=%s" % (k, urllib.parse.quote(str(v) if not isinstance(v, bytes) else v, safe=""))
                     for k, v in fields)
    with lock, open(path, "a") as f:
        f.write(line + "\n")


class Closed(Exception):
    pass


def read_until(conn, buf, marker):
    while marker not in buf:
        data = conn.recv(65536)
        if not data:
            raise Closed()
        buf += data
    return buf


def read_exactly(conn, buf, size):
    while len(buf) < size:
        data = conn.recv(65536)
        if not data:
            raise Closed()
        buf += data
    return buf


def read_request(conn, buf):
    """Reads one request; returns (request, leftover bytes)."""
    buf = read_until(conn, buf, b"\r\n\r\n")
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, version = (lines[0].split(" ") + ["", "", ""])[:3]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    names = [name for name, _ in headers]
    body = b""
    if "transfer-encoding" in names:
        while True:
            rest = read_until(conn, rest, b"\r\n")
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            rest = read_exactly(conn, rest, size + 2)
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    else:
        length = int(dict(headers).get("content-length", "0") or 0)
        rest = read_exactly(conn, rest, length)
        body, rest = rest[:length], rest[length:]
    return {"method": method, "path": path, "version": version, "headers": headers, "body": body}, rest


class InFlight:
    """A request counts as in flight from when it has been read until its reply
    starts going out: only then may a client send the next one."""

    def __init__(self):
        with lock:
            state["in_flight"] += 1
            self.count = state["in_flight"]
        self.open = True

    def end(self):
        if self.open:
            self.open = False
            with lock:
                state["in_flight"] -= 1


def log_request(args, current, request, conn_id, conn_request, flight):
    with lock:
        state["requests"] += 1
        number = state["requests"]
    watched = -1
    if current["watch"]:
        try:
            watched = os.path.getsize(current["watch"])
        except OSError:
            pass
    fields = [
        ("n", number),
        ("conn", conn_id),
        ("conn_request", conn_request),
        ("in_flight", flight.count),
        ("watched_size", watched),
        ("method", request["method"]),
        ("path", request["path"]),
        ("version", request["version"]),
        ("body", request["body"]),
    ]
    # Repeated headers are joined with "\n", so a doubled one shows.
    joined = {}
    for name, value in request["headers"]:
        joined[name] = joined[name] + "\n" + value if name in joined else value
    fields += [("h." + name, value) for name, value in joined.items()]
    write_record(args.log, fields)
    return number


def reply_bytes(status, body, extra_headers=(), keepalive=True):
    reasons = {200: "OK", 307: "Temporary Redirect", 404: "Not Found", 500: "Internal Server Error"}
    head = "HTTP/1.1 %d %s\r\n" % (status, reasons.get(status, "Status"))
    head += "Content-Type: text/plain\r\nContent-Length: %d\r\n" % len(body)
    for h in extra_headers:
        head += h + "\r\n"
    head += "Connection: %s\r\n\r\n" % ("keep-alive" if keepalive else "close")
    return head.encode() + body


def wait_for_peer_close(conn, limit_seconds):
    conn.settimeout(limit_seconds)
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def respond(conn, current, request, number, conn_request, flight):
    """Sends the reply for the mode; returns False when the connection must end."""
    mode = current["mode"]
    body = request["body"]
    keepalive = current["keepalive"] != "0"

    def send(data):
        flight.end()
        conn.sendall(data)

    def reply(status, payload, extra_headers=()):
        send(reply_bytes(status, payload, extra_headers, keepalive))

    if str(number) in current["fail"].split(","):
        return False
    if mode == "close" or (mode == "close-reused" and conn_request > 1):
        return False
    if mode == "silent":
        # Give up in the end, so a client without a timeout fails rather than hangs.
        flight.end()
        wait_for_peer_close(conn, 30)
        return False
    delay_ms = int(current["delay_ms"] or 0)
    if delay_ms:
        time.sleep(delay_ms / 1000.0)
    if mode in ("echo", "close-reused"):
        reply(200, body)
    elif mode.startswith("status:"):
        code = int(mode.split(":")[1])
        reply(code, b"status %d\nline was: %s" % (code, body))
    elif mode == "empty":
        reply(200, b"")
    elif mode == "gzip":
        reply(200, gzip.compress(b"gzipped: " + body), ["Content-Encoding: gzip"])
    elif mode.startswith("redirect:"):
        parts = mode.split(":", 2)
        count = int(parts[1])
        hop = 1 if request["path"] == "/post" else int(request["path"][len("/post"):])
        if hop <= count:
            reply(307, b"moved", ["Location: /post%d" % (hop + 1)])
        elif len(parts) > 2:
            reply(307, b"moved", ["Location: " + parts[2]])
        else:
            reply(200, body)
    elif mode.startswith("redirect-to:"):
        _, code, target = mode.split(":", 2)
        if request["path"] == "/post":
            reply(int(code), b"moved", ["Location: " + target])
        else:
            reply(200, body)
    elif mode.startswith("location:"):
        code = int(mode.split(":")[1])
        payload = b"" if code == 304 else b"status %d\nline was: %s" % (code, body)
        reply(code, payload, ["Location: /post2"])
    elif mode.startswith("bomb:"):
        reply(200, gzip_bomb(int(mode.split(":")[1])), ["Content-Encoding: gzip"])
    elif mode == "cut":
        send(reply_bytes(200, b"abcdefghijklmnopqrstuvwxyz", (), keepalive)[:-23])
        return False
    elif mode.startswith("trickle"):
        parts = (mode.split(":") + ["4", "1000"])[1:3]
        count, interval = int(parts[0]), int(parts[1]) / 1000.0
        payload = b"abcdefghijklmnopqrstuvwxyz"[:count]
        send(reply_bytes(200, payload, (), keepalive)[: -len(payload)])
        for i in range(len(payload)):
            time.sleep(interval)
            send(payload[i:i + 1])
    elif mode.startswith("raw:"):
        if request["path"] == "/post":
            send(urllib.parse.unquote_to_bytes(mode[len("raw:"):]))
        else:
            reply(200, body)
    else:
        send(reply_bytes(500, b"unknown test server mode " + mode.encode(), (), False))
        return False
    return keepalive


def serve_connection(args, raw):
    with lock:
        state["connections"] += 1
        conn_id = state["connections"]
    conn = None
    try:
        cert = settings(args)["cert"]
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.certs, cert + ".pem"), os.path.join(args.certs, cert + ".key"))
        context.set_alpn_protocols(["http/1.1"])
        conn = context.wrap_socket(raw, server_side=True)
        buf = b""
        conn_request = 0
        while True:
            try:
                request, buf = read_request(conn, buf)
            except Closed:
                return
            conn_request += 1
            current = settings(args)
            flight = InFlight()
            try:
                number = log_request(args, current, request, conn_id, conn_request, flight)
                keep = respond(conn, current, request, number, conn_request, flight)
            finally:
                flight.end()
            if not keep:
                return
    except (OSError, ssl.SSLError):
        pass  # handshakes the client refused, resets
    finally:
        try:
            (conn or raw).close()
        except OSError:
            pass


if __name__ == "__main__":
    listener.run(serve_connection, parse_args())
