"""One agent connection of the double: its byte stream through the filters,
the agent's commands checked as they arrive, and the server side of the
handshake (protocol, signature, registration, challenge, authorization)."""
import datetime
import hmac
import secrets
import socket
import struct
import threading
import time
import uuid
import zlib

import gost_ref

from ks.codec import (CommandReader, Decrypt, Deflate, EPOCH_TICKS, Encrypt, Inflate, M32, ParseError, SBOX,
                      frame, log, quote)

# ---- connections -------------------------------------------------------------

class StepError(Exception):
    pass


class Connection:
    def __init__(self, server, sock, via, index):
        self.server = server
        self.sock = sock
        self.via = via
        self.index = index
        self.lock = threading.Condition()
        self.send_lock = threading.RLock()
        self.reader = CommandReader()
        self.in_chain = []   # applied first to last
        self.out_chain = []  # applied first to last
        self.out_n = 0
        self.chunk = 0
        self.queue = []      # decoded commands not yet taken by a step
        self.closed = None   # "fin", "reset", "error: ..."
        self.broken = None   # why the byte stream cannot be read any further
        self.await_filtered = False
        self.first_filtered = threading.Event()
        self.switched_in = False
        self.raw_head = b""
        self.version = (2, 18)
        self.last_login_id = None
        # SRS_UPDATE commands sent and not yet acknowledged: (number, range).
        self.srs_sent = []
        self.reading = threading.Event()
        self.reading.set()
        threading.Thread(target=self.read_loop, daemon=True).start()

    def read_loop(self):
        while True:
            self.reading.wait()
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data, why = None, "reset"
            except OSError as e:
                data, why = None, "error: %s" % e
            else:
                why = "fin"
            if not data:
                with self.lock:
                    self.closed = why
                    self.lock.notify_all()
                self.first_filtered.set()
                log("connection %d closed (%s)", self.index, why)
                return
            with self.lock:
                filtered = self.switched_in
                if filtered and len(self.raw_head) < 2:
                    self.raw_head = (self.raw_head + data)[:2]
                if self.broken:
                    continue
                try:
                    for f in self.in_chain:
                        data = f(data)
                    commands = self.reader.feed(data)
                except (ParseError, zlib.error) as e:
                    self.broken = str(e)
                    log("connection %d: %s", self.index, e)
                    self.lock.notify_all()
                    self.first_filtered.set()
                    continue
                for c in commands:
                    c["conn"] = self.index
                    self.check(c)
                    log("connection %d: got <%s>%s", self.index, c["text"],
                        " errors %s" % c["errors"] if c["errors"] else "")
                    self.queue.append(c)
                    self.server.report(c)
                self.lock.notify_all()
                if filtered:
                    # Set after decoding, so a step that waited for it sees
                    # the agent's command already reported.
                    self.first_filtered.set()
            for c in commands:
                self.answer(c)

    def answer(self, c):
        if getattr(self.server, "scenario", None) is not None and self.server.scenario.answer(self, c):
            return
        entry = self.server.replies.get(c["word"])
        if isinstance(entry, dict):
            self.answer_update(c, entry)
            return
        lines = [line.replace("{n}", str(c["n"])).replace("{p0}", c["params"][0] if c["params"] else "")
                 .replace("{ticks}", str(now_ticks() + getattr(self.server, "skew_ticks", 0)))
                 for line in self.server.replies.get(c["word"], [])]
        if not lines:
            return
        server = self.server
        with server.lock:
            if c["word"] in server.held_words:
                server.held.append((self, lines))
                return
            delay = server.reply_delay
        if delay:
            threading.Timer(delay, self.send_answer, (lines,)).start()
        else:
            self.send_answer(lines)

    def answer_update(self, c, entry):
        """ARQ_UPDATE: the files its mask marks with '1', concatenated, as
        SRS_UPDATE bodies of at most entry["piece"] bytes."""
        try:
            body = bytes.fromhex(c["body"]).decode("latin-1")
            mask = body.split(" ")[2]
        except (ValueError, IndexError):
            log("connection %d: ARQ_UPDATE body %r has no mask", self.index, c["body"])
            return
        files = entry.get("files", [])
        data = "".join(f for f, m in zip(files, mask) if m == "1").encode("latin-1")
        product = c["params"][0] if c["params"] else ""
        if entry.get("fault"):
            return self.answer_update_fault(entry, data, product)
        self.send_update(data, product, int(entry.get("piece", 0)) or len(data) or 1)

    def answer_update_fault(self, entry, data, product):
        """ARQ_UPDATE answered wrongly, as entry["fault"] says: "flip" changes
        one bit of the byte at "at" (the middle by default); "extra" sends
        "extra" bytes (1 by default) more than the files hold, counted in the
        total; "drop" sends the first piece's header and its first "at" body
        bytes (half the data by default), then closes the connection."""
        fault = entry["fault"]
        piece = int(entry.get("piece", 0)) or len(data) or 1
        if fault == "flip" and data:
            at = int(entry.get("at", len(data) // 2))
            data = data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
            self.send_update(data, product, piece)
        elif fault == "extra":
            data += b"X" * int(entry.get("extra", 1))
            self.send_update(data, product, piece)
        elif fault == "drop":
            self.send_update(data, product, piece, cut=int(entry.get("at", len(data) // 2)))
            log("connection %d: dropped in the middle of an update body", self.index)
            self.close("fin")
        else:
            log("connection %d: unknown update fault %r", self.index, fault)

    def send_update(self, data, p1, piece, start=0, stop=None, total=None, pause=0.0, cut=None):
        """SRS_UPDATE commands carrying data[start:stop]: pieces of `piece`
        bytes with "?s:e" and "?total" from protocol 2.9 on, one piece
        before. Returns [{"n": number, "range": text}] of what was sent."""
        stop = len(data) if stop is None else stop
        total = len(data) if total is None else total
        ranged = self.version >= (2, 9)
        if not ranged:
            piece = max(stop - start, 1)
        sent = []
        offset = start
        while offset < stop:
            end = min(offset + piece, stop)
            params = [p1, "?%d:%d" % (offset, end), "?%d" % total] if ranged else [p1]
            body = data[offset:end]
            # Numbered and written whole under the send lock: nothing else
            # goes out in the middle of a body, even a paused one.
            with self.send_lock:
                n = self.out_n
                self.out_n += 1
                whole = frame(n, "SRS_UPDATE", params, body)
                head = len(whole) - len(body) - 2
                log("connection %d: send SRS_UPDATE %s (%d bytes)", self.index, " ".join(params), len(body))
                if ranged:
                    with self.lock:
                        self.srs_sent.append((n, params[1]))
                sent.append({"n": n, "range": params[1] if ranged else None})
                if end == total or not ranged:
                    with self.lock:
                        self.awaiting = None
                if cut is not None:
                    self.write(whole[:head + cut])
                    return sent
                if pause:
                    half = head + len(body) // 2
                    self.write(whole[:half])
                    time.sleep(pause)
                    self.write(whole[half:])
                else:
                    self.write(whole)
            offset = end
        return sent

    def send_answer(self, lines):
        with self.lock:
            self.awaiting = None
        for line in lines:
            if self.closed is None:
                self.send_raw_text(line)

    # Checks that hold for an agent command wherever it arrives.
    def check(self, c):
        word, p, e = c["word"], c["params"], c["errors"]
        ver = self.version
        if word in AWAITING_WORDS:
            if getattr(self, "awaiting", None):
                e.append("overlap: %s while %s is unanswered" % (word, self.awaiting))
            self.awaiting = word
        if word == "CSTART" or (word == "VIRUS" and p and len(p[0]) == 17):
            why = stamp_error(p[0]) if p else "%s without a stamp" % word
            if why:
                e.append(why)
        if word == "GETTIME":
            if len(p) != 1 or not p[0].isdigit():
                e.append("GETTIME ticks %r" % p)
            elif abs(int(p[0]) - now_ticks()) > 10 * 10 ** 8:
                e.append("GETTIME ticks %s are not within seconds of now" % p[0])
        if word == "PONG":
            want = 2 if ver >= (2, 4) else 1
            if len(p) != want:
                e.append("PONG has %d parameters, expected %d" % (len(p), want))
            elif want == 2:
                if not p[1].isdigit():
                    e.append("PONG ticks %r are not a number" % p[1])
                else:
                    now = EPOCH_TICKS + int(time.time() * 10 ** 8)
                    if abs(int(p[1]) - now) > 10 * 10 ** 8:
                        e.append("PONG ticks %s are not within seconds of %d" % (p[1], now))
        elif word == "VIOLATION":
            if len(p) != 1:
                e.append("VIOLATION has %d parameters" % len(p))
        elif word == "START":
            if p:
                e.append("START has parameters")
        elif word == "NEWBIE":
            want = 3 if ver >= (2, 15) else 2
            if len(p) != want:
                e.append("NEWBIE has %d parameters, expected %d" % (len(p), want))
            if len(p) >= 2 and not is_int(p[1]):
                e.append("NEWBIE platform code %r" % p[1])
            if p and not p[0]:
                e.append("NEWBIE without a host name")
        elif word == "LOGIN":
            want = 6 if ver >= (2, 14) else 5 if ver >= (2, 10) else 4 if ver >= (2, 1) else 3
            if len(p) != want:
                e.append("LOGIN has %d parameters, expected %d" % (len(p), want))
            if p and not is_int(p[0]):
                e.append("LOGIN platform code %r" % p[0])
            for extra in p[4:]:
                if extra:
                    e.append("LOGIN trailing parameter %r is not empty" % extra)
            if len(p) >= 4 and not p[3]:
                e.append("LOGIN without a host name")

    def take(self, timeout):
        """The next decoded command, or None with self.closed/broken set, or
        StepError on timeout."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.queue:
                if self.closed or self.broken:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StepError("timeout")
                self.lock.wait(left)
            return self.queue.pop(0)

    def wait_closed(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def write(self, data, raw=False):
        with self.send_lock:
            if self.await_filtered and not raw:
                if not self.first_filtered.wait(10):
                    raise StepError("the agent sent nothing after the filters switched")
                self.await_filtered = False
            if not raw:
                for f in self.out_chain:
                    data = f(data)
            step = self.chunk or len(data) or 1
            try:
                for i in range(0, len(data), step):
                    self.sock.sendall(data[i:i + step])
            except OSError as e:
                raise StepError("closed: %s" % e)

    # A command's number is taken and its bytes written under one hold of
    # the send lock: a test step and an answer from the reader thread must
    # not reach the agent out of their numbers' order.
    def send_cmd(self, word, params=(), body=None, number=None):
        with self.send_lock:
            n = self.out_n if number is None else number
            self.out_n += 1
            log("connection %d: send %s %s", self.index, word, " ".join(quote(p) for p in params))
            self.write(frame(n, word, params, body))

    def send_raw_text(self, text, body=None, number=None):
        with self.send_lock:
            n = self.out_n if number is None else number
            self.out_n += 1
            word, _, rest = text.partition(" ")
            log("connection %d: send %s", self.index, text)
            self.write(frame(n, word, body=body, raw_params=rest))

    def switch(self, compression, crypting, password=None, synchro=0):
        """New filters at this byte in both directions: incoming from the
        next received byte, outgoing from the next sent one."""
        with self.lock:
            if not self.reader.idle() or self.queue:
                raise StepError("agent bytes or commands pending at the switch")
            if compression:
                self.in_chain.append(Inflate())
            if crypting:
                self.in_chain.insert(0, Decrypt(password, synchro))
            self.switched_in = True
            self.first_filtered.clear()
        return lambda: self._switch_out(compression, crypting, password, synchro)

    def _switch_out(self, compression, crypting, password, synchro):
        with self.send_lock:
            if compression:
                self.out_chain.insert(0, Deflate())
            if crypting:
                self.out_chain.append(Encrypt(password, synchro))

    def close(self, how):
        try:
            # The reader thread sits in recv on this socket, which keeps it
            # open past close(): shutting the receiving side wakes it first.
            if how == "rst":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def filters(self):
        inflate = [f for f in self.in_chain if isinstance(f, Inflate)]
        return {"in": [f.name for f in self.in_chain], "out": [f.name for f in self.out_chain],
                "raw_head": self.raw_head.hex(),
                "inflate_head": inflate[0].head.hex() if inflate else "",
                "inflate_tail": inflate[0].tail.hex() if inflate else ""}


def is_int(text):
    return text[1:].isdigit() if text[:1] == "-" else text.isdigit()


# ---- the handshake -----------------------------------------------------------

PHASES = ["protocol", "signature", "gotit", "challenge", "authorize"]

# Answers to the agent's requests and reports unless a test sets others.
# "{n}": the command's number, "{p0}": its first parameter, "{ticks}": the
# double's clock in 10-nanosecond ticks.
DEFAULT_REPLIES = {
    "GETRIGHTS": ["RIGHTS 0"],
    "GETCONFIG": ["CONFIG 0 {p0}"],
    "GETINSTALL": ["INSTALLLIST"],
    "GETMYSCHEDULE": ["SCHEDULE 0"],
    "VIRUS": ["ACCEPTED"],
    "STATISTICS": ["ACCEPTED"],
    "BEGIN": ["ACCEPTED"],
    "END": ["ACCEPTED"],
    "JOBEXECUTED": ["ACCEPTED"],
    "SAVECONFIG": ["CONFIGACCEPTED OK"],
    "SAVESKNTREG": ["CONFIGACCEPTED OK"],
    "ENVIRONMENT": ["ENVIRONMENTACCEPTED OK"],
    "GETTIME": ["TIME {p0} {ticks}"],
}
# Agent commands that wait for the server's reply: a second one before the
# first is answered is an overlap.
AWAITING_WORDS = set(DEFAULT_REPLIES) | {"ARQ_UPDATE"}


def now_ticks():
    return EPOCH_TICKS + int(time.time() * 10 ** 8)


def stamp_error(text):
    """Why a 17-digit UTC stamp is not within seconds of now, or None."""
    try:
        t = datetime.datetime.strptime(text[:14], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
        ms = int(text[14:])
    except ValueError:
        return "stamp %r is not a UTC time" % text
    if len(text) != 17 or ms > 999:
        return "stamp %r is not 17 digits" % text
    if abs(t.timestamp() + ms / 1000.0 - time.time()) > 10:
        return "stamp %r is not within seconds of now" % text
    return None


class Handshake:
    def __init__(self, server, conn, args):
        self.server = server
        self.conn = conn
        self.version = tuple(args.get("version", [2, 18]))
        self.capabilities = args.get("capabilities", "AGENT,COMP,CRYPT")
        self.signature = args.get("signature", "good")
        self.accounts = dict(args.get("accounts", {}))
        self.gotit = list(args.get("gotit", []))
        self.newbie_id = args.get("newbie_id")
        self.register = args.get("register", {"id": "NEW-1", "password": "registered secret"})
        self.authorize = list(args.get("authorize", ["OK"]))
        self.challenge = args.get("challenge", "ch%s word" % secrets.token_hex(6))
        self.until = args.get("until")
        if self.signature == "absent" and not self.until:
            self.until = "signature"
        self.phase = "protocol"
        self.compression = self.crypting = False
        self.login_id = None
        self.password = None

    def update(self, args):
        for key in ("gotit", "authorize"):
            if key in args:
                setattr(self, key, list(args[key]))
        if "newbie_id" in args:
            self.newbie_id = args["newbie_id"]
        for key in ("register", "accounts", "challenge"):
            if key in args:
                getattr(self, key).update(args[key]) if isinstance(getattr(self, key), dict) \
                    else setattr(self, key, args[key])
        self.until = args.get("until")

    def expect(self, words, timeout):
        c = self.conn.take(timeout)
        if c is None:
            raise StepError("closed" if self.conn.closed else "broken: %s" % self.conn.broken)
        if c["word"] not in words:
            raise StepError("expected %s, got <%s>" % ("/".join(words), c["text"]))
        if c["errors"]:
            raise StepError("<%s>: %s" % (c["text"], "; ".join(c["errors"])))
        return c

    def closed_end(self, timeout):
        """The agent must drop the connection now; a VIOLATION may come first."""
        while True:
            c = self.conn.take(timeout)
            if c is None:
                if self.conn.closed:
                    self.phase = "closed"
                    return
                raise StepError("broken: %s" % self.conn.broken)
            if c["word"] != "VIOLATION":
                raise StepError("expected the connection to end, got <%s>" % c["text"])

    def run(self, timeout):
        conn = self.conn
        while True:
            if self.phase == self.until:
                return
            if self.phase == "protocol":
                conn.version = self.version
                conn.send_cmd("PROTOCOL", [str(self.version[0]), str(self.version[1]), self.capabilities])
                c = self.expect(["PROTOCOL"], timeout)
                p = c["params"]
                offered = set(w.upper() for w in self.capabilities.split(","))
                answer = p[2].split(",") if len(p) == 3 else []
                if len(p) != 3 or p[0] != "2" or p[1] != "18" or not answer or answer[0] != "AGENT" \
                        or any(w not in ("COMP", "CRYPT") or w not in offered for w in answer[1:]):
                    raise StepError("bad PROTOCOL answer <%s>" % c["text"])
                self.compression = "COMP" in answer
                self.crypting = "CRYPT" in answer
                if self.compression and self.version < (2, 2):
                    conn.switch(True, False)()
                self.phase = "signature"
            elif self.phase == "signature":
                conn.send_cmd("SIGNATURE", self.server.key.signature_words(self.signature != "bad"))
                if self.signature == "bad":
                    self.closed_end(timeout)
                    return
                c = self.expect(["START", "NEWBIE"], timeout)
                if c["word"] == "NEWBIE":
                    self.check_newbie(c, None)
                    self.phase = "gotit"
                else:
                    self.phase = "challenge"
            elif self.phase == "gotit":
                if not self.gotit:
                    return
                answer = self.gotit.pop(0)
                if answer.lower() == "wait":
                    conn.send_cmd("GOTIT", [answer])
                elif answer.lower() == "goaway":
                    conn.send_cmd("GOTIT", [answer])
                    self.closed_end(timeout)
                    return
                else:
                    rid = self.register["id"]
                    rpw = self.register["password"].encode("latin-1")
                    enc = gost_ref.cfb_t(SBOX, gost_ref.key_from_text(SBOX, rid.encode("latin-1")), 0).encrypt(rpw)
                    conn.send_cmd("GOTIT", [answer, rid, enc])
                    self.accounts[rid] = self.register["password"]
                    self.expect(["START"], timeout)
                    self.phase = "challenge"
            elif self.phase == "challenge":
                conn.send_cmd("CHALLENGE", [self.challenge])
                c = self.expect(["LOGIN"], timeout)
                p = c["params"]
                if p[1] not in self.accounts:
                    raise StepError("LOGIN with unknown id %r" % p[1])
                password = self.accounts[p[1]]
                want = hmac.new(password.encode("latin-1"), self.challenge.encode("latin-1"), "md5").hexdigest()
                if p[2] != want:
                    raise StepError("LOGIN HMAC %s, expected %s" % (p[2], want))
                self.login_id, self.password = p[1], password
                self.phase = "authorize"
            elif self.phase == "authorize":
                if not self.authorize:
                    return
                answer = self.authorize.pop(0)
                if answer == "OK":
                    synchro = secrets.randbits(64)
                    key = gost_ref.key_from_text(SBOX, self.password.encode("latin-1"))
                    pair = gost_ref.encrypt(SBOX, key, synchro)
                    compress_now = self.compression and self.version >= (2, 2)
                    out = conn.switch(compress_now, self.crypting, self.password.encode("latin-1"), synchro)
                    # Held until the outgoing filters are in place: an answer
                    # to the agent's first filtered request must not slip out
                    # unfiltered in between.
                    with conn.send_lock:
                        conn.send_cmd("AUTHORIZE", ["OK", "%08x" % (pair & M32), "%08x" % (pair >> 32)])
                        out()
                        conn.await_filtered = True
                    self.phase = "ready"
                    return
                if answer == "newbie":
                    conn.send_cmd("AUTHORIZE", ["newbie"])
                    c = self.expect(["NEWBIE"], timeout)
                    self.check_newbie(c, self.login_id)
                    self.phase = "gotit"
                    continue
                words = answer.split(" ")
                conn.send_cmd("AUTHORIZE", words)
                if words[0] == "goaway":
                    self.closed_end(timeout)
                return
            else:
                return

    def check_newbie(self, c, old_id):
        p = c["params"]
        if self.version < (2, 15):
            return
        if self.newbie_id is not None:
            if p[2] != self.newbie_id:
                raise StepError("NEWBIE id %r, expected %r" % (p[2], self.newbie_id))
            return
        if old_id and old_id != "GOAWAY":
            if p[2] != old_id:
                raise StepError("NEWBIE id %r, expected the old id %r" % (p[2], old_id))
            return
        try:
            ok = len(p[2]) == 36 and str(uuid.UUID(p[2])) == p[2].lower()
        except ValueError:
            ok = False
        if not ok:
            raise StepError("NEWBIE id %r is not a UUID text" % p[2])
