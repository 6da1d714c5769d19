"""The double's server modes: the scripted server (steps on standard input),
the standalone server (--serve) and the standalone server steered by steps
(--serve --control)."""
import hashlib
import hmac
import json
import os
import secrets
import select
import socket
import sys
import threading
import time
import uuid

import gost_ref

from ks.codec import CURVE, M32, PLATFORM_HEADER, SBOX, ServerKey, frame, log, words_hex
from ks.handshake import Connection, DEFAULT_REPLIES, Handshake, StepError

# ---- the server --------------------------------------------------------------

def hold_answers(server, word):
    """Answers to word wait in server.held until release_answers."""
    with server.lock:
        server.held_words.add(word)


def release_answers(server):
    """Sends the held answers (to connections still open); later ones go at
    once. How many were held."""
    with server.lock:
        held, server.held = server.held, []
        server.held_words.clear()
    for conn, lines in held:
        conn.send_answer(lines)
    return len(held)


class Server:
    def __init__(self, directory):
        self.dir = directory
        self.key = ServerKey(directory)
        self.lock = threading.Condition()
        self.incoming = []
        self.conn = None
        self.count = 0
        self.reports = []
        self.replies = {w: list(v) for w, v in DEFAULT_REPLIES.items()}
        # Words whose replies wait for a "release" step, and the delay before
        # every reply.
        self.held_words = set()
        self.held = []
        self.reply_delay = 0.0
        self.handshake = None
        self.discovery_mode = {"mode": "answer", "answer": "", "port": 0}
        self.requests = []
        # Files of the announced revisions, by product id.
        self.announced = {}
        self.open_listeners()

    def open_listeners(self):
        for _ in range(20):
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                tcp.close()
                udp.close()
                continue
            break
        else:
            raise SystemExit("no port free for TCP and UDP alike")
        tcp.listen(16)
        self.port = port
        self.tcp_listener = tcp
        self.unix_path = os.path.join(self.dir, "ks.sock")
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        unix.bind(self.unix_path)
        unix.listen(16)
        name = "\0vexil_ks_%d_%s" % (os.getpid(), secrets.token_hex(4))
        udx = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        udx.bind(name)
        udxs = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        udxs.bind(name)
        udxs.listen(16)
        self.udx_name = "@" + name[1:]
        for sock, via in ((tcp, "tcp"), (unix, "unix"), (udxs, "udx")):
            threading.Thread(target=self.accept_loop, args=(sock, via), daemon=True).start()
        for sock, via in ((udp, "udp"), (udx, "udx")):
            threading.Thread(target=self.datagram_loop, args=(sock, via), daemon=True).start()

    def accept_loop(self, listener, via):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return  # closed by "listen off"
            if via == "tcp":
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.incoming.append((sock, via))
                self.lock.notify_all()
            log("accepted a %s connection", via)

    def datagram_loop(self, sock, via):
        while True:
            data, sender = sock.recvfrom(65536)
            with self.lock:
                mode = dict(self.discovery_mode)
                if isinstance(sender, bytes):
                    sender = sender.decode("latin-1")
                shown = sender if via == "udp" else "@" + sender[1:] if sender[:1] == "\0" else sender
                self.requests.append({"via": via, "data": data.hex(),
                                      "from": "%s:%d" % shown if via == "udp" else shown})
            answer = mode.get("answer", "").encode("latin-1")
            if mode["mode"] == "silent":
                continue
            try:
                if mode["mode"] == "port" and via == "udp":
                    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    other.bind(("127.0.0.1", mode.get("port", 0)))
                    other.sendto(answer, sender)
                    other.close()
                else:
                    sock.sendto(answer, sender if via == "udp" else sender.encode("latin-1"))
            except OSError as e:
                log("cannot answer %s: %s", sender, e)

    def report(self, c):
        with self.lock:
            self.reports.append(c)

    def take_reports(self):
        with self.lock:
            r, self.reports = self.reports, []
        return r

    def accept(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.incoming:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StepError("timeout")
                self.lock.wait(left)
            sock, via = self.incoming.pop(0)
            self.count += 1
            index = self.count
        self.conn = Connection(self, sock, via, index)
        self.handshake = None
        return self.conn

    def current(self, timeout):
        return self.conn if self.conn is not None else self.accept(timeout)

    def run_step(self, step):
        do = step.get("do")
        timeout = float(step.get("timeout", 10))
        if do == "accept":
            c = self.accept(timeout)
            return {"conn": c.index, "via": c.via}
        if do == "handshake":
            conn = self.conn
            if step.get("continue"):
                if self.handshake is None or self.handshake.conn is not conn:
                    raise StepError("no handshake to continue")
                self.handshake.update(step)
            else:
                # A handshake begins a connection: it takes the next one.
                if self.conn is not None and self.conn.closed is None:
                    self.conn.close("fin")
                conn = self.accept(timeout)
                self.handshake = Handshake(self, conn, step)
            try:
                self.handshake.run(timeout)
            except StepError as e:
                return {"ok": False, "error": str(e), "phase": self.handshake.phase,
                        "closed": conn.closed is not None}
            h = self.handshake
            return {"phase": h.phase, "closed": conn.closed is not None, "compression": h.compression,
                    "crypting": h.crypting, "challenge": h.challenge}
        if do == "send":
            conn = self.current(timeout)
            body = step.get("body")
            body = body.encode("latin-1") if body is not None else None
            # A test's own answer ends the wait for one too.
            with conn.lock:
                conn.awaiting = None
            if "text" in step:
                conn.send_raw_text(step["text"], body, step.get("number"))
            else:
                conn.send_cmd(step["word"], step.get("params", []), body, step.get("number"))
            return {}
        if do == "send_bytes":
            self.current(timeout).write(bytes.fromhex(step["hex"]), bool(step.get("raw")))
            return {}
        if do == "chunk":
            self.current(timeout).chunk = int(step["n"])
            return {}
        if do == "reading":
            conn = self.current(timeout)
            if step.get("state") == "off":
                conn.reading.clear()
            else:
                conn.reading.set()
            return {}
        if do == "expect":
            conn = self.current(timeout)
            c = conn.take(timeout)
            if c is None:
                return {"ok": False, "error": "closed" if conn.closed else "broken: %s" % conn.broken}
            ok = c["word"] == step.get("word", c["word"]) and not c["errors"]
            want = step.get("params")
            if want is not None:
                ok = ok and len(want) == len(c["params"]) and \
                    all(w is None or w == g for w, g in zip(want, c["params"]))
            return {"ok": ok, "line": c, "error": None if ok else "mismatch"}
        if do == "wait_closed":
            conn = self.current(timeout)
            if not conn.wait_closed(timeout):
                return {"ok": False, "error": "timeout"}
            return {"how": conn.closed}
        if do == "filters":
            conn = self.current(timeout)
            sw = step.get("switch")
            if sw:
                out = conn.switch(sw.get("compression"), sw.get("crypting"),
                                  sw.get("password", "").encode("latin-1"),
                                  (sw.get("synchro", [0, 0])[0]) | (sw.get("synchro", [0, 0])[1] << 32))
                out()
            return conn.filters()
        if do == "close":
            if self.conn is None:
                raise StepError("no connection")
            self.conn.close(step.get("how", "fin"))
            self.conn = None
            return {}
        if do == "discovery":
            with self.lock:
                for k in ("mode", "answer", "port"):
                    if k in step:
                        self.discovery_mode[k] = step[k]
                return {"requests": list(self.requests)}
        if do == "replies":
            self.replies.update(step.get("table", {}))
            if "delay" in step:
                self.reply_delay = float(step["delay"])
            return {}
        if do == "hold":
            hold_answers(self, step["word"])
            return {}
        if do == "release":
            return {"released": release_answers(self)}
        if do == "status":
            conn = self.conn
            return {"conn": conn.index if conn else None,
                    "closed": conn.closed if conn else None,
                    "broken": conn.broken if conn else None,
                    "pending": len(conn.queue) if conn else 0,
                    "filters": conn.filters() if conn else None}
        if do == "skew":
            return self.step_skew(step)
        if do == "send_batch":
            return self.step_send_batch(step)
        if do == "offline":
            return self.step_offline(step, timeout)
        if do == "srs_update":
            return self.step_srs_update(step, timeout)
        if do == "expect_ack":
            return self.step_expect_ack(step, timeout)
        if do == "snf_update":
            return self.snf_update(step, timeout)
        if do == "listen":
            return step_listen(self, step)
        if do == "key":
            return step_key(self, step)
        raise StepError("unknown step %r" % do)

    def step_send_batch(self, step):
        # Several raw command texts, numbered in turn, in one write: the
        # agent receives them in one block.
        conn = self.current(float(step.get("timeout", 10)))
        with conn.lock:
            conn.awaiting = None
        data = b""
        for text in step["texts"]:
            with conn.send_lock:
                n = conn.out_n
                conn.out_n += 1
            word, _, rest = text.partition(" ")
            log("connection %d: send %s (batched)", conn.index, text)
            data += frame(n, word, raw_params=rest)
        conn.write(data)
        return {}

    def step_skew(self, step):
        # The double's clock in its answers ("{ticks}") runs this many
        # seconds ahead (behind when negative); its checks keep the true one.
        self.skew_ticks = int(round(float(step.get("seconds", 0)) * 10 ** 8))
        return {}

    def step_offline(self, step, timeout):
        conn = self.current(timeout)
        conn.send_cmd("OFFLINE", [str(step["id"]), step["line"]])
        return {}

    def step_srs_update(self, step, timeout):
        conn = self.current(timeout)
        data = step.get("data", "").encode("latin-1")
        sent = conn.send_update(data, step.get("p1", "upd"), int(step.get("piece", 0)) or len(data) or 1,
                                int(step.get("from", 0)), step.get("to"), step.get("total"),
                                float(step.get("pause", 0)), step.get("cut"))
        return {"sent": sent}

    def step_expect_ack(self, step, timeout):
        conn = self.current(timeout)
        c = conn.take(timeout)
        if c is None:
            return {"ok": False, "error": "closed" if conn.closed else "broken: %s" % conn.broken}
        with conn.lock:
            want = conn.srs_sent.pop(0) if conn.srs_sent else None
        if want is None:
            return {"ok": False, "line": c, "error": "no SRS_UPDATE awaits an acknowledgement"}
        ok = c["word"] == "ACK_RANGE" and c["params"] == [str(want[0]), want[1]] and not c["errors"]
        return {"ok": ok, "line": c, "want": [str(want[0]), want[1]], "error": None if ok else "mismatch"}

    def snf_update(self, step, timeout):
        conn = self.current(timeout)
        lines = ["%d %d" % (int(step["revision"]), int(step["number"]))]
        files = []
        for f in step.get("files", []):
            name = f["name"].encode("latin-1")
            size = int(f["size"])
            data = ((name + b"\n") * (size // (len(name) + 1) + 1))[:size]
            digest = hashlib.md5(data).hexdigest()
            lines.append("%d %s %s" % (size, digest, f["name"]))
            files.append((f["name"], data))
        body = "".join(line + "\n" for line in lines).encode("latin-1")
        with self.lock:
            self.announced[step["product"]] = {"revision": int(step["revision"]), "files": files}
        conn.send_cmd("SNF_UPDATE", [step["product"]], body)
        return {"files": [{"name": n, "size": len(d), "digest": hashlib.md5(d).hexdigest()} for n, d in files]}


# ---- more key pairs, the listener switch ---------------------------------------

def write_private_file(path, text):
    """Whole-file replacement, created 0600: the file holds a secret."""
    tmp = "%s.%s.tmp" % (path, secrets.token_hex(4))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


class StoredServerKey(ServerKey):
    """A key pair whose public half is written to DIR/public_name. With
    private_name the pair is also kept in DIR (0600) and read back at the
    next start, so an agent that trusts this server still does after the
    double restarts."""

    def __init__(self, directory, public_name, private_name=None):
        stored = None
        private_path = os.path.join(directory, private_name) if private_name else None
        if private_path and os.path.exists(private_path):
            with open(private_path) as f:
                stored = json.load(f)
        if stored:
            self.d = int(stored["d"], 16)
            self.id = stored["id"]
        else:
            self.d = secrets.randbelow(CURVE[3] - 1) + 1
            self.id = str(uuid.uuid4())
            if private_path:
                write_private_file(private_path, json.dumps({"d": "%x" % self.d, "id": self.id}) + "\n")
        self.Q = gost_ref.public_key(CURVE, self.d)
        self.path = os.path.join(directory, public_name)
        with open(self.path, "w") as f:
            f.write(PLATFORM_HEADER + self.id + "\n" + words_hex(self.Q[0]) + "\n" + words_hex(self.Q[1])
                    + "\n; ***EOF***\n")


def step_key(server, step):
    """{"do": "key", "pair": 1|2}: signs later handshakes with the first key
    pair or with a second one, made at its first use (DIR/ks_public2.key)."""
    if not hasattr(server, "key_pairs"):
        server.key_pairs = {1: server.key}
    pair = int(step.get("pair", 2))
    if pair not in (1, 2):
        raise StepError("no key pair %r" % pair)
    if pair not in server.key_pairs:
        server.key_pairs[pair] = StoredServerKey(server.dir, "ks_public2.key")
    server.key = server.key_pairs[pair]
    return {"key_file": server.key.path, "key_id": server.key.id}


def step_listen(server, step):
    """{"do": "listen", "state": "off"|"on"}: closes the TCP listener (new
    connections are refused; open ones stay) or opens it again on the same
    port."""
    state = step.get("state")
    if state == "off":
        listener, server.tcp_listener = server.tcp_listener, None
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
            except OSError:
                pass
            listener.close()
        return {}
    if state == "on":
        if server.tcp_listener is None:
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind(("127.0.0.1", server.port))
            tcp.listen(16)
            server.tcp_listener = tcp
            threading.Thread(target=server.accept_loop, args=(tcp, "tcp"), daemon=True).start()
        return {}
    raise StepError("listen: state must be off or on, not %r" % state)


# ---- standalone mode -------------------------------------------------------------

class ServeError(Exception):
    pass


class StandaloneServer:
    """A KS server of its own (--serve): every connection gets the handshake
    signed with the kept key; a NEWBIE is registered at once with a fresh id
    and password kept in DIR/accounts.json; a LOGIN is checked against those
    accounts by its HMAC; requests are answered from the reply table; a PING
    goes out every ping_interval seconds. Each decoded agent line, and each
    registration and login result, is one JSON line on the output."""

    HANDSHAKE_WAIT = 60

    def __init__(self, directory, port, out, ping_interval=30.0):
        self.dir = directory
        self.key = StoredServerKey(directory, "ks_public.key", "ks_private.key")
        self.accounts_path = os.path.join(directory, "accounts.json")
        self.accounts = {}
        if os.path.exists(self.accounts_path):
            with open(self.accounts_path) as f:
                self.accounts = json.load(f)
        self.ping_interval = ping_interval
        # What Connection expects of its server.
        self.lock = threading.Condition()
        self.replies = {w: list(v) for w, v in DEFAULT_REPLIES.items()}
        self.held_words = set()
        self.held = []
        self.reply_delay = 0.0
        self.out = out
        self.out_lock = threading.Lock()
        self.count = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def emit(self, record):
        with self.out_lock:
            self.out.write(json.dumps(record) + "\n")
            self.out.flush()

    def report(self, c):
        self.emit(c)

    def serve_forever(self):
        while True:
            sock, _ = self.listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.count += 1
            conn = Connection(self, sock, "tcp", self.count)
            log("accepted connection %d", conn.index)
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()

    def next(self, conn, words):
        try:
            c = conn.take(self.HANDSHAKE_WAIT)
        except StepError:
            raise ServeError("no answer within %d seconds" % self.HANDSHAKE_WAIT)
        if c is None:
            raise ServeError("closed" if conn.closed else "broken: %s" % conn.broken)
        if c["word"] not in words:
            raise ServeError("expected %s, got <%s>" % ("/".join(words), c["text"]))
        return c

    def register(self, conn):
        rid = "agent-" + secrets.token_hex(8)
        password = secrets.token_urlsafe(18)
        with self.lock:
            self.accounts[rid] = password
            write_private_file(self.accounts_path, json.dumps(self.accounts, indent=1) + "\n")
        enc = gost_ref.cfb_t(SBOX, gost_ref.key_from_text(SBOX, rid.encode("latin-1")), 0) \
            .encrypt(password.encode("latin-1"))
        conn.send_cmd("GOTIT", ["OK", rid, enc])
        self.emit({"conn": conn.index, "event": "registered", "id": rid})

    def serve_connection(self, conn):
        try:
            self.handshake(conn)
        except (ServeError, StepError) as e:
            log("connection %d: %s", conn.index, e)
            self.emit({"conn": conn.index, "event": "dropped", "why": str(e)})
            conn.close("fin")
            return
        while not conn.wait_closed(self.ping_interval):
            try:
                conn.send_cmd("PING", ["p%d" % int(time.time())])
            except StepError:
                break

    def handshake(self, conn):
        conn.version = (2, 18)
        conn.send_cmd("PROTOCOL", ["2", "18", "AGENT,COMP,CRYPT"])
        c = self.next(conn, ["PROTOCOL"])
        answer = c["params"][2].split(",") if len(c["params"]) == 3 else []
        if not answer or answer[0] != "AGENT":
            raise ServeError("bad PROTOCOL answer <%s>" % c["text"])
        compression, crypting = "COMP" in answer, "CRYPT" in answer
        conn.send_cmd("SIGNATURE", self.key.signature_words(True))
        c = self.next(conn, ["START", "NEWBIE"])
        if c["word"] == "NEWBIE":
            self.register(conn)
            self.next(conn, ["START"])
        challenge = "ch%s" % secrets.token_hex(8)
        conn.send_cmd("CHALLENGE", [challenge])
        p = self.next(conn, ["LOGIN"])["params"]
        told = self.login_refusal(conn)
        if told is not None:
            conn.send_cmd("AUTHORIZE", ["goaway", told])
            self.emit({"conn": conn.index, "event": "refused as told", "id": p[1] if len(p) > 1 else None})
            conn.wait_closed(10)
            raise ServeError("login refused as told")
        with self.lock:
            password = self.accounts.get(p[1]) if len(p) > 2 else None
        want = hmac.new(password.encode("latin-1"), challenge.encode("latin-1"), "md5").hexdigest() \
            if password is not None else None
        if want is None or not hmac.compare_digest(p[2].encode("latin-1"), want.encode("latin-1")):
            conn.send_cmd("AUTHORIZE", ["goaway", "Authorization failed"])
            self.emit({"conn": conn.index, "event": "refused", "id": p[1] if len(p) > 1 else None})
            conn.wait_closed(10)
            raise ServeError("login refused")
        synchro = secrets.randbits(64)
        pair = gost_ref.encrypt(SBOX, gost_ref.key_from_text(SBOX, password.encode("latin-1")), synchro)
        out = conn.switch(compression and conn.version >= (2, 2), crypting, password.encode("latin-1"), synchro)
        # The filters go in before anything else can be sent.
        with conn.send_lock:
            conn.send_cmd("AUTHORIZE", ["OK", "%08x" % (pair & M32), "%08x" % (pair >> 32)])
            out()
            conn.await_filtered = True
        self.emit({"conn": conn.index, "event": "logged in", "id": p[1]})

    def login_refusal(self, conn):
        """The text of an AUTHORIZE goaway this login gets whatever its
        HMAC, or None."""
        return None


# ---- the standalone server steered on standard input (--serve --control) -------

class ControlledServer(StandaloneServer):
    """The standalone server steered by JSON steps, one a line on standard
    input, each answered by one JSON line on standard output (the records
    then go to --log):

      {"do": "hold", "word": w}     answers to w wait for "release"
      {"do": "release"}             sends the held answers (to connections
                                    still open); later ones go at once.
                                    Reply "released": how many were held
      {"do": "expiration", "value": v}
                                    every later login is followed by
                                    EXPIRATION v (17 digits, or "0": none),
                                    as a server that keeps the account's
                                    expiry sends it; a record
                                    {"conn", "event": "expiration"} each time
      {"do": "flood", "count": n}   the latest logged-in connection is no
                                    longer read, and gets n PINGs in writes
                                    of FLOOD_BATCH (from a thread). Reply
                                    "conn". Records {"conn", "event": "flood
                                    sent", "sent", "seconds"} when the writes
                                    end (all sent, or the agent closed), and
                                    {"conn", "event": "flood ended",
                                    "seconds"} when the agent has closed the
                                    connection (seconds since the first
                                    write), or "flood held" after FLOOD_WAIT
      {"do": "send", "word": w, "params": [...], "body": latin-1 text}
                                    that command (parameters quoted) on the
                                    latest logged-in connection. Reply "conn"
      {"do": "refuse", "violation": text, "goaway": text}
                                    the next connection gets VIOLATION text
                                    before its handshake and is closed; the
                                    one after it, AUTHORIZE goaway text after
                                    its LOGIN (either may be left out).
                                    Records {"conn", "event": "violation
                                    sent"} and {"conn", "event": "refused as
                                    told"}
    Ends at the end of its input as on SIGTERM."""

    FLOOD_BATCH = 50000
    FLOOD_WAIT = 120

    def __init__(self, directory, port, out):
        super().__init__(directory, port, out)
        self.expiration = None
        self.logged_in = None
        self.refusals = []  # ("violation" | "goaway", text), one a connection

    def handshake(self, conn):
        with self.lock:
            refusal = self.refusals[0] if self.refusals else None
            if refusal is not None and refusal[0] == "violation":
                self.refusals.pop(0)
        if refusal is not None and refusal[0] == "violation":
            conn.send_cmd("VIOLATION", [refusal[1]])
            self.emit({"conn": conn.index, "event": "violation sent"})
            conn.wait_closed(10)
            raise ServeError("violation sent as told")
        super().handshake(conn)
        with self.lock:
            self.logged_in = conn
            value = self.expiration
        if value is not None:
            conn.send_cmd("EXPIRATION", [value])
            self.emit({"conn": conn.index, "event": "expiration", "value": value})

    def login_refusal(self, conn):
        with self.lock:
            if self.refusals and self.refusals[0][0] == "goaway":
                return self.refusals.pop(0)[1]
        return None

    def control_step(self, step):
        do = step.get("do")
        if do == "refuse":
            with self.lock:
                self.refusals = [(k, step[k]) for k in ("violation", "goaway") if step.get(k) is not None]
            return {}
        if do == "hold":
            hold_answers(self, step["word"])
            return {}
        if do == "release":
            return {"released": release_answers(self)}
        if do == "expiration":
            with self.lock:
                self.expiration = str(step["value"])
            return {}
        if do == "send":
            with self.lock:
                conn = self.logged_in
            if conn is None or conn.closed:
                raise StepError("send: no logged-in connection")
            body = step.get("body")
            conn.send_cmd(step["word"], step.get("params", []), None if body is None else body.encode("latin-1"))
            return {"conn": conn.index}
        if do == "flood":
            with self.lock:
                conn = self.logged_in
            if conn is None or conn.closed:
                raise StepError("flood: no logged-in connection")
            conn.reading.clear()
            threading.Thread(target=self.flood, args=(conn, int(step["count"])), daemon=True).start()
            return {"conn": conn.index}
        raise StepError("unknown step %r" % do)

    def flood(self, conn, count):
        """PINGs the agent must answer, on a connection whose answers are
        never read: what the agent cannot send piles up on its side."""
        began = time.monotonic()
        sent = 0
        try:
            while sent < count:
                n = min(self.FLOOD_BATCH, count - sent)
                with conn.send_lock:
                    first = conn.out_n
                    conn.out_n += n
                    data = b"".join(b"%d PING f%d\r\n" % (first + i, sent + i) for i in range(n))
                    conn.write(data)
                sent += n
        except StepError:
            pass
        self.emit({"conn": conn.index, "event": "flood sent", "sent": sent,
                   "seconds": round(time.monotonic() - began, 3)})
        # The reader is off: the end shows as a hang-up (a FIN, or a reset
        # when the agent left our PINGs unread) without reading the socket.
        poller = select.poll()
        poller.register(conn.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        if poller.poll(self.FLOOD_WAIT * 1000):
            self.emit({"conn": conn.index, "event": "flood ended", "seconds": round(time.monotonic() - began, 3)})
        else:
            self.emit({"conn": conn.index, "event": "flood held"})
        conn.close("fin")

    def control_loop(self):
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                reply = self.control_step(json.loads(line))
            except StepError as e:
                reply = {"ok": False, "error": str(e)}
            except Exception as e:  # a broken step must not take the double down
                reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            reply.setdefault("ok", True)
            print(json.dumps(reply), flush=True)
        os._exit(0)
