#!/usr/bin/env python3
"""KS server double: the server side of the agent's numbered text protocol,
written from the protocol's own rules with Python's standard library (zlib,
hmac, uuid) and the testbed's Python GOST reference (gost_ref.py). It shares
no code with the agent, so a misreading on either side shows up as a failed
exchange. Its pieces live in ks/ beside it: codec (quoting, frames, command
reading, filters, the key), handshake (a connection and the handshake), modes
(the scripted, standalone and steered servers) and scenarios (the demo
scenario and its drops); this file reads the command line.

Usage: ks_server.py --dir DIR
       ks_server.py --dir DIR --serve [--port P] [--log FILE] [--scenario SDIR]
       ks_server.py --dir DIR --serve --control --log FILE [--port P] [--scenario SDIR]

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
With --control it is steered by steps on its standard input (ControlledServer
in ks/modes.py: held answers, EXPIRATION after each login, a flood), the
scenario's answers included.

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
import json
import os
import signal
import sys
import threading

from ks.codec import log
from ks.handshake import StepError
from ks.modes import ControlledServer, Server, StandaloneServer
from ks.scenarios import DemoScenario, DropScenario, DropServer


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


def serve_controlled(args):
    if not args.log:
        raise SystemExit("--control needs --log: its replies use standard output")
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    server = ControlledServer(args.dir, args.port, open(args.log, "a"))
    server.scenario = DemoScenario(server, args.scenario) if args.scenario else None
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
