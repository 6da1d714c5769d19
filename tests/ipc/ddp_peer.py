#!/usr/bin/env python3
"""Independent peer for the IPC data unit: builds the expected request bytes
with struct, compares them with what arrives on the UNIX socket, then sends
a response encoded the same way.

usage: ddp_peer.py SOCKET FILE EMPTY_FILE
exit status 0 when the request matched byte for byte.

Request exchanges, one connection each; received bytes are printed in hex:
  ddp_peer.py client SOCKET SEND_HEX READ_COUNT
      connects, sends the bytes, reads up to READ_COUNT bytes and prints them,
      then "eof" when the server closed the connection after them.
  ddp_peer.py server SOCKET READ_COUNT ANSWER_HEX
      listens, prints "listening", accepts one client, reads exactly
      READ_COUNT bytes, prints them, sends the answer and closes.
  ddp_peer.py clients SOCKET SEND_HEX READ_COUNT [SEND_HEX READ_COUNT ...]
      the client exchange once per pair, one connection after the other.
  ddp_peer.py servers SOCKET READ_COUNT ANSWER_HEX [READ_COUNT ANSWER_HEX ...]
      the server exchange once per pair on one listening socket.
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


def request_client(sock_path, send_hex, count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(sock_path)
    s.sendall(bytes.fromhex(send_hex))
    try:
        got = recv_exactly(s, count)
    except OSError:
        got = b''  # a server that refused the request may reset the connection
    print(got.hex(), flush=True)
    try:
        s.shutdown(socket.SHUT_WR)
        extra = s.recv(1)
    except socket.timeout:
        print('no close', flush=True)  # the server never saw this side go
        s.close()
        return
    except OSError:
        extra = b''
    print('eof' if not extra else 'more', flush=True)
    s.close()


def request_server(sock_path, count, answer_hex):
    request_servers(sock_path, [(count, answer_hex)])


def request_servers(sock_path, exchanges):
    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(sock_path)
    ls.listen(1)
    print('listening', flush=True)
    ls.settimeout(60)
    for count, answer_hex in exchanges:
        serve_one(ls, count, answer_hex)
    ls.close()


def serve_one(ls, count, answer_hex):
    while True:
        c, _ = ls.accept()
        c.settimeout(20)
        got = recv_exactly(c, count)
        if got or not count:
            break
        # A client pool may open a spare connection and close it unused.
        c.close()
    print(got.hex(), flush=True)
    try:
        c.sendall(bytes.fromhex(answer_hex))
        c.shutdown(socket.SHUT_WR)
        recv_exactly(c, 1)  # until the client lets go
    except OSError:
        pass  # a client that refused the answer may reset the connection
    c.close()


def pairs(args):
    return [(args[i], args[i + 1]) for i in range(0, len(args), 2)]


if __name__ == '__main__':
    if sys.argv[1] == 'client':
        request_client(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif sys.argv[1] == 'server':
        request_server(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == 'clients':
        for send_hex, count in pairs(sys.argv[3:]):
            request_client(sys.argv[2], send_hex, int(count))
    elif sys.argv[1] == 'servers':
        request_servers(sys.argv[2], [(int(n), a) for n, a in pairs(sys.argv[3:])])
    else:
        main()
