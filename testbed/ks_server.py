#!/usr/bin/env python3
"""KS server double: the server side of the agent's numbered text protocol,
written from the protocol's own rules with Python's standard library (zlib,
hmac, uuid) and the tests' Python GOST reference. It shares no code with the
agent, so a misreading on either side shows up as a failed exchange.

Usage: ks_server.py --dir DIR
       ks_server.py --dir DIR --serve [--port P] [--log FILE] [--scenario SDIR]

Standalone mode (--serve): a KS server of its own on TCP 127.0.0.1:P (a
free port when P is 0 or absent), with no script. It keeps its key pair
(DIR/ks_private.key, public half DIR/ks_public.key) and the accounts it
granted (DIR/accounts.json) across restarts and prints one start line
  {"port": P, "key_file": ..., "key_id": ...}
on standard output. Every connection gets the handshake signed with that
key; a NEWBIE is registered at once (GOTIT OK with a fresh id and
password); a LOGIN is checked by its HMAC against the kept accounts, else
answered AUTHORIZE goaway "Authorization failed"; requests are answered
from the default reply table below; a PING goes out every 30 seconds.
Every decoded agent line (as the scripted mode reports it) and every
registration and login result ({"conn", "event", "id"}) is one JSON line on
standard output, or appended to FILE with --log. Ends on SIGTERM or SIGINT.
With --scenario the requests are answered from the files in SDIR (see
DemoScenario: configurations, rights, install list, schedule, a product
update announced after the first ANF_STATE), one "step" line per answer.

Listens on TCP 127.0.0.1 (a free port), on UDP 127.0.0.1 with the same port
number (discovery answers therefore come from the TCP port), on a unix stream
socket DIR/ks.sock, and on one abstract unix name with both a datagram socket
(discovery) and a stream listener. Writes its public key file to
DIR/ks_public.key and prints one JSON line:
  {"port": P, "unix": "DIR/ks.sock", "udx": "@name", "key_file": ..., "key_id": ...}
Logs go to standard error. Ends at the end of standard input or on SIGTERM.

Scripting: one JSON object per line on standard input, one JSON reply per
line on standard output. Every reply has "ok" (and "error" when false) and
"lines": every agent command decoded since the previous reply, each as
  {"conn": c, "n": number, "word": w, "params": [...], "text": "n WORD ...",
   "size": null|int, "body": hex, "errors": [...]}
"errors" lists what the double found wrong with the line (numbering, counts,
HMAC, identifiers, ticks). Steps run on the current connection:

  {"do": "accept", "timeout": s}
      waits for the next connection and makes it current (a step that needs
      a connection and has none does this first).
  {"do": "handshake", "version": [2, 18], "capabilities": "AGENT,COMP,CRYPT",
   "signature": "good"|"bad"|"absent", "accounts": {"id": "password"},
   "gotit": ["wait", "OK", "goaway"], "register": {"id": i, "password": p},
   "authorize": ["OK", "newbie", "goaway Some text"], "until": phase,
   "challenge": text, "newbie_id": text, "timeout": s}
      the server side of the handshake on the next connection (the current
      one is closed first). Phases: protocol, signature, gotit,
      challenge, authorize. "until" stops before that phase; an empty
      "gotit" or "authorize" list stops there too; {"do": "handshake",
      "continue": true, ...} goes on from where it stopped with the new
      lists. "absent" is "until": "signature". Compression and encryption
      follow the agent's PROTOCOL answer; the filters switch at the exact
      byte after the switching line, and after AUTHORIZE OK the double sends
      nothing until the agent's first filtered bytes arrive.
      A NEWBIE must carry "newbie_id" when the step names it (an agent that
      keeps a registration identifier sends it every time); otherwise a new
      UUID text, or after AUTHORIZE newbie the agent's old id.
      Reply: "phase" (where it stopped or "ready"), "closed" when the agent
      dropped the connection (expected after goaway and a bad signature).
  {"do": "send", "word": w, "params": [...], "body": latin-1 text}
  {"do": "send", "text": "WORD raw params"}        (the double numbers it)
      optional "number": n replaces the next number (the counter advances).
  {"do": "send_bytes", "hex": "...", "raw": false}
      exact bytes, through the outgoing filters unless "raw".
  {"do": "chunk", "n": n}        later writes go out n bytes at a time (0: whole)
  {"do": "reading", "state": "off"|"on"}
      the current connection's bytes are left unread (the agent's writes
      stall once the socket buffers are full), or read again.
  {"do": "expect", "word": w, "params": [p or null, ...], "timeout": s}
      the next agent command: reply "line", or "error": timeout, closed,
      mismatch (the line is consumed and returned).
  {"do": "wait_closed", "timeout": s}
  {"do": "filters", "switch": {"compression": b, "crypting": b,
   "password": p, "synchro": [w0, w1]}}
      reports the filter chains and the stream heads and tails; "switch"
      adds filters at this byte in both directions.
  {"do": "close", "how": "fin"|"rst"}
  {"do": "discovery", "mode": "answer"|"silent"|"port", "answer": text,
   "port": p}
      how datagram requests are answered ("port": from another UDP port,
      0 for any); the reply lists the requests seen so far.
  {"do": "replies", "table": {"WORD": ["reply line", ...]}, "delay": s}
      agent commands with that word get these lines (numbered by the double;
      "{n}" in a line is the agent command's number, "{p0}" its first
      parameter, "{ticks}" the double's clock); an empty list: no answer.
      E.g. "GETCONFIG": ["CONFIG 0 {p0} Key Value"] answers every
      GETCONFIG n with those pairs; "GETRIGHTS": ["SCHEDULE 0"] answers
      with the wrong word.
      The requests and reports are answered by default (DEFAULT_REPLIES);
      "delay" holds every answer that long. An agent request sent while
      another is unanswered is reported as an "overlap" error; CSTART and
      VIRUS stamps and GETTIME ticks must be within seconds of the clock.
  {"do": "hold", "word": w}      answers to w wait for "release"
  {"do": "release"}              sends the held answers
  {"do": "status"}
  {"do": "send_batch", "texts": ["WORD raw params", ...]}
      the texts numbered in turn and sent in one write.
  {"do": "skew", "seconds": s}
      "{ticks}" in answers runs s seconds ahead of the true clock (behind
      when negative; 0 undoes it); the checks of the agent's ticks keep
      the true clock.
  {"do": "offline", "id": i, "line": "WORD params"}
      OFFLINE with the identifier and the whole line as its two
      parameters (quoted like any parameter).
  {"do": "srs_update", "data": latin-1 text, "piece": n, "from": s, "to": e,
   "total": t, "p1": text, "pause": s, "cut": k}
      the bytes data[from:to] as SRS_UPDATE bodies: from protocol 2.9 on in
      pieces of at most n bytes (all when 0), each with the parameters p1
      ("upd"), "?start:end" and "?total" (len(data) unless given); before
      2.9 one piece with p1 alone. "pause" sends each body in two halves
      that many seconds apart; "cut" sends the first piece's header and its
      first k body bytes and nothing more. Reply "sent": [{"n", "range"}].
  {"do": "expect_ack"}
      the next agent command must be ACK_RANGE with the number and the range
      of the oldest unacknowledged SRS_UPDATE of the connection.
  In the "replies" table, "ARQ_UPDATE": {"files": [latin-1 text, ...],
  "piece": n} answers ARQ_UPDATE with the files that its body's mask
  ("rev number mask", '1' per wanted file) asks for, concatenated, as
  SRS_UPDATE pieces of at most n bytes (as "srs_update" sends them).
  With "fault": "flip" | "extra" | "drop" (and "at", "extra") the answer is
  wrong on purpose: one bit flipped, more bytes than asked for, or the
  connection closed in the middle of the first body.
  {"do": "listen", "state": "off"|"on"}
      closes the TCP listener, so that connection attempts are refused
      (open connections stay), or opens it again on the same port.
  {"do": "key", "pair": 2|1}
      later handshakes are signed with a second key pair (made at its first
      use, public key file DIR/ks_public2.key) or with the first one again.
      Reply: "key_file", "key_id".
  {"do": "snf_update", "product": p, "revision": r, "number": n,
   "files": [{"name": f, "size": s}, ...]}
      announces a product revision: SNF_UPDATE with the product id and a
      body of "r n" and one "size md5 name" line per file, each line ending
      in LF. A file's bytes are its name and a LF repeated up to its size;
      the digest is their MD5 (hashlib). Reply: "files" with name, size and
      digest of each; the double keeps the bytes under the product id.
"""
import argparse
import datetime
import hashlib
import hmac
import json
import os
import random
import secrets
import signal
import socket
import struct
import sys
import threading
import time
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gost_ref  # noqa: E402

