#!/usr/bin/env python3
"""Checks of the KS server double that need no agent: its quoting, framing,
command reading, zlib and cipher plumbing against known bytes, its key file
and signatures, a whole handshake played by a plain socket with hand-written
lines (compression and encryption switched at the exact byte), and its
discovery answers. Exits non-zero at the first fault.

  ks_server_check.py
"""
import hmac
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "testbed"))
import gost_ref  # noqa: E402
import ks.codec as ks  # noqa: E402

SB = gost_ref.CRYPTOPRO_SBOX


def check(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def check_quoting():
    table = [(b"a, b", "a%Mb"), (b"50%", "50%P"), (b"\xe9", "%E9"), (b"x\r\ny", "x%Ly"),
             (b"\r", "%R"), (b"", "%Z"), (b"\t\n ", "%T%N%S"), (b"\x7f~!", "%7F~!")]
    for raw, text in table:
        check(ks.quote(raw) == text, "quote %r -> %r" % (raw, ks.quote(raw)))
        check(ks.dequote(text.encode()) == raw, "dequote %r" % text)
    check(ks.dequote(b"%e9") == b"\xe9", "lower-case hex escape")
    for bad in (b"%", b"a%4", b"%G1", b"%z"):
        try:
            ks.dequote(bad)
        except ks.QuoteError:
            continue
        raise SystemExit("FAIL: dequote %r accepted" % bad)


def check_framing():
    check(ks.frame(0, "PING", ["x y"]) == b"0 PING x%Sy\r\n", "plain line")
    check(ks.frame(3, "X", [], b"") == b"3 X N\r\n", "empty body")
    check(ks.frame(1, "B", ["p"], b"12345") == b"1 B T5 p\r\n12345\r\n", "body")
    check(ks.frame(2, "AUTHORIZE", raw_params="OK 1") == b"2 AUTHORIZE OK 1\r\n", "raw text")
    stream = b"0 A p%Sq  r\r\n1 B T3 x\r\nabc\r\n2 C N\r\n"
    whole = ks.CommandReader().feed(stream)
    r = ks.CommandReader()
    split = []
    for i in range(len(stream)):
        split += r.feed(stream[i:i + 1])
    check(whole == split and len(whole) == 3, "reading in one piece and byte by byte")
    a, b, c = whole
    check(a["params"] == ["p q", "", "r"] and a["size"] is None, "parameters %r" % a)
    check(b["size"] == 3 and b["body"] == "616263" and b["params"] == ["x"], "body %r" % b)
    check(c["size"] == 0 and not any(x["errors"] for x in whole), "numbers")
    check(ks.CommandReader().feed(b"1 A\r\n")[0]["errors"], "a wrong first number is flagged")


def check_filters():
    out = ks.Deflate()(b"abc")
    check(out[:2] == b"\x78\x9c" and out[-4:] == b"\x00\x00\xff\xff", "deflate head and sync marker")
    check(zlib.decompressobj().decompress(out) == b"abc", "deflate output inflates")
    pw, sync = b"pass word", 0x0123456789abcdef
    enc = ks.Encrypt(pw, sync)
    wire = enc(b"\x01\x02\x03\x04\x05") + enc(bytes(range(6, 17)))
    key = gost_ref.key_from_text(SB, pw)
    gamma = gost_ref.encrypt(SB, key, sync).to_bytes(8, "little")
    check(wire[0] == 1 ^ gamma[0] and wire[1] == 2 ^ gamma[1], "first gamma block is E(synchro)")
    dec = ks.Decrypt(pw, sync)
    check(dec(wire[:3]) + dec(wire[3:10]) + dec(wire[10:]) == bytes(range(1, 17)), "decrypt in pieces")


def parse_key_file(path):
    text = open(path).read()
    head = "; Vexil (R) Public key file\n; Do not edit!\n"
    check(text.startswith(head) and text.endswith("\n; ***EOF***\n"), "key file frame")
    mid = text[len(head):-13]
    check(len(mid) == 166 and mid[36] == "\n" and mid[101] == "\n", "key file sizes")
    words = lambda t: sum(int(t[8 * i:8 * i + 8], 16) << (32 * i) for i in range(8))  # noqa: E731
    return mid[:36], (words(mid[37:101]), words(mid[102:166]))


def group(ws, k):
    return sum(int(w, 16) << (32 * i) for i, w in enumerate(ws[8 * k:8 * k + 8]))


def check_signatures(tmp):
    key = ks.ServerKey(tmp)
    kid, Q = parse_key_file(key.path)
    check(kid == key.id and len(kid) == 36, "key id")
    good = key.signature_words(True)
    check(len(good) == 24 and all(len(w) == 8 for w in good), "24 words of 8 digits")
    check(gost_ref.verify(gost_ref.CRYPTOPRO_A, Q, group(good, 0), group(good, 1), group(good, 2)),
          "good signature verifies with the key file")
    bad = key.signature_words(False)
    check(not gost_ref.verify(gost_ref.CRYPTOPRO_A, Q, group(bad, 0), group(bad, 1), group(bad, 2)),
          "bad signature fails")
    return Q


class Agent:
    """The agent's side, written out by hand."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.in_filters = []
        self.out_filters = []

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(4096)
            check(data, "connection closed early")
            for f in self.in_filters:
                data = f(data)
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, data):
        for f in self.out_filters:
            data = f(data)
        self.sock.sendall(data)


def check_session(port, Q, proc):
    def step(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()

    def reply():
        return json.loads(proc.stdout.readline())

    step({"do": "handshake", "accounts": {"A1": "pw one"}, "challenge": "c h"})
    a = Agent(port)
    check(a.line() == "0 PROTOCOL 2 18 AGENT,COMP,CRYPT", "server PROTOCOL")
    a.send(b"0 PROTOCOL 2 18 AGENT,COMP,CRYPT\r\n")
    sig = a.line().split(" ")
    check(sig[:2] == ["1", "SIGNATURE"] and len(sig) == 26, "SIGNATURE line")
    ws = sig[2:]
    check(gost_ref.verify(gost_ref.CRYPTOPRO_A, Q, group(ws, 0), group(ws, 1), group(ws, 2)), "signature on the wire")
    a.send(b"1 START\r\n")
    check(a.line() == "2 CHALLENGE c%Sh", "CHALLENGE quoted")
    mac = hmac.new(b"pw one", b"c h", "md5").hexdigest()
    a.send(("2 LOGIN 25165824 A1 %s host %%Z %%Z\r\n" % mac).encode())
    auth = a.line().split(" ")
    check(auth[:3] == ["3", "AUTHORIZE", "OK"] and len(auth) == 5, "AUTHORIZE OK")
    r = reply()
    check(r["ok"] and r["phase"] == "ready" and r["compression"] and r["crypting"], "handshake reply %r" % r)
    check([x["text"] for x in r["lines"]][:2] == ["0 PROTOCOL 2 18 AGENT,COMP,CRYPT", "1 START"], "reported lines")
    # The agent's filters: the synchro is the deciphered pair.
    key = gost_ref.key_from_text(SB, b"pw one")
    synchro = gost_ref.decrypt(SB, key, int(auth[3], 16) | (int(auth[4], 16) << 32))
    deflate = zlib.compressobj(-1, zlib.DEFLATED, 15, 8, 0)
    enc = gost_ref.cfb_t(SB, key, synchro)
    a.out_filters = [lambda d: deflate.compress(d) + deflate.flush(zlib.Z_SYNC_FLUSH), enc.encrypt]
    inflate = zlib.decompressobj()
    dec = gost_ref.cfb_t(SB, key, synchro)
    a.in_filters = [dec.decrypt, inflate.decompress]
    step({"do": "send", "word": "PING", "params": ["e1"]})  # waits for the agent's first filtered bytes
    a.send(b"3 HELLO a%Sb\r\n")
    check(a.line() == "4 PING e1", "filtered PING")
    r = reply()
    check(r["ok"] and r["lines"] and r["lines"][0]["params"] == ["a b"], "filtered line decoded %r" % r)
    step({"do": "expect", "word": "HELLO", "params": ["a b"]})
    check(reply()["ok"], "HELLO taken")
    ticks = 62135596800 * 10 ** 8 + int(time.time() * 10 ** 8)
    a.send(("4 PONG e1 %d\r\n" % ticks).encode())
    step({"do": "expect", "word": "PONG", "params": ["e1", None]})
    r = reply()
    check(r["ok"], "PONG accepted %r" % r)
    step({"do": "filters"})
    r = reply()
    check(r["in"] == ["gost", "zlib"] and r["out"] == ["zlib", "gost"], "chains %r" % r)
    check(r["inflate_head"] == "789c" and r["inflate_tail"] == "0000ffff" and r["raw_head"] != "789c",
          "compressed then enciphered %r" % r)
    # The reply table answers by itself, numbered by the double.
    step({"do": "replies", "table": {"REPORT": ["ACCEPTED {n}"]}})
    check(reply()["ok"], "replies set")
    a.send(b"5 REPORT x\r\n")
    check(a.line() == "5 ACCEPTED 5", "table reply")
    step({"do": "expect", "word": "REPORT"})
    check(reply()["ok"], "REPORT reported")
    step({"do": "send_bytes", "hex": "3620410d0a"})
    check(a.line() == "6 A" and reply()["ok"], "exact bytes through the filters")
    a.send(b"6 PONG e1 12\r\n")
    step({"do": "expect", "word": "PONG"})
    r = reply()
    check(not r["ok"] and "ticks" in r["line"]["errors"][0], "stale ticks flagged %r" % r)
    a.sock.close()
    step({"do": "wait_closed"})
    check(reply()["ok"], "closed seen")


def check_discovery(port, udx, proc):
    def step(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    step({"do": "discovery", "mode": "answer", "answer": "here"})
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(10)
    u.sendto(b"who", ("127.0.0.1", port))
    data, sender = u.recvfrom(512)
    check(data == b"here" and sender[1] == port, "UDP answer from the TCP port")
    d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    d.settimeout(10)
    d.bind("\0ks_check_%d" % os.getpid())
    d.sendto(b"", "\0" + udx[1:])
    data, sender = d.recvfrom(512)
    check(data == b"here" and sender == ("\0" + udx[1:]).encode(), "udx answer from the abstract name")
    step({"do": "discovery", "mode": "port", "port": 0})
    u.sendto(b"again", ("127.0.0.1", port))
    data, sender = u.recvfrom(512)
    check(data == b"here" and sender[1] != port, "answer from another port")
    r = step({"do": "discovery", "mode": "silent"})
    check([x["data"] for x in r["requests"]] == ["77686f", "", "616761696e"], "requests listed %r" % r)


def main():
    check_quoting()
    check_framing()
    check_filters()
    with tempfile.TemporaryDirectory() as tmp:
        check_signatures(tmp)
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "testbed", "ks_server.py"), "--dir", tmp],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            info = json.loads(proc.stdout.readline())
            _, Q = parse_key_file(info["key_file"])
            check(os.path.exists(info["unix"]), "unix listener")
            check_session(info["port"], Q, proc)
            check_discovery(info["port"], info["udx"], proc)
        finally:
            proc.stdin.close()
            proc.wait(10)
    print("ks_server checks passed")


if __name__ == "__main__":
    main()
