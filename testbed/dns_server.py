#!/usr/bin/env python3
"""DNS server double for the resolver tests (UDP on 127.0.0.1 only).

Usage: dns_server.py TABLE

TABLE holds one record per line, "#" starts a comment:
    host.test    A     192.0.2.10
    v6.test      AAAA  2001:db8::1
    192.0.2.1    PTR   name.test      (owner given as an address)

The first line written to standard output is the port. Then one line per
query, "<TYPE> <name>", written before the answer is sent. A name that is
not in the table gets NXDOMAIN; a known name without records of the asked
type gets NOERROR with no answer. The server ends at end of input or on
SIGTERM.
"""
import ipaddress
import os
import selectors
import socket
import struct
import sys

TYPES = {1: "A", 12: "PTR", 28: "AAAA"}
CODES = {v: k for k, v in TYPES.items()}


def load(path):
    records = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            owner, rtype, value = line[0], line[1].upper(), line[2]
            if rtype == "PTR":
                owner = ipaddress.ip_address(owner).reverse_pointer
            records.setdefault(owner.lower().rstrip("."), []).append((rtype, value))
    return records


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode("ascii")
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def parse_question(data):
    labels, pos = [], 12
    while True:
        n = data[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0:
            raise ValueError("compressed question")
        labels.append(data[pos:pos + n].decode("ascii", "replace"))
        pos += n
    qtype, qclass = struct.unpack("!HH", data[pos:pos + 4])
    return ".".join(labels), qtype, qclass, pos + 4


def rdata(rtype, value):
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, value)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, value)
    return encode_name(value)


def answer(records, data):
    qid, flags, qdcount = struct.unpack("!HHH", data[:6])
    if qdcount != 1:
        return None, None
    name, qtype, _qclass, end = parse_question(data)
    key = name.lower().rstrip(".")
    rtype = TYPES.get(qtype, str(qtype))
    found = records.get(key)
    answers = []
    rcode = 3 if found is None else 0
    for t, value in found or []:
        if t == rtype:
            body = rdata(t, value)
            answers.append(struct.pack("!HHHIH", 0xC00C, CODES[t], 1, 60, len(body)) + body)
    out_flags = 0x8000 | (flags & 0x7800) | 0x0400 | (flags & 0x0100) | 0x0080 | rcode
    header = struct.pack("!HHHHHH", qid, out_flags, 1, len(answers), 0, 0)
    return "%s %s" % (rtype, name), header + data[12:end] + b"".join(answers)


def main():
    records = load(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    out = sys.stdout
    out.write("%d\n" % sock.getsockname()[1])
    out.flush()
    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ)
    sel.register(sys.stdin, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            data, peer = sock.recvfrom(4096)
            try:
                line, reply = answer(records, data)
            except (ValueError, IndexError, struct.error):
                continue
            if reply is None:
                continue
            out.write(line + "\n")
            out.flush()
            sock.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
