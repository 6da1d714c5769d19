#!/usr/bin/env python3
"""Independent peer for the IPC data unit: builds the expected request bytes
with struct, compares them with what arrives on the UNIX socket, then sends
a response encoded the same way.

usage: ddp_peer.py SOCKET FILE EMPTY_FILE
exit status 0 when the request matched byte for byte.
"""
import socket
import struct
import sys


def i32(v):
    return struct.pack('>i', v)


def i64(v):
    return struct.pack('>q', v)


def string(b):
    return struct.pack('>I', len(b)) + b


def strings(items):
    return struct.pack('>I', len(items)) + b''.join(string(s) for s in items)


def expected_request(path, empty):
    data = open(path, 'rb').read()
    p = path.encode()
    e = empty.encode()
    return b''.join([
        i32(1) + string(b'ab'),          # the documented example
        b'\x00\x00\x00\x01',              # bool true
        i64(-2),
        strings([b'x', b'yz']),
        strings([]),
        string(p) + struct.pack('>I', len(data)) + data,  # file
        string(p) + i32(0),               # file in local mode
        struct.pack('>I', len(data)) + data,  # string from file
        string(e) + i32(0),               # empty file
        i32(0),                           # string from an empty file
        string(b''),
        b'raw',
        i32(-7),
        i32(0x0A0B0C0D),
    ])


def response():
    return b''.join([
        i32(-7),
        i64(0x0102030405060708),
        b'\x00\x00\x01\x00',              # a bool read back as non-zero
        string('héllo'.encode()),
        string(b''),
        strings([b'a', b'bc']),
        strings([]),
        bytes(range(16)),
        i64(-2),
    ])


def recv_exactly(sock, n):
    buf = b''
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            break
        buf += chunk
    return buf


def main():
    sock_path, path, empty = sys.argv[1:4]
    want = expected_request(path, empty)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(sock_path)
    got = recv_exactly(s, len(want))
    ok = got == want
    if not ok:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        sys.stderr.write('MISMATCH at %d: got %s want %s\n' % (at, got[at:at + 16].hex(), want[at:at + 16].hex()))
    s.sendall(response())
    s.shutdown(socket.SHUT_WR)
    recv_exactly(s, 1)  # wait for the other side to finish
    s.close()
    sys.exit(0 if ok else 1)


if __name__ == '__main__':
    main()
