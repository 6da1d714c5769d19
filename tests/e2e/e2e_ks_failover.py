#!/usr/bin/env python3
"""Two KS servers listed, the first of them half-dead: it accepts the
agent's connection and then never completes the handshake. The agent is
installed under the prefix and runs as uid 65534 with

  ServerHost = tcp/127.0.0.1:<first> tcp/127.0.0.1
  ServerPort = <second>

The first is a small listener of this script; the second is the KS server
double (testbed/ks_server.py --serve), reached through a relay of this
script that can end the session. Two rows, one after the other (the agent's
fixed paths allow one agent at a time, and each row's end is the next one's
start):

  silent     the first accepts and sends nothing
  trickling  the first sends its first line (PROTOCOL, then SIGNATURE) at
             one byte a second, so that no idle limit ever ends it

In each row the agent drops the first at its 30-second attempt limit and is
logged in to the second within 120 seconds; when the relay then ends that
session, the agent's next connection goes to the first again. Figures
printed: the seconds from the first's accept to its drop and to the login,
and the bytes trickled before the drop.
"""
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import ks_double  # noqa: E402
from ks.codec import frame  # noqa: E402

WITHIN = 120
# The agent reconnects 1 second after a lost session; generous for a
# sanitized agent on a loaded machine.
NEXT_WITHIN = 30
ROWS = ["silent", "trickling"]
TRICKLE = frame(0, "PROTOCOL", ["2", "18", "AGENT,COMP,CRYPT"]) + frame(1, "SIGNATURE", ["%064x" % 7, "%064x" % 11])


class connections_t:
    """The order in which the agent's connections reached the first server
    and the relay: (time, "first" or "second", index)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = []

    def add(self, who):
        with self.lock:
            index = sum(1 for s in self.seen if s[1] == who)
            self.seen.append((time.monotonic(), who, index))
            return index

    def after(self, t):
        with self.lock:
            return [s for s in self.seen if s[0] >= t]


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


class first_server_t:
    """Serves its n-th connection in the n-th mode of modes (the last one
    after that): "silent" or "trickling". Records, per connection, when it
    was accepted, when the agent closed it and the bytes sent by then."""

    def __init__(self, connections, modes):
        self.connections = connections
        self.modes = modes
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.records = []
        self.stopping = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            index = self.connections.add("first")
            record = {"accepted": time.monotonic(), "closed": None, "sent": 0,
                      "mode": self.modes[min(index, len(self.modes) - 1)]}
            self.records.append(record)
            threading.Thread(target=self._serve, args=(conn, record), daemon=True).start()

    def _serve(self, conn, record):
        with conn:
            while not self.stopping.is_set():
                ready, _, _ = select.select([conn], [], [], 1.0)
                if ready:
                    try:
                        if not conn.recv(4096):
                            break
                    except OSError:
                        break
                elif record["mode"] == "trickling":
                    try:
                        conn.sendall(TRICKLE[record["sent"] % len(TRICKLE):][:1])
                    except OSError:
                        break
                    record["sent"] += 1
            record["closed"] = time.monotonic()

    def stop(self):
        self.stopping.set()
        self.sock.close()


class relay_t:
    """Forwards each connection to the KS double; cut() ends the ones open."""

    def __init__(self, connections, port):
        self.connections = connections
        self.target = port
        self.sock = listener()
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.open = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections.add("second")
            try:
                up = socket.create_connection(("127.0.0.1", self.target), 10)
                up.settimeout(None)
            except OSError:
                conn.close()
                continue
            with self.lock:
                self.open.append((conn, up))
            for a, b in ((conn, up), (up, conn)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            pairs, self.open = self.open, []
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def stop(self):
        self.cut()
        self.sock.close()


def failover_conf(inst, first_port, relay_port, key_file):
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes",
                           "ServerHost": "tcp/127.0.0.1:%d tcp/127.0.0.1" % first_port,
                           "ServerPort": str(relay_port), "PublicKeyFile": key_file},
        "Server": {"Threads": "2", "Timeout": "15"},
        "Logging": {"Level": "debug", "IPCLevel": "error", "FileName": inst.log_file},
    }


def run_row(name, first, ks, connections, relay, since, results, figures):
    """One row from the agent's connection to the first server (its
    index-th) to the first connection after the login's session ended;
    gives the time the session was ended, None when the row failed."""
    index = ROWS.index(name)
    logins = index + 1

    def record():
        return first.records[index] if len(first.records) > index else None

    if not fx.wait_until(lambda: record() is not None and record()["accepted"] >= since, NEXT_WITHIN, 0.05):
        results.append((name + ": the first server is tried first", "seen: %s" % connections.after(since)))
        return None
    r = record()
    logged_in = fx.wait_until(lambda: len(ks.events("logged in")) >= logins, WITHIN, 0.1)
    login_s = time.monotonic() - r["accepted"]
    if not logged_in or login_s > WITHIN:
        results.append((name + ": logged in to the second within %d s" % WITHIN,
                        "after %.1f s: %s; connections %s" % (login_s, ks.events("logged in"), connections.after(since))))
        return None
    results.append((name + ": logged in to the second within %d s" % WITHIN, None))
    fx.wait_until(lambda: r["closed"] is not None, 5, 0.05)
    dropped = r["closed"]
    figures.append("%s: first dropped by the agent after %s s, logged in to the second after %.1f s%s" %
                   (name, "%.1f" % (dropped - r["accepted"]) if dropped else "(not yet)", login_s,
                    ", %d bytes trickled (first line: %d)" % (r["sent"], TRICKLE.index(b"\n") + 1)
                    if r["mode"] == "trickling" else ""))
    results.append((name + ": the agent dropped the first", None if dropped else "still open"))

    # The session ends: the next connection goes to the first server.
    cut_at = time.monotonic()
    relay.cut()
    fx.wait_until(lambda: connections.after(cut_at), NEXT_WITHIN, 0.05)
    after = connections.after(cut_at)
    results.append((name + ": after the session the first server again first",
                    None if after and after[0][1] == "first" else "connections after the session: %s" % after))
    return cut_at


def test_ks_failover():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        inst.install()
        connections = connections_t()
        ks = ks_double.standalone_double_t(os.path.join(inst.state_dir, "ks"))
        first = first_server_t(connections, ["silent", "trickling", "silent"])
        relay = relay_t(connections, ks.port)
        results, figures = [], []
        try:
            inst.write_agent_conf(failover_conf(inst, first.port, relay.port, ks.key_file))
            started = time.monotonic()
            # The start report waits for the server's data: the first login.
            with fx.agent_t(inst, ready_within=WITHIN + NEXT_WITHIN):
                since = started
                for name in ROWS:
                    since = run_row(name, first, ks, connections, relay, since, results, figures)
                    if since is None:
                        break
            log = inst.log_text()
            passed = log.count("[Connector] Server <tcp/127.0.0.1:%d> passed over" % first.port)
            figures.append("passed over: %d, connections: %s" %
                           (passed, [(round(t - started, 1), who) for t, who, _ in connections.seen]))
            results.append(("each failed handshake passed over", None if passed >= len(ROWS) else "%d" % passed))
        finally:
            relay.stop()
            first.stop()
            ks.stop()
        sys.exit(fx.report_results(results, figures, inst))


if __name__ == "__main__":
    test_ks_failover()
