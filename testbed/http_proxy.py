#!/usr/bin/env python3
"""Forward HTTP proxy double on 127.0.0.1, a free port.

Usage: http_proxy.py USER:PASSWORD

Prints its port on the first output line, then one JSON line per request
({"proxy_authorization": value or null, "url": ...}). Answers 407 with
"Proxy-Authenticate: Basic" unless the request carries the expected Basic
credentials; otherwise forwards the request to the loopback server that the
absolute URL names and relays the answer. Targets off loopback are refused.
Exits when its standard input ends.
"""
import base64
import http.client
import sys
import urllib.parse

from http_double import Handler as QuietHandler, Server, emit, serve_until_input_ends

expected = ""


class Handler(QuietHandler):
    def reply(self, code, reason, headers, body):
        self.send_response_only(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        got = self.headers.get("Proxy-Authorization")
        emit({"proxy_authorization": got, "url": self.path})
        if got != "Basic " + base64.b64encode(expected.encode()).decode():
            self.reply(407, "Proxy Authentication Required",
                       [("Proxy-Authenticate", 'Basic realm="double"')], b"")
            return
        url = urllib.parse.urlsplit(self.path)
        if url.hostname not in ("127.0.0.1", "localhost"):
            self.reply(403, "Forbidden", [], b"")
            return
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        conn.request(self.command, path, body=body or None, headers=headers)
        answer = conn.getresponse()
        data = answer.read()
        kept = [(k, v) for k, v in answer.getheaders()
                if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        self.reply(answer.status, answer.reason, kept, data)
        conn.close()

    do_GET = do_POST = handle_any


def main():
    global expected
    expected = sys.argv[1]
    serve_until_input_ends(Server(("127.0.0.1", 0), Handler))


if __name__ == "__main__":
    main()
