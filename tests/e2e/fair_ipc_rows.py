"""Rows of the fair IPC runs, shared by the CTest entries E2E.fair_ipc and
E2E.fair_ipc_accounts (which judge outcomes only) and by
bench/fair_ipc_figures.py (which prints the figures: latencies, CPU, log,
resident size, descriptors).

A row is a standalone agent of its own (one per row, started with 1,024
descriptors), well-behaved components that open a new connection for every
cycle, and hostile clients; every client is a process of its own that runs
as the account it stands for (the agent tells accounts apart by the peer's
uid, over TCP too). Once every component has been answered, the hostile
clients start, hold on for the row's seconds, and go; then the agent must
give its descriptors and memory back.

Outcomes (what a user would call a failure; a busy machine explains any
delay below the components' 120 s timeouts):
  every component's request is answered within 60 s, none fails;
  each kind of request is answered during the attack too;
  the resident size grows by less than the memory budget + 64 MiB;
  descriptors and resident size come back once the hostile clients are gone;
  the log grows by less than 10 MB a minute;
  the agent stays up and stops with status 0.

Run as a client process: fair_ipc_rows.py --peer JSON (until its standard
input closes; then prints what it saw as one JSON line).
"""
import json
import os
import pwd
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

MIB = 1 << 20
MEMORY = 256 * MIB  # Server/MaxRequestMemory's default
NOFILE = (1024, 1024)
REQUEST_TIMEOUT = 120.0  # a component gives up on a connect or an answer
# No load of a CI machine explains an answer slower than this (a quiet
# machine answers within a second or two, the ~8 MiB Config included; a
# sanitized build on two busy cores has taken 28 s); a client locked out
# waits longer, or is never answered.
ANSWER_LIMIT = 60.0
DESCRIPTOR_SLACK = 4
RESIDENT_SLACK_KIB = 16 * 1024
LOG_LIMIT_PER_MINUTE = 10 * 1000 * 1000
BIG_APP, HUGE_APP = 20, 21
# Applications answering ~6, ~10 and ~14 MiB, installed only for the rows
# that ask them (answer_rows, bound_rows).
ANSWER_APPS = {6: 22, 10: 24, 14: 23}
# An application whose configuration is ~10 MB of 100,000 keys, and what
# its file shrinks to in the "differences" row: one key.
KEYS_APP, KEYS_COUNT = 25, 100000
KEYS_SHRUNK = "[Main]\nLeft = 1\n"
PEER = os.path.abspath(__file__)
# The system's interpreter: the peers run as other accounts, which may not
# reach one installed under root's home.
PYTHON = "/usr/bin/python3"
# Once the hostile clients are gone, their descriptors and memory come
# back within this (the agent may still be finishing what they asked for).
SETTLE_SECONDS = 60


# ------------------------------------------------------------ the requests

def _own_user():
    """The name the agent gives this process's account (the number when
    the account has none)."""
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


def _iam(size):
    return lambda: fx.iam_request(name="fair", user=_own_user(), cmdline="x" * size if size else "fair --small")


# name -> (request bytes, reader of its answer)
REQUESTS = {
    "AgentStatus": (lambda: fx.int32(fx.AGENT_STATUS), fx.read_status),
    "IAm": (_iam(0), fx.read_result),
    "Config": (lambda: fx.config_request(12, "filter"), fx.read_config),
    "1 MiB IAm": (_iam(MIB), fx.read_result),
    "1 MiB Config": (lambda: fx.config_request(BIG_APP, "big"), fx.read_config),
    "8 MiB Config": (lambda: fx.config_request(HUGE_APP, "huge"), fx.read_config),
}


class _prefixed_t:
    """A socket whose first bytes were read already."""

    def __init__(self, data, sock):
        self.data = data
        self.sock = sock

    def recv(self, n):
        if not self.data:
            return self.sock.recv(n)
        out, self.data = self.data[:n], self.data[n:]
        return out


def _read_late(sock):
    time.sleep(LATE_SECONDS)
    fx.read_config(sock)


def _read_slowly(sock):
    first = b""
    while len(first) < SLOW_BYTES:
        time.sleep(0.1)
        chunk = sock.recv(min(1024, SLOW_BYTES - len(first)))
        if not chunk:
            raise EOFError("the agent closed the connection after %d bytes" % len(first))
        first += chunk
    fx.read_config(_prefixed_t(first, sock))


# How a Config of a plan's "requests" is read: at once, a second after it
# was asked, or its first 10 KiB 1 KiB every 0.1 s and then the rest.
LATE_SECONDS, SLOW_BYTES = 1.0, 10 * 1024
CONFIG_READS = {"whole": fx.read_config, "late": _read_late, "slow": _read_slowly}


