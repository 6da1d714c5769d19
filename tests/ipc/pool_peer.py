#!/usr/bin/env python3
"""Peers of the connection pool tests, on a UNIX socket path.

usage: pool_peer.py listen PATH     accept and hold connections; prints
                                    "listening", then "accepted" per client
       pool_peer.py clients PATH N  connect N clients, print "connected", then
                                    obey stdin lines "send I TEXT", "sendall
                                    TEXT", "close I", answering "ok" to each
"""
import os
import socket
import sys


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


def clients(path, n):
    conns = []
    for _ in range(n):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.connect(path)
        conns.append(c)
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
        say("ok")


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2])
    else:
        clients(sys.argv[2], int(sys.argv[3]))
