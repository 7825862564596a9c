#!/usr/bin/env python3
"""An HTTP/2-only server (TLS, ALPN h2) on 127.0.0.1 that refuses streams.

The first stream of each of the first --refuse connections is answered with
RST_STREAM(REFUSED_STREAM): the promise that the request was not processed,
so a client may send it again. Every other request is answered 200 with its
body echoed.

Prints its port on the first line of standard output. Appends each request to
--log as tab-separated key=value fields (values percent-encoded): event=refused
when its headers arrive and it is refused, event=answered with the whole body
before the reply goes out.

Needs python3-h2 (Debian's package, for the system interpreter).
"""

import argparse
import os
import ssl
import threading
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

import listener

lock = threading.Lock()
state = {"connections": 0, "requests": 0}


def log(path, fields):
    line = "\t".join("%s=%s" % (k, urllib.parse.quote(v if isinstance(v, bytes) else str(v), safe=""))
                     for k, v in fields)
    with lock, open(path, "a") as f:
        f.write(line + "\n")


def send_replies(h2c, replies):
    """Sends as much of each pending reply as the flow-control windows allow,
    ending its stream with the last byte."""
    for stream_id in list(replies):
        data = replies[stream_id]
        while data is not None:
            size = min(len(data), h2c.local_flow_control_window(stream_id), h2c.max_outbound_frame_size)
            last = size == len(data)
            if size == 0 and not last:
                break
            h2c.send_data(stream_id, data[:size], end_stream=last)
            data = None if last else data[size:]
        if data is None:
            del replies[stream_id]
        else:
            replies[stream_id] = data


def serve_connection(args, raw):
    with lock:
        state["connections"] += 1
        conn_id = state["connections"]
    refuse_first = conn_id <= args.refuse
    conn = None
    try:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(args.certs, "server.pem"), os.path.join(args.certs, "server.key"))
        context.set_alpn_protocols(["h2"])
        conn = context.wrap_socket(raw, server_side=True)
        h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        h2c.initiate_connection()
        conn.sendall(h2c.data_to_send())
        streams = {}  # stream id -> (log fields, body so far)
        replies = {}  # stream id -> reply body not sent yet
        first = True
        while True:
            data = conn.recv(65536)
            if not data:
                return
            try:
                events = h2c.receive_data(data)
            except h2.exceptions.ProtocolError:
                return
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    headers = dict(event.headers)
                    with lock:
                        state["requests"] += 1
                        number = state["requests"]
                    fields = [("n", number), ("conn", conn_id), ("stream", event.stream_id),
                              ("method", headers.get(":method", "")), ("path", headers.get(":path", ""))]
                    if first and refuse_first:
                        log(args.log, [("event", "refused")] + fields)
                        h2c.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    else:
                        streams[event.stream_id] = (fields, bytearray())
                    first = False
                elif isinstance(event, h2.events.DataReceived):
                    h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    if event.stream_id in streams:
                        streams[event.stream_id][1].extend(event.data)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id in streams:
                    fields, body = streams.pop(event.stream_id)
                    log(args.log, [("event", "answered")] + fields + [("body", bytes(body))])
                    h2c.send_headers(event.stream_id, [(":status", "200"), ("content-type", "text/plain"),
                                                       ("content-length", str(len(body)))])
                    replies[event.stream_id] = bytes(body)
                elif isinstance(event, h2.events.StreamReset):
                    replies.pop(event.stream_id, None)
                elif isinstance(event, h2.events.ConnectionTerminated):
                    conn.sendall(h2c.data_to_send())
                    return
            send_replies(h2c, replies)
            conn.sendall(h2c.data_to_send())
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            (conn or raw).close()
        except OSError:
            pass


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--certs", required=True, help="directory holding server.pem / server.key")
    p.add_argument("--log", required=True)
    p.add_argument("--refuse", type=int, default=1, help="connections whose first stream is refused")
    return p.parse_args()


if __name__ == "__main__":
    listener.run(serve_connection, parse_args())