def request_of(name, plan):
    """One of REQUESTS, or a Config the plan's "requests" names as
    {name: [application, component, how it is read]}."""
    if name in REQUESTS:
        return REQUESTS[name]
    app, component, how = plan["requests"][name]
    return (lambda: fx.config_request(app, component)), CONFIG_READS[how]


def keys_conf_path(inst):
    return os.path.join(os.path.dirname(inst.build.path("AGENT_CONF")), "keys.conf")


def keys_conf_text():
    return "[Main]\n" + "".join("K%06d%s = 1\n" % (n, "k" * 93) for n in range(KEYS_COUNT))


def install_configs(inst, answer_apps=False):
    """Applications whose components' configurations answer ~1 MiB and
    ~8 MiB (and, with answer_apps, ~6, ~10 and ~14 MiB, and the ~10 MB of
    100,000 keys)."""
    conf_dir = os.path.dirname(inst.build.path("AGENT_CONF"))
    amc_dir = inst.build.path("METACONFIG_DIR")
    apps = [(BIG_APP, "big", MIB), (HUGE_APP, "huge", 8 * MIB)]
    if answer_apps:
        apps += [(app, "size%d" % size, size * MIB) for size, app in sorted(ANSWER_APPS.items())]
        apps.append((KEYS_APP, "keys", 0))
    for app, name, size in apps:
        conf = os.path.join(conf_dir, name + ".conf")
        fx._write(conf, keys_conf_text() if app == KEYS_APP else "[Main]\nValue = %s\n" % ("v" * size))
        fx._write(os.path.join(amc_dir, "app%d.amc" % app),
                  "Application \"%s\" Id %d\n    ConfFile \"%s\"\n    Components\n        %s    Main\n"
                  "    EndComponents\nEndApplication\n" % (name, app, conf, name))


# ---------------------------------------------------- a component's process

