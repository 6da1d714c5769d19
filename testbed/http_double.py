"""What the HTTP doubles share: the report lines on standard output, a
handler that keeps quiet on standard error, and serving on 127.0.0.1 until
standard input ends."""
import http.server
import json
import socketserver
import sys
import threading

_out_lock = threading.Lock()


def emit(record):
    """Writes one JSON line and flushes it, whole, whatever thread calls."""
    with _out_lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_until_input_ends(server, on_end=None):
    """Prints the server's port as the first line, serves on a thread, and
    returns once standard input ends (after on_end, when given)."""
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    if on_end:
        on_end()
    server.shutdown()