SBOX = gost_ref.CRYPTOPRO_SBOX
CURVE = gost_ref.CRYPTOPRO_A
M32 = 0xFFFFFFFF
# 10-nanosecond ticks from 0001-01-01 to 1970-01-01.
EPOCH_TICKS = 62135596800 * 10 ** 8
PLATFORM_HEADER = "; Vexil (R) Public key file\n; Do not edit!\n"


def log(fmt, *args):
    sys.stderr.write("ks_server: " + (fmt % args if args else fmt) + "\n")
    sys.stderr.flush()


# ---- parameter quoting -------------------------------------------------------

def quote(data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    if not data:
        return "%Z"
    out, i = [], 0
    while i < len(data):
        b = data[i]
        nxt = data[i + 1] if i + 1 < len(data) else None
        if b == 0x0D and nxt == 0x0A:
            out.append("%L")
            i += 2
            continue
        if b == 0x2C and nxt == 0x20:
            out.append("%M")
            i += 2
            continue
        if b == 0x09:
            out.append("%T")
        elif b == 0x0A:
            out.append("%N")
        elif b == 0x0D:
            out.append("%R")
        elif b == 0x20:
            out.append("%S")
        elif b == 0x25:
            out.append("%P")
        elif b < 0x21 or b > 0x7E:
            out.append("%%%02X" % b)
        else:
            out.append(chr(b))
        i += 1
    return "".join(out)


class QuoteError(Exception):
    pass


def dequote(token):
    """bytes -> bytes"""
    if token == b"%Z":
        return b""
    out, i = bytearray(), 0
    singles = {ord("L"): b"\r\n", ord("M"): b", ", ord("T"): b"\t", ord("N"): b"\n",
               ord("R"): b"\r", ord("S"): b" ", ord("P"): b"%"}
    while i < len(token):
        b = token[i]
        if b != 0x25:
            out.append(b)
            i += 1
            continue
        if i + 1 >= len(token):
            raise QuoteError("%% at the end of %r" % token)
        c = token[i + 1]
        if c in singles:
            out += singles[c]
            i += 2
            continue
        hexpart = token[i + 1:i + 3]
        if len(hexpart) != 2 or not all(chr(x) in "0123456789abcdefABCDEF" for x in hexpart):
            raise QuoteError("bad escape in %r" % token)
        out.append(int(hexpart, 16))
        i += 3
    return bytes(out)


def frame(number, word, params=(), body=None, raw_params=None):
    """One numbered command as bytes."""
    head = "%d %s" % (number, word)
    if body is not None:
        head += " N" if len(body) == 0 else " T%d" % len(body)
    if raw_params is not None:
        if raw_params:
            head += " " + raw_params
    else:
        for p in params:
            head += " " + quote(p)
    data = head.encode("latin-1") + b"\r\n"
    if body:
        data += body + b"\r\n"
    return data


# ---- the agent's commands as received ----------------------------------------

class ParseError(Exception):
    pass


class CommandReader:
    """Numbered commands from the decoded byte stream of one connection."""

    MAX_HEADER = 0x400000

    def __init__(self):
        self.buf = bytearray()
        self.expected = 0
        self.pending = None  # (number, header, size) waiting for its body

    def idle(self):
        return not self.buf and self.pending is None

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            if self.pending is not None:
                number, header, size = self.pending
                if len(self.buf) < size + 2:
                    break
                body = bytes(self.buf[:size])
                if self.buf[size:size + 2] != b"\r\n":
                    raise ParseError("body of %r not followed by CR LF" % header)
                del self.buf[:size + 2]
                self.pending = None
                out.append(self._command(number, header, size, body))
                continue
            end = self.buf.find(b"\r")
            if end < 0 or end + 1 >= len(self.buf):
                if len(self.buf) > self.MAX_HEADER:
                    raise ParseError("header too long")
                break
            if self.buf[end + 1] != 0x0A:
                raise ParseError("CR not followed by LF")
            line = bytes(self.buf[:end])
            del self.buf[:end + 2]
            blank = line.find(b" ")
            if blank < 0:
                raise ParseError("no sequence number in %r" % line)
            number_text, header = line[:blank], line[blank + 1:]
            if not number_text.isdigit():
                raise ParseError("bad sequence number %r" % number_text)
            number = int(number_text)
            header = header.strip(b" \t\n\v\f\r")
            tokens = header.split(b" ")
            size = None
            if len(tokens) > 1 and tokens[1] == b"N":
                size = 0
            elif len(tokens) > 1 and tokens[1][:1] == b"T":
                if not tokens[1][1:].isdigit():
                    raise ParseError("bad size field %r" % tokens[1])
                size = int(tokens[1][1:])
            if size:
                self.pending = (number, header, size)
                continue
            out.append(self._command(number, header, size, b""))
        return out

    def _command(self, number, header, size, body):
        tokens = header.split(b" ")
        word = tokens[0].decode("latin-1")
        rest = tokens[2:] if size is not None else tokens[1:]
        errors = []
        if number != self.expected:
            errors.append("sequence number %d, expected %d" % (number, self.expected))
        self.expected = number + 1
        params = []
        for t in rest:
            try:
                params.append(dequote(t).decode("latin-1"))
            except QuoteError as e:
                errors.append(str(e))
                params.append(t.decode("latin-1"))
        return {"n": number, "word": word, "params": params,
                "text": "%d %s" % (number, header.decode("latin-1")),
                "size": size, "body": body.hex(), "errors": errors}


# ---- filters -----------------------------------------------------------------

class Deflate:
    name = "zlib"

    def __init__(self):
        self.z = zlib.compressobj(-1, zlib.DEFLATED, 15, 8, 0)

    def __call__(self, data):
        return self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)