def component_main(plan):
    """Cycles [period, [request names]] each from a thread of its own, each
    cycle on a new connection (each request of it, with plan["apart"]);
    every answer's start and delay (the connect counted in the first
    request's) and every failure are kept."""
    address = plan["address"]
    answers = {}
    failures = []
    lock = threading.Lock()
    stop = threading.Event()
    warm = set()
    labels = {name for _, names in plan["cycles"] for name in names}

    def cycle(names):
        began = time.monotonic()
        try:
            sock = fx.dial(address, REQUEST_TIMEOUT)
        except OSError as e:
            with lock:
                failures.append([began, names[0], "connect: %s after %.2f s" % (e, time.monotonic() - began)])
            return
        try:
            sock.settimeout(REQUEST_TIMEOUT)
            at = began
            for name in names:
                make, read = request_of(name, plan)
                try:
                    sock.sendall(make())
                    read(sock)
                except Exception as e:
                    with lock:
                        failures.append([at, name, "%s: %s after %.2f s: %s" % (name, type(e).__name__,
                                                                                time.monotonic() - at, e)])
                    return
                done = time.monotonic()
                with lock:
                    answers.setdefault(name, []).append([at, done - at])
                    if name not in warm:
                        warm.add(name)
                        if warm == labels:
                            sys.stdout.write("warm\n")
                            sys.stdout.flush()
                at = done
        finally:
            sock.close()

    def run(period, names):
        next_at = time.monotonic()
        while not stop.is_set():
            for part in [[name] for name in names] if plan.get("apart") else [names]:
                cycle(part)
            next_at += period
            stop.wait(max(0.0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - period)

    threads = [threading.Thread(target=run, args=(period, names)) for period, names in plan["cycles"]]
    for t in threads:
        t.start()
    sys.stdin.read()
    stop.set()
    for t in threads:
        t.join()
    sys.stdout.write(json.dumps({"answers": answers, "failures": failures}) + "\n")
    return 0


# ------------------------------------------------------- a hostile process

_stall_value = []
_vary = [0]


def stall_value():
    """The 60 MiB value of a "stall60" request, made once for all its
    connections."""
    if not _stall_value:
        _stall_value.append(memoryview(b"v" * (60 * MIB)))
    return _stall_value[0]


def hostile_begin(kind, sock):
    """Starts a hostile connection of that kind; returns the bytes still to
    send as the agent takes them (None when it has sent all it will)."""
    if kind == "stall60":
        # A ConfigStore whose one value of 60 MiB comes whole but for its
        # last byte. The agent may read it late or never, so the rest goes
        # out without blocking, as far as the socket takes it.
        sock.sendall(fx.config_store_head(12, "filter", "Value", 60 * MIB))
        sock.setblocking(False)
        return stall_value()[:-1]
    if kind == "announce60":
        # A ConfigStore whose one value announces 60 MiB: 10 bytes of it.
        sock.sendall(fx.config_store_head(12, "filter", "Value", 60 * MIB) + b"0123456789")
    elif kind == "announce1":
        sock.sendall(fx.config_store_head(12, "filter", "Value", MIB) + b"0123456789")
    elif kind == "byte":
        sock.sendall(b"\x20")
    elif kind == "slowread":
        sock.sendall(fx.config_request(BIG_APP, "big"))
    elif kind == "neverread":
        sock.sendall(fx.config_request(HUGE_APP, "huge"))
    elif kind == "nulname10":
        # A Config of the ~10 MiB component under its name, a NUL byte and
        # more bytes, not read.
        sock.sendall(fx.int32(fx.CONFIG) + fx.int32(1) + fx.int32(ANSWER_APPS[10]) + fx.text(b"size10\0x1") +
                     fx.int32(0))
    elif kind == "differences":
        # The configuration of many keys taken whole; its differences are
        # asked (and never read) once the row says "go".
        sock.settimeout(REQUEST_TIMEOUT)
        sock.sendall(fx.config_request(KEYS_APP, "keys"))
        fx.read_config(sock)
        sock.settimeout(None)
    elif kind.startswith("config:"):
        # config:APP:COMPONENT[:v]: a Config of that component, not read;
        # with a "v", its bytes name this process and the connection, so
        # each connection asks in other bytes.
        fields = kind.split(":")
        _vary[0] += 1
        pid = os.getpid() * 100 + _vary[0] % 100 if fields[3:] == ["v"] else 0
        sock.sendall(fx.config_request(int(fields[1]), fields[2])[:-4] + fx.int32(pid))
    elif kind.startswith("neverread") and kind[len("neverread"):].rstrip("v").isdigit():
        # neverread<MiB>: a Config of that size, not read; with a "v", its
        # bytes name this process's pid, so each process asks in other bytes.
        size = int(kind[len("neverread"):].rstrip("v"))
        pid = os.getpid() if kind.endswith("v") else 0
        sock.sendall(fx.int32(fx.CONFIG) + fx.int32(1) + fx.int32(ANSWER_APPS[size]) + fx.text("size%d" % size) +
                     fx.int32(pid))
    elif kind == "idle":
        # One request, its answer read; then the connection stays idle.
        sock.settimeout(REQUEST_TIMEOUT)
        sock.sendall(fx.int32(fx.AGENT_STATUS))
        fx.read_status(sock)
        sock.settimeout(None)
    # "flood" opens and sends nothing.
    return None


def hostile_main(plan):
    """Holds plan["count"] connections of its kind; one the agent closes is
    opened again when plan["reopen"]. A "flood" client opens connections as
    fast as it can, closing its oldest past the count. Ends when standard
    input closes and prints what it saw."""
    kind, address, count, reopen = plan["kind"], plan["address"], plan["count"], plan["reopen"]
    if kind.startswith("store:"):
        return stream_main(plan)
    flood = kind == "flood"
    conns = {}
    order = []
    # The bytes each connection still has to send, pushed when it is writable.
    pending = {}
    seen = {"opened": 0, "closed by the agent": 0, "failed": 0}
    if kind == "stall60":
        seen["all but the last byte sent"] = 0
    poll = select.poll()
    hangup = select.POLLRDHUP | select.POLLHUP | select.POLLERR
    linger = struct.pack("ii", 1, 0)

    def open_one():
        try:
            s = fx.dial(address, 1.0 if flood else REQUEST_TIMEOUT)
            if flood and address.startswith("tcp:"):
                # Closed with a reset: no TIME_WAIT left to use up the ports.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            rest = hostile_begin(kind, s)
        except (OSError, EOFError, fx.check_failed_t):
            seen["failed"] += 1
            return
        seen["opened"] += 1
        conns[s.fileno()] = s
        order.append(s.fileno())
        if rest:
            pending[s.fileno()] = rest
        poll.register(s.fileno(), hangup | (select.POLLOUT if rest else 0))

    def push(fd):
        """Sends what the socket takes now; False when the agent is gone."""
        try:
            sent = conns[fd].send(pending[fd])
        except BlockingIOError:
            return True
        except OSError:
            return False
        pending[fd] = pending[fd][sent:]
        if not pending[fd]:
            del pending[fd]
            seen["all but the last byte sent"] += 1
            poll.modify(fd, hangup)
        return True

    def drop(fd):
        pending.pop(fd, None)
        s = conns.pop(fd, None)
        if s is not None:
            poll.unregister(fd)
            s.close()
        return s is not None

    for _ in range(count):
        open_one()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    stdin = sys.stdin.fileno()
    poll.register(stdin, select.POLLIN | select.POLLHUP)
    next_read = time.monotonic() + 1.0
    while True:
        if flood:
            wait = 0
        elif kind == "slowread":
            wait = int(max(0.0, next_read - time.monotonic()) * 1000) + 1
        else:
            wait = 1000
        gone = []
        for fd, events in poll.poll(wait):
            if fd == stdin:
                line = sys.stdin.readline()
                if line == "go\n" and kind == "differences":
                    for s in conns.values():
                        s.sendall(fx.int32(fx.CONFIG) + fx.int32(3) + fx.int32(KEYS_APP) + fx.text("keys") +
                                  fx.int32(0))
                    sys.stdout.write("asked\n")
                    sys.stdout.flush()
                    continue
                for s in conns.values():
                    s.close()
                sys.stdout.write(json.dumps(seen) + "\n")
                return 0
            if not events & hangup and fd in pending and push(fd):
                continue
            gone.append(fd)
        for fd in gone:
            if drop(fd):
                seen["closed by the agent"] += 1
                if reopen and not flood:
                    open_one()
        if flood:
            open_one()
            while len(conns) > count:
                fd = order.pop(0)
                drop(fd)
            if len(order) > 4 * count:
                order[:] = [fd for fd in order if fd in conns]
        if kind == "slowread" and time.monotonic() >= next_read:
            next_read += 1.0
            for s in list(conns.values()):
                try:
                    s.recv(1, socket.MSG_DONTWAIT)
                except OSError:
                    pass


def stream_main(plan):
    """store:MiB: each of plan["count"] connections sends ConfigStores of
    one value of that many MiB, one after another as fast as the agent
    takes them, and reads each answer (whatever its result); a connection
    the agent closes is opened again. Ends when standard input closes."""
    size = int(plan["kind"].split(":")[1]) * MIB
    request = fx.config_store_head(12, "filter", "Value", size) + b"v" * size
    stop = threading.Event()
    lock = threading.Lock()
    seen = {"opened": 0, "answered": 0, "closed by the agent": 0, "failed": 0}

    def count(what):
        with lock:
            seen[what] += 1

    def run():
        sock = None
        while not stop.is_set():
            try:
                if sock is None:
                    sock = fx.dial(plan["address"], REQUEST_TIMEOUT)
                    sock.settimeout(1.0)
                    count("opened")
                view = memoryview(request)
                while view and not stop.is_set():
                    try:
                        view = view[sock.send(view):]
                    except socket.timeout:
                        pass
                answer = b""
                while len(answer) < 8 and not stop.is_set():
                    try:
                        chunk = sock.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        raise EOFError("closed")
                    answer += chunk
                if len(answer) >= 8:
                    count("answered")
            except (OSError, EOFError) as e:
                count("closed by the agent" if isinstance(e, (EOFError, ConnectionError)) else "failed")
                if sock is not None:
                    sock.close()
                sock = None
                stop.wait(0.05)
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=run) for _ in range(plan["count"])]
    for t in threads:
        t.start()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    sys.stdin.read()
    stop.set()
    for t in threads:
        t.join()
    sys.stdout.write(json.dumps(seen) + "\n")
    return 0


