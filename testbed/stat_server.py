#!/usr/bin/env python3
"""Statistics server double: HTTP/1.1 on 127.0.0.1, a free port.

Usage: stat_server.py SCRIPT.json [--tls CERT KEY]

Prints its port on the first output line, then one JSON line per request
({"method", "path", "version", "headers": [[name, value], ...], "body"}),
written before the answer. Exits when its standard input ends.

The script is a JSON list of answers given in turn (the last one repeats):
  {"code": 200, "reason": "OK", "headers": [["Name", "value"], ...],
   "body": "text", "mode": "length" | "chunked" | "close" | "short" | "stall",
   "chunks": ["piece", ...]}
"length" announces the body's length; "chunked" sends "chunks" (or the body)
with chunked transfer coding; "close" sends the body without a length and
closes; "short" announces twice the body's length, sends the body and closes;
"stall" sends the headers announcing 1000 bytes more than the body, then
nothing until the end.
"gate": a FIFO's path holds the answer until a line can be read from it
(the test writes one when it is ready for the answer).
Bodies are latin-1 texts, so any byte can be given. "{self}" in a header
value stands for the server's own "127.0.0.1:port".
"""
import json
import ssl
import sys
import threading

import http_double
from http_double import emit

stop = threading.Event()
lock = threading.Lock()
script = []
served = [0]


def next_answer():
    with lock:
        i = min(served[0], len(script) - 1)
        served[0] += 1
        return script[i]


class Handler(http_double.Handler):
    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        emit({"method": self.command, "path": self.path, "version": self.request_version,
              "headers": [[k, v] for k, v in self.headers.items()],
              "body": body.decode("latin-1")})
        a = next_answer()
        if a.get("gate"):
            with open(a["gate"]) as gate:
                gate.readline()
        mode = a.get("mode", "length")
        payload = a.get("body", "").encode("latin-1")
        head = "HTTP/1.1 %d %s\r\n" % (a.get("code", 200), a.get("reason", "OK"))
        for k, v in a.get("headers", []):
            head += "%s: %s\r\n" % (k, v.replace("{self}", "127.0.0.1:%d" % self.server.server_address[1]))
        if mode == "length":
            head += "Content-Length: %d\r\n" % len(payload)
        elif mode == "stall":
            head += "Content-Length: %d\r\n" % (len(payload) + 1000)
        elif mode == "short":
            head += "Content-Length: %d\r\n" % (2 * len(payload) + 1)
        elif mode == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        if mode in ("close", "short"):
            head += "Connection: close\r\n"
            self.close_connection = True
        self.wfile.write((head + "\r\n").encode("latin-1"))
        self.wfile.flush()
        if mode == "stall":
            stop.wait(60)
            self.close_connection = True
            return
        if mode == "chunked":
            for piece in a.get("chunks", [a.get("body", "")]):
                data = piece.encode("latin-1")
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


class Server(http_double.Server):
    allow_reuse_address = True


def main():
    global script
    with open(sys.argv[1]) as f:
        script = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    http_double.serve_until_input_ends(server, on_end=stop.set)


if __name__ == "__main__":
    main()