class Inflate:
    name = "zlib"

    def __init__(self):
        self.z = zlib.decompressobj()
        self.head = b""
        self.tail = b""

    def __call__(self, data):
        if len(self.head) < 2:
            self.head = (self.head + data)[:2]
        self.tail = (self.tail + data)[-4:]
        return self.z.decompress(data)


class Encrypt:
    name = "gost"

    def __init__(self, password, synchro):
        self.c = gost_ref.cfb_t(SBOX, gost_ref.key_from_text(SBOX, password), synchro)

    def __call__(self, data):
        return self.c.encrypt(data)


class Decrypt(Encrypt):
    def __call__(self, data):
        return self.c.decrypt(data)


# ---- the server's key --------------------------------------------------------

class ServerKey:
    def __init__(self, directory):
        q = CURVE[3]
        self.d = secrets.randbelow(q - 1) + 1
        self.Q = gost_ref.public_key(CURVE, self.d)
        self.id = str(uuid.uuid4())
        self.path = os.path.join(directory, "ks_public.key")
        text = PLATFORM_HEADER + self.id + "\n" + words_hex(self.Q[0]) + "\n" + words_hex(self.Q[1]) \
            + "\n; ***EOF***\n"
        with open(self.path, "w") as f:
            f.write(text)

    def signature_words(self, good):
        value = secrets.randbits(256)
        while True:
            rs = gost_ref.sign(CURVE, self.d, value, secrets.randbits(256))
            if rs:
                break
        r, s = rs
        if not good:
            value ^= 1 << 7
        return [("%08x" % ((v >> (32 * i)) & M32)) for v in (value, r, s) for i in range(8)]