# ------------------------------------------------ peers seen from the row

class peer_t:
    """A client process (this file run with --peer) as uid `user`."""

    def __init__(self, plan, user):
        self.plan = plan
        self.user = user
        self.proc = subprocess.Popen([PYTHON, "-B", PEER, "--peer", json.dumps(plan)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd="/", user=user,
                                     group=user, extra_groups=[])
        self._buffer = b""
        self.result = None

    def wait_line(self, expected, within):
        """True once the process printed that line within that many seconds."""
        deadline = time.monotonic() + within
        fd = self.proc.stdout.fileno()
        while True:
            line, sep, rest = self._buffer.partition(b"\n")
            if sep:
                self._buffer = rest
                if line.decode() == expected:
                    return True
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return False
                self._buffer += chunk

    def stop(self, within=90):
        """Closes its standard input and reads what it saw (None when it
        did not end in time: then it is killed)."""
        try:
            out, _ = self.proc.communicate(timeout=within)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        text = (self._buffer + out).decode(errors="replace").strip().splitlines()
        try:
            self.result = json.loads(text[-1]) if text else None
        except ValueError:
            self.result = None
        return self.result

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout):
            if not f.closed:
                f.close()


class peers_t:
    """Every peer of a row: stopped (killed when it will not end) on every
    way out of the row."""

    def __init__(self):
        self.all = []

    def add(self, plan, user):
        p = peer_t(plan, user)
        self.all.append(p)
        return p

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.all:
            p.kill()
        return False


# ------------------------------------------------------------------ the rows

