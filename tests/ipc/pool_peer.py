#!/usr/bin/env python3
"""Peers of the connection pool tests, on a UNIX socket path.

usage: pool_peer.py listen PATH     accept and hold connections; prints
                                    "listening", then "accepted" per client
       pool_peer.py clients PATH N  connect N clients (to tcp:HOST:PORT over
                                    TCP), print "connected", then
                                    obey stdin lines "send I TEXT", "sendall
                                    TEXT", "close I", answering "ok" to each,
                                    and the lines below

Bytes for the server's requests, in hex:
  sendhex I HEX     sends the bytes on client I      -> ok, or closed (by the server)
  trysend I HEX     sends what client I's socket takes at once     -> ok N (bytes sent)
  read I N [S]      reads exactly N bytes on client I, waiting up
                    to S seconds if given         -> ok HEX, eof HEX or timeout HEX
  trickle I N F P   reads N bytes on client I, the first F a KiB at a
                    time with P seconds between   -> ok N, eof N or timeout N
  waithup I S       waits up to S seconds for the server to end
                    client I's connection, reading nothing         -> hup or open
  connect           connects one more client, without waiting
                    for the server to accept it                    -> ok I (its number)
"""
import binascii
import os
import select
import socket
import sys
import time


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def listen(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(16)
    say("listening")
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)
        say("accepted")


def dial(path):
    if path.startswith("tcp:"):
        host, port = path[4:].rsplit(":", 1)
        return socket.create_connection((host, int(port)))
    c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    c.connect(path)
    return c


def read_counted(c, n, timeout, size, pause):
    """Reads up to n bytes from c, size(got) at a time and pausing pause(got)
    seconds after each; tells how many came, and why it stopped short."""
    got, end = 0, "eof "
    c.settimeout(timeout)
    try:
        while got < n:
            part = c.recv(size(got))
            if not part:
                break
            got += len(part)
            if pause(got):
                time.sleep(pause(got))
    except socket.timeout:
        end = "timeout "
    except ConnectionResetError:
        pass
    c.settimeout(None)
    return ("ok " if got == n else end) + str(got)


def clients(path, n):
    conns = []
    for _ in range(n):
        conns.append(dial(path))
    say("connected")
    for line in sys.stdin:
        words = line.split(" ", 2)
        if words[0] == "send":
            conns[int(words[1])].sendall(words[2].rstrip("\n").encode())
        elif words[0] == "sendall":
            # Back to back on every connection: they become ready together.
            for c in conns:
                c.sendall(words[1].rstrip("\n").encode())
        elif words[0] == "close":
            conns[int(words[1])].close()
        elif words[0] == "sendhex":
            try:
                conns[int(words[1])].sendall(binascii.unhexlify(words[2].strip()))
            except (BrokenPipeError, ConnectionResetError):
                say("closed")
                continue
        elif words[0] == "trysend":
            data = binascii.unhexlify(words[2].strip())
            try:
                sent = conns[int(words[1])].send(data, socket.MSG_DONTWAIT)
            except BlockingIOError:
                sent = 0
            say("ok %d" % sent)
            continue
        elif words[0] == "read":
            args = words[2].split()
            c, n, got = conns[int(words[1])], int(args[0]), b""
            c.settimeout(float(args[1]) if len(args) > 1 else None)
            end = "eof "
            try:
                while len(got) < n:
                    part = c.recv(n - len(got))
                    if not part:
                        break
                    got += part
            except socket.timeout:
                end = "timeout "
            except ConnectionResetError:
                pass
            c.settimeout(None)
            say(("ok " if len(got) == n else end) + binascii.hexlify(got).decode())
            continue
        elif words[0] == "drain":
            # Reads up to n bytes and tells only how many came; "slow"
            # takes them in small pieces with a pause between.
            args = words[2].split()
            n, slow = int(args[0]), len(args) > 2 and args[2] == "slow"
            say(read_counted(conns[int(words[1])], n, float(args[1]),
                             lambda got: min(n - got, 65536 if slow else 1 << 20),
                             lambda got: 0.005 if slow else 0))
            continue
        elif words[0] == "trickle":
            # Reads n bytes, the first `first` of them a KiB at a time with
            # `pause` seconds between, and tells how many came.
            args = words[2].split()
            n, first, pause = int(args[0]), int(args[1]), float(args[2])
            say(read_counted(conns[int(words[1])], n, 30,
                             lambda got: min(n - got, 1024) if got < first else n - got,
                             lambda got: pause if got < first else 0))
            continue
        elif words[0] == "waithup":
            p = select.poll()
            p.register(conns[int(words[1])], select.POLLHUP | select.POLLRDHUP)
            say("hup" if p.poll(float(words[2]) * 1000) else "open")
            continue
        elif words[0].strip() == "connect":
            conns.append(dial(path))
            say("ok %d" % (len(conns) - 1))
            continue
        say("ok")


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2])
    else:
        clients(sys.argv[2], int(sys.argv[3]))