def words_hex(v):
    return "".join("%08x" % ((v >> (32 * i)) & M32) for i in range(8))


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


# ---- the demo scenario (--serve --scenario DIR) ----------------------------------

def scenario_file_bytes(name, size):
    """A served file's bytes: its name and a LF repeated up to its size."""
    unit = name.encode("latin-1") + b"\n"
    return (unit * (size // len(unit) + 1))[:size]


def read_scenario_lines(path):
    """The lines of a scenario file without blank and comment (#) lines;
    none when the file does not exist."""
    try:
        with open(path, encoding="latin-1") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [line.rstrip("\r\n") for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


class DemoScenario:
    """The standalone server's answers from a scenario folder, one printed
    step per answer ({"conn", "event": "step", "step": text} on the output).

    DIR/config/<app>.conf  "Section/Key = value" lines: CONFIG 0 <app> with
                           those pairs (an application without a file gets
                           none)
    DIR/rights.txt         "id value" lines: RIGHTS
    DIR/install.txt        one item a line: INSTALLLIST
    DIR/schedule.txt       "id section parameter type value" lines: SCHEDULE,
                           the records in the server's six-token form. Type
                           0 is text (quoted here; "@NAME" takes the text of
                           the scenario file NAME), 1, 3 and 4 numbers, 2 a
                           flag (0 or 1)
    DIR/update.json        {"product": p, "number": n, "piece": bytes,
                           "files": [{"name": f, "size": s}, ...]}: after the
                           first ANF_STATE the product is announced at the
                           revision after the one reported (or "revision"
                           when that is newer), and ARQ_UPDATE is answered
                           with the files its mask asks for, in SRS_UPDATE
                           pieces whose ACK_RANGE answers are checked
    The reports get the default answers (ACCEPTED)."""

    REPORTS = ("VIRUS", "STATISTICS", "BEGIN", "END", "JOBEXECUTED")

    def __init__(self, server, directory):
        self.server = server
        self.dir = directory
        self.lock = threading.Lock()
        self.configs = {}
        config_dir = os.path.join(directory, "config")
        if os.path.isdir(config_dir):
            for name in sorted(os.listdir(config_dir)):
                app, ext = os.path.splitext(name)
                if ext != ".conf":
                    continue
                pairs = []
                for line in read_scenario_lines(os.path.join(config_dir, name)):
                    key, sep, value = line.partition("=")
                    if not sep or not key.strip():
                        raise SystemExit("scenario: config/%s: no key = value in %r" % (name, line))
                    pairs += [key.strip(), value.strip()]
                self.configs[app] = pairs
        self.rights = []
        for line in read_scenario_lines(os.path.join(directory, "rights.txt")):
            words = line.split()
            if len(words) != 2 or not all(w.isdigit() for w in words):
                raise SystemExit("scenario: rights.txt: %r is not \"id value\"" % line)
            self.rights += words
        self.install = [line.strip() for line in read_scenario_lines(os.path.join(directory, "install.txt"))]
        self.schedule = self.read_schedule(os.path.join(directory, "schedule.txt"))
        self.update = None
        update_path = os.path.join(directory, "update.json")
        if os.path.exists(update_path):
            with open(update_path) as f:
                self.update = json.load(f)
            self.update["files"] = [(f["name"], scenario_file_bytes(f["name"], int(f["size"])))
                                    for f in self.update.get("files", [])]
        self.announced = None  # (product, revision) once SNF_UPDATE went out

    def read_schedule(self, path):
        records = []
        for line in read_scenario_lines(path):
            words = line.split(None, 4)
            if len(words) != 5 or words[3] not in ("0", "1", "2", "3", "4"):
                raise SystemExit("scenario: schedule.txt: %r is not \"id section parameter type value\"" % line)
            item, section, param, kind, value = words
            if kind == "0":
                if value.startswith("@"):
                    with open(os.path.join(self.dir, value[1:]), encoding="latin-1") as f:
                        value = f.read()
                records.append("%s %s %s 0 %s 0" % (section, param, item, quote(value)))
            else:
                if not value.isdigit() or (kind == "2" and value not in ("0", "1")):
                    raise SystemExit("scenario: schedule.txt: bad value in %r" % line)
                records.append("%s %s %s %s %%Z %s" % (section, param, item, kind, value))
        return "%d%s" % (len(records), "".join(" " + r for r in records))

    def step(self, conn, text):
        self.server.emit({"conn": conn.index, "event": "step", "step": text})

    @staticmethod
    def answered(conn):
        # The request is answered here, not from the reply table.
        with conn.lock:
            conn.awaiting = None

    def answer(self, conn, c):
        """Answers c when the scenario has its own answer (True), else leaves
        it to the reply table."""
        word, p = c["word"], c["params"]
        if word == "GETRIGHTS":
            self.answered(conn)
            conn.send_cmd("RIGHTS", [str(len(self.rights) // 2)] + self.rights)
            self.step(conn, "rights: %d" % (len(self.rights) // 2))
            return True
        if word == "GETCONFIG":
            app = p[0] if p else ""
            pairs = self.configs.get(app, [])
            self.answered(conn)
            conn.send_cmd("CONFIG", ["0", app] + pairs)
            self.step(conn, "configuration of application %s: %d keys" % (app, len(pairs) // 2))
            return True
        if word == "GETINSTALL":
            self.answered(conn)
            conn.send_cmd("INSTALLLIST", self.install)
            self.step(conn, "install list: %d items" % len(self.install))
            return True
        if word == "GETMYSCHEDULE":
            self.answered(conn)
            conn.send_raw_text("SCHEDULE " + self.schedule)
            self.step(conn, "schedule: %s records" % self.schedule.split(" ", 1)[0])
            return True
        if word == "ANF_STATE":
            self.on_products(conn, c)
            return True
        if word == "ARQ_UPDATE":
            self.on_update_request(conn, c)
            return True
        if word == "ACK_RANGE":
            with conn.lock:
                want = conn.srs_sent.pop(0) if conn.srs_sent else None
            got = p[:2]
            ok = want is not None and got == [str(want[0]), want[1]]
            self.step(conn, "ACK_RANGE %s: %s" % (" ".join(got), "as expected" if ok else
                                                  "expected %s" % (list(map(str, want)) if want else "none")))
            return True
        if word in self.REPORTS:
            self.step(conn, "ACCEPTED to %s" % word)
        return False

    @staticmethod
    def products(params):
        """{name: (revision, state)} of an ANF_STATE's parameters."""
        out, i = {}, 3
        while i + 2 < len(params):
            revision, state = params[i], params[i + 1]
            # A product in another state also names the revision it tried.
            at = i + 2 if state == "S" else i + 3
            if at >= len(params):
                break
            out[params[at]] = (revision, state)
            i = at + 1
        return out

    def on_products(self, conn, c):
        states = self.products(c["params"])
        self.step(conn, "products: %s" % (", ".join("%s %s %s" % (n, r, s) for n, (r, s) in sorted(states.items()))
                                          or "none"))
        if self.update is None:
            return
        product = self.update["product"]
        with self.lock:
            if self.announced is not None:
                if product in states and self.announced[0] == product:
                    revision, state = states[product]
                    self.step(conn, "%s %s at revision %s" % (
                        product, "installed" if (revision, state) == (str(self.announced[1]), "S")
                        else "not installed (%s %s)" % (revision, state), self.announced[1]))
                return
            reported = states.get(product, ("0", "S"))[0]
            revision = max(int(reported) + 1 if reported.isdigit() else 1, int(self.update.get("revision", 0)))
            self.announced = (product, revision)
        files = self.update["files"]
        body = "%d %d\n" % (revision, int(self.update.get("number", 1)))
        body += "".join("%d %s %s\n" % (len(data), hashlib.md5(data).hexdigest(), name) for name, data in files)
        conn.send_cmd("SNF_UPDATE", [product], body.encode("latin-1"))
        self.step(conn, "SNF_UPDATE %s at revision %d: %d files" % (product, revision, len(files)))

    def on_update_request(self, conn, c):
        try:
            revision, _, mask = bytes.fromhex(c["body"]).decode("latin-1").split(" ")[:3]
        except ValueError:
            self.step(conn, "ARQ_UPDATE without a mask: not answered")
            return
        files = self.update["files"] if self.update else []
        data = b"".join(d for (_, d), m in zip(files, mask) if m == "1")
        piece = int(self.update.get("piece", 0)) if self.update else 0
        sent = conn.send_update(data, c["params"][0] if c["params"] else "", piece or len(data) or 1)
        self.step(conn, "ARQ_UPDATE revision %s mask %s: %d bytes in %d SRS_UPDATE" % (
            revision, mask, len(data), len(sent)))


# ---- connection drops (--serve --scenario DIR --drops) ---------------------------
#
# Drop orders come on standard input, one JSON line each:
#   {"point": p, "how": "fin" | "rst"}
# The next time an agent reaches point p, the double ends that connection:
# "fin" shuts it down and closes it, "rst" closes it with SO_LINGER 0 (a
# reset). One order drops once; a later order replaces one not yet taken.
#   handshake   right after the agent's PROTOCOL answer
#   config      after half of the CONFIG line that answers a GETCONFIG
#   statistics  when a STATISTICS arrives, before its ACCEPTED
#   srs         inside the first SRS_UPDATE body that answers an ARQ_UPDATE
#   arq         right after an ARQ_UPDATE, before any SRS_UPDATE
# An order for srs or arq also announces the scenario's product at its next
# revision (files whose bytes differ per revision) on the logged-in
# connection, or at the next ANF_STATE when none is. After a drop at srs or
# arq, every ANF_STATE that shows that revision not installed gets its
# announcement again.
# Events on the output, each with "t" (the double's time.time()):
#   {"event": "armed", "point", "how"}          an order was read
#   {"conn", "event": "open", "others": [...]}  a connection was accepted;
#                                               others: those still open
#   {"conn", "event": "closed", "why"}          it ended
#   {"conn", "event": "drop", "point", "how", "text"}
#                                               the double dropped it there

DROP_POINTS = ("handshake", "config", "statistics", "srs", "arq")


class DropOrders:
    def __init__(self):
        self.lock = threading.Lock()
        self.armed = None  # (point, how)

    def arm(self, point, how):
        with self.lock:
            self.armed = (point, how)

    def take(self, point):
        """The kind of drop ordered at that point (taking the order), or
        None."""
        with self.lock:
            if self.armed is None or self.armed[0] != point:
                return None
            how = self.armed[1]
            self.armed = None
            return how


class DropServer(StandaloneServer):
    def __init__(self, directory, port, out):
        super().__init__(directory, port, out)
        self.drops = DropOrders()
        self.conn_lock = threading.Lock()
        self.open_conns = set()
        self.logged_in = None  # the last connection that logged in

    def emit_at(self, record):
        record["t"] = time.time()
        self.emit(record)

    def drop(self, conn, point, how, text):
        conn.close(how)
        log("connection %d: dropped (%s) at %s", conn.index, how, point)
        self.emit_at({"conn": conn.index, "event": "drop", "point": point, "how": how, "text": text})

    def serve_connection(self, conn):
        with self.conn_lock:
            others = sorted(c.index for c in self.open_conns if not c.closed)
            self.open_conns.add(conn)
        self.emit_at({"conn": conn.index, "event": "open", "others": others})
        try:
            self.serve_one(conn)
        finally:
            conn.wait_closed(10)
            with self.conn_lock:
                self.open_conns.discard(conn)
            self.emit_at({"conn": conn.index, "event": "closed", "why": conn.closed})

    def serve_one(self, conn):
        try:
            self.handshake(conn)
        except (ServeError, StepError) as e:
            log("connection %d: %s", conn.index, e)
            self.emit({"conn": conn.index, "event": "dropped", "why": str(e)})
            conn.close("fin")
            return
        while not conn.wait_closed(self.ping_interval):
            # A slow agent may not have sent its first filtered bytes yet: a
            # PING then waits for a later round, so that no command number
            # is spent on a write that cannot go out.
            if conn.await_filtered and not conn.first_filtered.is_set():
                continue
            try:
                conn.send_cmd("PING", ["p%d" % int(time.time())])
            except StepError:
                break

    def next(self, conn, words):
        c = super().next(conn, words)
        if words == ["PROTOCOL"]:
            how = self.drops.take("handshake")
            if how:
                self.drop(conn, "handshake", how, c["text"])
                raise ServeError("dropped after PROTOCOL")
        return c

    def handshake(self, conn):
        super().handshake(conn)
        with self.conn_lock:
            self.logged_in = conn

    def read_orders(self, stream):
        for line in stream:
            line = line.strip()
            if not line:
                continue
            try:
                order = json.loads(line)
                point, how = order["point"], order.get("how", "fin")
                if point not in DROP_POINTS or how not in ("fin", "rst"):
                    raise ValueError("unknown point or kind")
            except (ValueError, KeyError, TypeError) as e:
                log("drop order %r: %s", line, e)
                continue
            self.drops.arm(point, how)
            self.emit_at({"event": "armed", "point": point, "how": how})
            if point in ("srs", "arq"):
                with self.conn_lock:
                    conn = self.logged_in
                self.scenario.announce_next(conn if conn is not None and not conn.closed else None)


class DropScenario(DemoScenario):
    """The demo scenario with the drop points of DropServer."""

    def __init__(self, server, directory):
        super().__init__(server, directory)
        if self.update is None:
            raise SystemExit("scenario: --drops needs update.json")
        self.reported = {}      # product -> last reported revision
        self.served = {}        # revision -> [(name, bytes)]
        self.pending = False    # announce the next revision at the next ANF_STATE
        self.retry = None       # the revision whose download was broken

    def answer(self, conn, c):
        word, p = c["word"], c["params"]
        drops = self.server.drops
        if word == "GETCONFIG":
            how = drops.take("config")
            if how:
                app = p[0] if p else ""
                with conn.send_lock:
                    n = conn.out_n
                    conn.out_n += 1
                    whole = frame(n, "CONFIG", ["0", app] + self.configs.get(app, []))
                    conn.write(whole[:max(1, len(whole) // 2)])
                self.server.drop(conn, "config", how, c["text"])
                return True
        elif word == "STATISTICS":
            how = drops.take("statistics")
            if how:
                self.server.drop(conn, "statistics", how, c["text"])
                return True
        elif word == "ARQ_UPDATE":
            how = drops.take("arq")
            if how:
                self.retry = self.revision_of(c)
                self.server.drop(conn, "arq", how, c["text"])
                return True
            how = drops.take("srs")
            if how:
                self.retry = self.revision_of(c)
                data, piece = self.update_bytes(c)
                conn.send_update(data, c["params"][0] if c["params"] else "", piece,
                                 cut=max(1, min(piece, len(data)) // 2))
                self.server.drop(conn, "srs", how, c["text"])
                return True
        return super().answer(conn, c)

    @staticmethod
    def revision_of(c):
        try:
            return int(bytes.fromhex(c["body"]).decode("latin-1").split(" ")[0])
        except ValueError:
            return None

    def files_of(self, revision):
        return self.served.get(revision, self.update["files"])

    def announce(self, conn, revision):
        """SNF_UPDATE of the product at that revision, its files' bytes
        particular to the revision."""
        product = self.update["product"]
        files = [(name, scenario_file_bytes("%s r%d" % (name, revision), len(data)))
                 for name, data in self.update["files"]]
        with self.lock:
            self.served.setdefault(revision, files)
            files = self.served[revision]
            self.announced = (product, revision)
        body = "%d %d\n" % (revision, int(self.update.get("number", 1)))
        body += "".join("%d %s %s\n" % (len(data), hashlib.md5(data).hexdigest(), name) for name, data in files)
        conn.send_cmd("SNF_UPDATE", [product], body.encode("latin-1"))
        self.step(conn, "SNF_UPDATE %s at revision %d: %d files" % (product, revision, len(files)))

    def announce_next(self, conn):
        product = self.update["product"]
        with self.lock:
            revision = max(int(self.reported.get(product, "0")) + 1,
                           (self.announced[1] + 1) if self.announced else 1)
            if conn is None:
                self.pending = True
                return
        self.announce(conn, revision)

    def on_products(self, conn, c):
        product = self.update["product"]
        states = self.products(c["params"])
        with self.lock:
            first = self.announced is None
            if product in states and states[product][0].isdigit():
                self.reported[product] = states[product][0]
        super().on_products(conn, c)
        with self.lock:
            if first:
                if self.announced is not None:
                    self.served.setdefault(self.announced[1], self.update["files"])
                return
            pending, self.pending = self.pending, False
            revision = self.retry
            if revision is not None and states.get(product) == (str(revision), "S"):
                self.retry = revision = None
        if pending:
            self.announce_next(conn)
        elif revision is not None:
            self.announce(conn, revision)

    def update_bytes(self, c):
        """The bytes that an ARQ_UPDATE asks for, and the piece size."""
        try:
            revision, _, mask = bytes.fromhex(c["body"]).decode("latin-1").split(" ")[:3]
            files = self.files_of(int(revision))
        except ValueError:
            revision, mask, files = "?", "", []
        data = b"".join(d for (_, d), m in zip(files, mask) if m == "1")
        return data, int(self.update.get("piece", 0)) or len(data) or 1

    def on_update_request(self, conn, c):
        data, piece = self.update_bytes(c)
        sent = conn.send_update(data, c["params"][0] if c["params"] else "", piece)
        body = bytes.fromhex(c["body"]).decode("latin-1").split(" ")
        self.step(conn, "ARQ_UPDATE revision %s mask %s: %d bytes in %d SRS_UPDATE" % (
            body[0], body[2] if len(body) > 2 else "", len(data), len(sent)))


def serve_drops(args):
    """--serve with --drops: the demo scenario, the drop orders read from
    standard input."""
    if not args.scenario:
        raise SystemExit("--drops needs --scenario")
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    out = open(args.log, "a") if args.log else sys.stdout
    server = DropServer(args.dir, args.port, out)
    server.scenario = DropScenario(server, args.scenario)
    print(json.dumps({"port": server.port, "key_file": server.key.path, "key_id": server.key.id}), flush=True)
    threading.Thread(target=server.read_orders, args=(sys.stdin,), daemon=True).start()
    server.serve_forever()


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
    Ends at the end of its input as on SIGTERM."""

    def __init__(self, directory, port, out):
        super().__init__(directory, port, out)
        self.expiration = None

    def handshake(self, conn):
        super().handshake(conn)
        with self.lock:
            value = self.expiration
        if value is not None:
            conn.send_cmd("EXPIRATION", [value])
            self.emit({"conn": conn.index, "event": "expiration", "value": value})

    def control_step(self, step):
        do = step.get("do")
        if do == "hold":
            hold_answers(self, step["word"])
            return {}
        if do == "release":
            return {"released": release_answers(self)}
        if do == "expiration":
            with self.lock:
                self.expiration = str(step["value"])
            return {}
        raise StepError("unknown step %r" % do)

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


def serve_controlled(args):
    if not args.log:
        raise SystemExit("--control needs --log: its replies use standard output")
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    server = ControlledServer(args.dir, args.port, open(args.log, "a"))
    print(json.dumps({"port": server.port, "key_file": server.key.path, "key_id": server.key.id}), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.control_loop()


def serve(args):
    if getattr(args, "drops", False):
        return serve_drops(args)
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    out = open(args.log, "a") if args.log else sys.stdout
    server = StandaloneServer(args.dir, args.port, out)
    server.scenario = DemoScenario(server, args.scenario) if args.scenario else None
    # The start line always goes to standard output: a caller reads the port
    # and the key file there.
    print(json.dumps({"port": server.port, "key_file": server.key.path, "key_id": server.key.id}), flush=True)
    server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--scenario")
    parser.add_argument("--drops", action="store_true")
    parser.add_argument("--control", action="store_true")
    args = parser.parse_args()
    if args.scenario and not args.serve:
        parser.error("--scenario needs --serve")
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.serve and args.control:
        return serve_controlled(args)
    if args.serve:
        serve(args)
        return
    server = Server(args.dir)
    print(json.dumps({"port": server.port, "unix": server.unix_path, "udx": server.udx_name,
                      "key_file": server.key.path, "key_id": server.key.id}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            step = json.loads(line)
            reply = server.run_step(step)
        except StepError as e:
            reply = {"ok": False, "error": str(e)}
        except Exception as e:  # a broken step must not take the double down
            log("step %s failed: %r", line, e)
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
        reply.setdefault("ok", True)
        reply["lines"] = server.take_reports()
        print(json.dumps(reply), flush=True)
    log("end of input")


if __name__ == "__main__":
    main()