class row_t:
    """A row: components as (uid, name, [[period, [requests]]]), hostile
    clients as (uid, kind, connections per process, processes, reopen),
    and the agent's settings."""

    def __init__(self, name, components, hostile, tcp=False, threads=2, timeout=15, as_root=True, min_seconds=0,
                 resident_after=0, memory=MEMORY, shrink=False, requests=None, cpus=None, busy=False, apart=False):
        self.name = name
        self.components = components
        self.hostile = hostile
        self.tcp = tcp
        self.threads = threads
        self.timeout = timeout
        self.as_root = as_root
        # A row whose clients must meet the agent's timeout runs that long.
        self.min_seconds = min_seconds
        # Seconds after the hostile clients went at which the resident size
        # is taken and must be back (0: it must only come back within
        # SETTLE_SECONDS).
        self.resident_after = resident_after
        # Server/MaxRequestMemory; the resident size may grow by less than
        # this + 64 MiB.
        self.memory = memory
        # Once its hostile clients are ready, the configuration of many keys
        # shrinks to one key and they ask its differences.
        self.shrink = shrink
        # The Configs its components ask beside REQUESTS: {name: [application,
        # component, "whole", "late" or "slow"]}.
        self.requests = requests or {}
        # Each request of a component's cycle on a new connection.
        self.apart = apart
        # The CPUs the agent runs on (all without), and whether a busy loop
        # runs on each of them during the row.
        self.cpus = cpus
        self.busy = busy


# The components of the account rows: root's status every 100 ms, uid
# 65533's every 200 ms, root and uid 65532 a 1 MiB IAm and a ~1 MiB Config
# every second, uid 65528 an ~8 MiB Config every 2 s.
ACCOUNT_COMPONENTS = [
    (0, "root", [[0.1, ["AgentStatus"]], [1.0, ["1 MiB IAm", "1 MiB Config"]]]),
    (65533, "uid 65533", [[0.2, ["AgentStatus"]]]),
    (65532, "uid 65532", [[1.0, ["1 MiB IAm", "1 MiB Config"]]]),
    (65528, "uid 65528", [[2.0, ["8 MiB Config"]]]),
]

# The single-account rows' component (root): IAm + AgentStatus + a small
# Config every 100 ms, a 1 MiB IAm and a ~1 MiB Config every second.
SINGLE_COMPONENT = [(0, "root", [[0.1, ["IAm", "AgentStatus", "Config"]], [1.0, ["1 MiB IAm", "1 MiB Config"]]])]

ATTACKERS = (65534, 65531, 65530, 65529)


def single_rows():
    """One hostile account (uid 65534, the agent's own) against root."""
    def row(name, kind, count, tcp=False, reopen=True):
        return row_t(name, SINGLE_COMPONENT, [(fx.NOBODY, kind, count, 1, reopen)], tcp=tcp, timeout=5,
                     as_root=False)
    return [
        row("announce 60 MiB", "announce60", 100),
        row("one byte local", "byte", 1100),
        row("one byte tcp", "byte", 1100, tcp=True),
        row("slow readers", "slowread", 300),
        row("never read", "neverread", 100, reopen=False),
    ]


def _account_row(name, hostile, tcp=False, **kw):
    return row_t(name, ACCOUNT_COMPONENTS, hostile, tcp=tcp, **kw)


def connection_rows(part=471):
    """Accounts taking connections, against a root agent with 15 s of
    timeout; `part` is an account's part of the connections."""
    # Together past the part: every connection more is one too many.
    flood = [(65534, "flood", part // 4 + 16, 4, True)]
    return [
        _account_row("flood local", flood),
        _account_row("flood tcp", flood, tcp=True),
        _account_row("two accounts idle", [(65530, "idle", part, 1, True), (65529, "idle", part, 1, True)]),
    ]


def memory_rows():
    """Accounts taking memory: answers they do not read, requests they
    announce and do not send."""
    return [
        _account_row("never read 4x15", [(uid, "neverread", 15, 1, True) for uid in ATTACKERS]),
        _account_row("never read 2x15", [(uid, "neverread", 15, 1, True) for uid in ATTACKERS[:2]]),
        # Over TCP the peer's system takes megabytes of each answer at once,
        # which the agent still holds until the rest is sent.
        _account_row("never read 6 MiB 4x15 tcp", [(uid, "neverread6", 15, 1, True) for uid in ATTACKERS], tcp=True),
        _account_row("announce 60 MiB + 80x1 MiB",
                     [(65534, "announce60", 1, 1, True), (65531, "announce1", 80, 1, True)]),
        # Every staller closed at the timeout and opened again twice over.
        _account_row("one byte 4 accounts", [(uid, "byte", 200, 1, True) for uid in ATTACKERS], timeout=5,
                     min_seconds=12),
    ]


def account_rows(part=471):
    return connection_rows(part) + memory_rows()


def figure_only_rows():
    """Rows too long for CI, run by bench/fair_ipc_figures.py: root's own
    clients not reading, and requests of 60 MiB that stop one byte short
    (with the resident size a minute after they went)."""
    return [
        _account_row("never read root x40", [(0, "neverread", 40, 1, True)]),
        _account_row("stall 60 MiB", [(65534, "stall60", 100, 1, True)], resident_after=60),
    ]


def answer_rows():
    """Rows too long for CI, run by bench/fair_ipc_figures.py: four accounts
    (root among them) with 15 clients each asking a Config of 6 or 14 MiB
    and never reading it, in the same bytes (one process of 15 connections)
    or in bytes that vary (15 processes), at 2 and 8 threads."""
    accounts = (0, 65534, 65530, 65529)
    out = []
    for threads in (2, 8):
        for size in (6, 14):
            for vary in (False, True):
                kind = "neverread%d%s" % (size, "v" if vary else "")
                hostile = [(uid, kind, 1, 15, True) if vary else (uid, kind, 15, 1, True) for uid in accounts]
                out.append(_account_row("never read %d MiB %s threads %d" % (size, "varying" if vary else "same",
                                                                             threads), hostile, threads=threads))
    return out


def bound_rows():
    """Rows too long for CI, run by bench/fair_ipc_figures.py, of answers
    whose size the agent must know before it makes them: six accounts with
    15 clients each asking the ~10 MiB Config under its name, a NUL byte and
    more bytes, never reading it (4 and 8 threads); and 8 clients of one
    account that took the configuration of 100,000 keys whole and, once its
    file shrank to one key, ask its differences (every key listed as gone)
    and never read them. A budget of 64 MiB."""
    accounts = (65534, 65531, 65530, 65529, 65527, 65526)
    out = []
    for threads in (4, 8):
        out.append(_account_row("NUL-named 10 MiB 6x15 threads %d" % threads,
                                [(uid, "nulname10", 15, 1, True) for uid in accounts], threads=threads,
                                memory=64 * MIB))
    out.append(_account_row("differences after the file shrank 8", [(65534, "differences", 8, 1, False)],
                            memory=64 * MIB, shrink=True))
    return out


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


class outcome_t:
    """What a row saw: problems (outcomes that failed) and figures."""

    def __init__(self, name):
        self.name = name
        self.problems = []
        self.figures = {}
        self.took = 0.0

    def problem(self, text):
        self.problems.append(text)

    def error(self):
        return "; ".join(self.problems) or None


def judge_component(out, name, result, quiet_from, opening, began, ended):
    """Puts a component's failed outcomes into out; returns its figures per
    request during the attack."""
    if result is None:
        out.problem("%s: did not end" % name)
        return []
    answers, failures = result["answers"], result["failures"]
    if failures:
        out.problem("%s: %d failed: %s" % (name, len(failures), "; ".join(f[2] for f in failures[:3])))
    table = []
    for label in sorted(set(answers) | {f[1] for f in failures}):
        times = answers.get(label, [])
        during = [d for at, d in times if began <= at < ended]
        before = [d for at, d in times if quiet_from <= at < opening]
        since = [d for at, d in times if at >= began]
        if not since:
            out.problem("%s: no %s answered after the attack began" % (name, label))
        elif max(since) >= ANSWER_LIMIT:
            out.problem("%s: a %s answered after %.1f s" % (name, label, max(since)))
        table.append({"client": name + " " + label, "request": label, "answered": len(during),
                      "failed": sum(1 for at, what, _ in failures if what == label and began <= at < ended),
                      "p50": percentile(during, 0.5), "p99": percentile(during, 0.99),
                      "max": max(during) if during else 0.0, "max since": max(since) if since else 0.0,
                      "before p99": percentile(before, 0.99) if before else None})
    return table


def pin(pid, cpus):
    """Every thread of that process on those CPUs (the threads it starts
    later keep them)."""
    for task in os.listdir("/proc/%d/task" % pid):
        os.sched_setaffinity(int(task), cpus)


# The agent reads every stored configuration before it reports ready: the
# rows install hundreds of MiB of them, which a sanitized build on a busy
# machine reads in more than a minute.
READY_WITHIN = 300


def run_row(inst, row, seconds, baseline=0.0):
    """Runs one row with `seconds` of attack (after `baseline` seconds of
    quiet for the before figures); returns its outcome_t."""
    out = outcome_t(row.name)
    seconds = max(seconds, row.min_seconds)
    row_began = time.monotonic()
    port = fx.free_port()
    conf = fx.standalone_conf(inst, threads=row.threads, timeout=row.timeout)
    conf["Server"]["MaxRequestMemory"] = str(row.memory)
    conf["Logging"]["IPCLevel"] = "error"
    conf["Server"]["Address"] = ["local:" + inst.agent_address(), "inet:%d@127.0.0.1" % port]
    inst.write_agent_conf(conf)
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"), nofile=NOFILE,
                       user=0 if row.as_root else fx.NOBODY, ready_within=READY_WITHIN)
    address = "tcp:%d" % port if row.tcp else inst.agent_address()
    components, hostile, busy = [], [], []
    status = None
    try:
        with peers_t() as peers:
            agent.start()
            if row.cpus:
                pin(agent.pid, row.cpus)
            if row.busy:
                for cpu in row.cpus or sorted(os.sched_getaffinity(0)):
                    busy.append(subprocess.Popen([PYTHON, "-c", "while True: pass"],
                                                 preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, {cpu})))
            for uid, name, cycles in row.components:
                components.append((name, peers.add({"role": "component", "address": address, "cycles": cycles,
                                                    "requests": row.requests, "apart": row.apart}, uid)))
            for name, c in components:
                fx.check(c.wait_line("warm", 60), "%s: no answer to each of its requests before the attack" % name)
            quiet_from = time.monotonic()
            time.sleep(baseline)
            fds_before = agent.descriptors()
            rss_before = agent.reset_peak()
            log_before = os.path.getsize(inst.log_file)
            opening = time.monotonic()
            for uid, kind, count, processes, reopen in row.hostile:
                for _ in range(processes):
                    hostile.append(("uid %d %s" % (uid, kind), peers.add(
                        {"role": "hostile", "kind": kind, "address": address, "count": count, "reopen": reopen},
                        uid)))
            for name, h in hostile:
                fx.check(h.wait_line("ready", 120), "%s: the hostile clients did not start" % name)
            if row.shrink:
                fx._write(keys_conf_path(inst), KEYS_SHRUNK)
                for name, h in hostile:
                    h.proc.stdin.write(b"go\n")
                    h.proc.stdin.flush()
                for name, h in hostile:
                    fx.check(h.wait_line("asked", 60), "%s: the differences were not asked" % name)
            began = time.monotonic()
            cpu_samples, rss_peak, fds_peak = [], rss_before, fds_before
            cpu_before = cpu_last = agent.cpu_seconds()
            at_last = began
            while time.monotonic() - began < seconds:
                time.sleep(min(1.0, max(0.05, seconds - (time.monotonic() - began))))
                cpu, at = agent.cpu_seconds(), time.monotonic()
                cpu_samples.append((cpu - cpu_last) / max(1e-3, at - at_last))
                cpu_last, at_last = cpu, at
                rss_peak = max(rss_peak, agent.resident_kib()[0])
                fds_peak = max(fds_peak, agent.descriptors())
            ended = time.monotonic()
            attack = ended - began
            # The high-water mark also holds a peak between two samples.
            rss_peak = max(rss_peak, agent.resident_kib()[1])
            cpu_attack = agent.cpu_seconds() - cpu_before
            log_growth = os.path.getsize(inst.log_file) - log_before
            seen = []
            for name, h in hostile:
                seen.append("%s: %s" % (name, h.stop()))
            gone_at = time.monotonic()
            # What the agent logs from a second after the clients went on: an
            # answer made for one of them by then is made for no one.
            back = fx.wait_until(lambda: agent.descriptors() <= fds_before + DESCRIPTOR_SLACK, 1.0)
            back_s = time.monotonic() - gone_at
            time.sleep(max(0.0, gone_at + 1.0 - time.monotonic()))
            log_gone = os.path.getsize(inst.log_file)
            if not back:
                back = fx.wait_until(lambda: agent.descriptors() <= fds_before + DESCRIPTOR_SLACK, SETTLE_SECONDS)
                back_s = time.monotonic() - gone_at
            fds_after = agent.descriptors()
            resident_later = None
            if row.resident_after:
                time.sleep(max(0.0, gone_at + row.resident_after - time.monotonic()))
                resident_later = [time.monotonic() - gone_at, agent.resident_kib()[0]]
            rss_back = fx.wait_until(lambda: agent.resident_kib()[0] <= rss_before + RESIDENT_SLACK_KIB,
                                     SETTLE_SECONDS)
            rss_after = agent.resident_kib()[0]
            # Every component's cycles go on a while once the clients are gone.
            time.sleep(2.5)
            results = []
            for name, c in components:
                results.append((name, c.stop(REQUEST_TIMEOUT * 3 + 30)))
            if not back:
                out.problem("descriptors %d before, %d after" % (fds_before, fds_after))
            if not rss_back:
                out.problem("resident KiB %d before, %d after" % (rss_before, rss_after))
            if resident_later and resident_later[1] > rss_before + RESIDENT_SLACK_KIB:
                out.problem("resident KiB %d before, %d %.0f s after" % (rss_before, resident_later[1],
                                                                         resident_later[0]))
            if (rss_peak - rss_before) * 1024 >= row.memory + 64 * MIB:
                out.problem("resident peak %d KiB, %d KiB before" % (rss_peak, rss_before))
            per_minute = log_growth * 60 / attack
            if per_minute >= LOG_LIMIT_PER_MINUTE:
                out.problem("log %d bytes a minute" % per_minute)
            if not agent.alive():
                out.problem("the agent ended")
            table = []
            for name, result in results:
                table += judge_component(out, name, result, quiet_from, opening, began, ended)
            out.figures = {
                "row": row.name, "attack s": attack, "clients ready s": began - opening, "clients": table,
                "cpu mean %": 100 * cpu_attack / attack,
                "cpu median %": 100 * statistics.median(cpu_samples) if cpu_samples else 0.0,
                "cpu peak %": 100 * max(cpu_samples) if cpu_samples else 0.0,
                "log bytes/min": per_minute, "descriptors": [fds_before, fds_peak, fds_after],
                "descriptors back s": back_s if back else None, "log after gone": log_gone,
                "resident KiB": [rss_before, rss_peak, rss_after], "hostile": seen, "budget MiB": row.memory // MIB,
            }
            if resident_later:
                out.figures["resident KiB later"] = resident_later
    except fx.check_failed_t as e:
        out.problem(str(e))
    except Exception as e:
        out.problem("%s: %s" % (type(e).__name__, e))
    finally:
        for b in busy:
            b.kill()
            b.wait()
        status = agent.stop() if agent.proc is not None else None
        if row.shrink:
            fx._write(keys_conf_path(inst), keys_conf_text())
    if status not in (0, None):
        out.problem("exit status %s; stderr: %s" % (status, agent.stderr_text()[-2000:]))
    out.took = time.monotonic() - row_began
    return out


def figure_lines(fig):
    """The figures of a row as text lines."""
    if not fig:
        return []
    lines = ["%s: %.0f s of attack (clients ready in %.1f s); CPU mean %.1f%%, median %.1f%%, peak %.1f%% of a core; "
             "log %d bytes a minute; descriptors %d, peak %d, after %d; resident KiB %d, peak %d, after %d" %
             ((fig["row"], fig["attack s"], fig["clients ready s"], fig["cpu mean %"], fig["cpu median %"],
               fig["cpu peak %"], fig["log bytes/min"]) + tuple(fig["descriptors"]) + tuple(fig["resident KiB"]))]
    if "budget MiB" in fig:
        lines[0] += "; growth %.1f MiB (budget + 64 MiB: %d MiB)" % ((fig["resident KiB"][1] - fig["resident KiB"][0]) /
                                                                    1024.0, fig["budget MiB"] + 64)
    if "resident KiB later" in fig:
        lines[0] += "; resident KiB %d %.0f s after" % (fig["resident KiB later"][1], fig["resident KiB later"][0])
    for c in fig["clients"]:
        lines.append("  %-28s %5d answered %4d failed  p50 %7.3f s  p99 %7.3f s  max %7.3f s%s" %
                     (c["client"], c["answered"], c["failed"], c["p50"], c["p99"], c["max"],
                      "" if c["before p99"] is None else "  (p99 before %.3f s)" % c["before p99"]))
    for h in fig["hostile"]:
        lines.append("  hostile " + h)
    return lines


def prepare():
    """The build, with this process allowed every descriptor it may have
    (the hostile processes inherit it)."""
    import resource
    build = fx.build_t.load()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        fx.skip("this process may open only %d descriptors" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return build


def run_rows(rows, seconds, baseline=0.0, on_row=None):
    """Installs the suite once and runs the rows one after another: a list
    of outcome_t (on_row is called with each as it ends)."""
    build = prepare()
    outcomes = []
    with fx.installation_t(build) as inst:
        inst.install()
        install_configs(inst, any(kind in ("nulname10", "differences") or
                                  (kind.startswith("neverread") and kind != "neverread")
                                  for row in rows for _, kind, _, _, _ in row.hostile))
        for row in rows:
            o = run_row(inst, row, seconds, baseline)
            outcomes.append(o)
            if on_row:
                on_row(o)
        if any(o.problems for o in outcomes):
            fx.say("agent log tail:\n" + inst.log_text()[-4000:])
    return outcomes


def pick(rows, names):
    """The rows whose name holds one of the comma-separated texts (all
    without any)."""
    if not names:
        return rows
    wanted = [n.strip() for n in names.split(",") if n.strip()]
    return [r for r in rows if any(w in r.name for w in wanted)]


def ctest_main(rows, seconds):
    """A CTest entry: the rows' outcomes, their figures printed as seen
    (VEXIL_FAIR_ROWS=text,... runs only the rows whose name holds one)."""
    rows = pick(rows, os.environ.get("VEXIL_FAIR_ROWS"))
    def report(o):
        for line in figure_lines(o.figures):
            fx.say("figures: " + line)
        fx.say("%s row %s (%.0f s)%s" % ("ok" if o.error() is None else "FAILED", o.name, o.took,
                                         "" if o.error() is None else ": " + o.error()))
    outcomes = run_rows(rows, seconds, on_row=report)
    failed = sum(1 for o in outcomes if o.problems)
    fx.say("%d passed, %d failed" % (len(outcomes) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_plan = json.loads(sys.argv[2])
        sys.exit(component_main(peer_plan) if peer_plan["role"] == "component" else hostile_main(peer_plan))
    sys.exit("usage: fair_ipc_rows.py --peer JSON")
