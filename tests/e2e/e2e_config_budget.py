#!/usr/bin/env python3
"""A component's Config is answered whole at every memory budget, however
its client reads: a standalone agent run by root with Server/MaxRequestMemory
of 4, 8, 16, 32 and 64 MiB (a fresh agent for each, which knows only the
components of its row) and components whose Config answers are about a
quarter, half, once and one and a half times the budget, up to 16 MiB, the
most a component's configuration file holds (16 MiB at 4 and 8 MiB too).
Root, then uid 65534, each keep one connection open and ask every answer
five ways:

  read late         asked, read whole half a second later
  read whole        asked and read at once
  slow read         1 KiB every 0.1 s for half a second, then the rest
  half then close   half read, the connection closed (a new one is opened)
  again             asked again on the new connection, read whole

Each ask must be answered whole (its result and every byte of the
configuration); the half read must get its half.

Then, at 32 and 64 MiB: while uid 65534 keeps 15 connections that asked a
~1 MiB Config and never read it, root, which attacks nothing, reads a ~10 MiB
Config three times; each must be answered whole within ANSWER_LIMIT (a quiet
optimized build answers within 2 s; the figures print the times).

The figures (every ask's time, the agent's resident size) are printed.
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

MIB = 1 << 20
# The value is a little short of the size, so that "once the budget" is an
# answer the budget holds.
SHORT = 64 << 10
# Answers of a component's configuration, in MiB, at each budget (MiB).
BUDGETS = [
    (4, [1, 2, 4, 6, 16]),
    (8, [2, 4, 8, 12, 16]),
    (16, [4, 8, 16]),
    (32, [8, 16]),
    (64, [16]),
]
# The most one configuration file may hold is 16 MiB: a larger
# configuration is made of files of this size.
FILE_PART = 16 * MIB - SHORT
WAYS = ("read late", "read whole", "slow read", "half then close", "again")
ACCOUNTS = (0, fx.NOBODY)
# No load of a CI machine explains a slower answer (a quiet optimized build
# answers the largest within a second); one locked out waits for the
# agent's timeout (15 s) and is cut, or is never answered.
ASK_LIMIT = 60.0
# Section of the non-attacking account.
ATTACK_BUDGETS = (32, 64)
ATTACK_CONNECTIONS = 15
SMALL_MIB, ASKED_MIB = 1, 10
ANSWER_LIMIT = 10.0
FIRST_APP = 30
PYTHON = "/usr/bin/python3"
SELF = os.path.abspath(__file__)


# A size that is not a whole number of MiB (in hundredths) has an
# application of its own past these.
FRACTION_APP = 100


def app_of(size):
    if size == int(size):
        return FIRST_APP + int(size)
    return FIRST_APP + FRACTION_APP + int(round(size * 100))


def component_of(size):
    return "size%d" % size if size == int(size) else "size%dp%02d" % (int(size), int(round(size * 100)) % 100)


def value_bytes(size):
    """The configuration's bytes of values for a size in MiB (a fraction
    of a MiB leaves out 1 KiB for the rest of the answer)."""
    return int(size) * MIB - SHORT if size == int(size) else int(size * MIB) - 1024


def install_components(inst, sizes):
    """For each size (MiB), an application whose one component's
    configuration holds that many bytes of values, in files of FILE_PART at
    most (one section each); the others' are removed (the agent reads every
    component's files as it starts)."""
    conf_dir = os.path.dirname(inst.build.path("AGENT_CONF"))
    amc_dir = inst.build.path("METACONFIG_DIR")
    for name in os.listdir(amc_dir):
        if name.startswith("app") and name.endswith(".amc") and int(name[3:-4]) > FIRST_APP:
            os.unlink(os.path.join(amc_dir, name))
    for name in os.listdir(conf_dir):
        if name.startswith("size"):
            os.unlink(os.path.join(conf_dir, name))
    for size in sizes:
        left = value_bytes(size)
        files, sections = [], []
        while left > 0:
            part = min(left, FILE_PART)
            section = "Part%d" % (len(files) + 1)
            path = os.path.join(conf_dir, "%s-%d.conf" % (component_of(size), len(files) + 1))
            fx._write(path, "[%s]\nValue = %s\n" % (section, "v" * part))
            files.append(path)
            sections.append(section)
            left -= part
        fx._write(os.path.join(amc_dir, "app%d.amc" % app_of(size)),
                  "Application \"%s\" Id %d\n%s    Components\n        %s    %s\n    EndComponents\n"
                  "EndApplication\n" % (component_of(size), app_of(size),
                                        "".join("    ConfFile \"%s\"\n" % f for f in files), component_of(size),
                                        ", ".join(sections)))


# ------------------------------------------------------ an account's client

class answer_reader_t:
    """Reads an answer from a socket, dropping its bytes into one buffer;
    its first `slow` bytes 1 KiB at a time, 0.1 s apart."""

    def __init__(self, sock, buf, slow=0):
        self.sock = sock
        self.view = memoryview(buf)
        self.slow = slow
        self.seen = 0

    def drop(self, n):
        """Reads n bytes; returns the last four of them."""
        last = b""
        while n > 0:
            want = min(n, len(self.view))
            if self.slow > 0:
                time.sleep(0.1)
                want = min(want, 1024, self.slow)
            got = self.sock.recv_into(self.view, want)
            if not got:
                raise EOFError("the agent closed the connection after %d bytes" % self.seen)
            n -= got
            self.seen += got
            self.slow = max(0, self.slow - got)
            last = (last + bytes(self.view[max(0, got - 4):got]))[-4:]
        return last

    def word(self):
        return struct.unpack(">I", self.drop(4))[0]


def read_answer(sock, buf, slow=0):
    """Reads a Config answer whole: the bytes of its values (keys not
    counted)."""
    r = answer_reader_t(sock, buf, slow)
    kind, result = r.word(), r.word()
    if kind != fx.RESPONSE or result != fx.RESULT_OK:
        raise fx.check_failed_t("answer %d, result %d" % (kind, result))
    values = 0
    for _ in range(r.word()):
        r.drop(r.word())
        n = r.word()
        r.drop(n)
        values += n
    return values


def asker_main(plan):
    """Asks each configuration every way on one connection kept open (a new
    one after "half then close"); prints [size, way, error or None, seconds]
    for each as one JSON line."""
    address = plan["address"]
    buf = bytearray(1 << 20)
    out = []

    def connect():
        s = fx.dial(address, ASK_LIMIT)
        s.settimeout(ASK_LIMIT)
        return s

    sock = connect()
    for size in plan["sizes"]:
        request = fx.config_request(app_of(size), component_of(size))
        expected = value_bytes(size)
        for way in WAYS:
            began = time.monotonic()
            error = None
            try:
                sock.sendall(request)
                if way == "read late":
                    time.sleep(0.5)
                if way == "half then close":
                    answer_reader_t(sock, buf).drop(expected // 2)
                else:
                    got = read_answer(sock, buf, slow=5 * 1024 if way == "slow read" else 0)
                    if got != expected:
                        error = "%d value bytes of %d" % (got, expected)
            except (OSError, EOFError, fx.check_failed_t) as e:
                error = "%s: %s" % (type(e).__name__, e)
            took = time.monotonic() - began
            if error or way == "half then close":
                sock.close()
                sock = connect()
            out.append([size, way, error, took])
    sock.close()
    sys.stdout.write(json.dumps(out) + "\n")
    return 0


# ----------------------------------------------------- the hostile account

def hostile_main(plan):
    """Opens the connections, asks the Config on each and never reads;
    prints "ready N" once every answer has begun to come, or none more came
    for 2 s after the first (N: how many came), and holds them until its
    standard input closes."""
    conns = []
    for _ in range(plan["count"]):
        s = fx.dial(plan["address"], ASK_LIMIT)
        s.sendall(fx.config_request(plan["app"], plan["component"]))
        conns.append(s)
    poll = select.poll()
    for s in conns:
        poll.register(s.fileno(), select.POLLIN)
    came = set()
    last = None
    deadline = time.monotonic() + ASK_LIMIT
    while len(came) < len(conns) and time.monotonic() < deadline:
        if last is not None and time.monotonic() - last >= 2.0:
            break
        for fd, _ in poll.poll(100):
            if fd not in came:
                came.add(fd)
                poll.unregister(fd)
                last = time.monotonic()
    sys.stdout.write("ready %d\n" % len(came))
    sys.stdout.flush()
    sys.stdin.read()
    for s in conns:
        s.close()
    return 0


def run_as(uid, role, plan, timeout):
    """This script in that role as that account; its JSON line."""
    r = subprocess.run([PYTHON, "-B", SELF, "--" + role, json.dumps(plan)], capture_output=True, text=True,
                       timeout=timeout, cwd="/", user=uid, group=uid, extra_groups=[])
    lines = r.stdout.strip().splitlines()
    if r.returncode != 0 or not lines:
        raise fx.check_failed_t("%s as uid %d: status %d: %s" % (role, uid, r.returncode, r.stderr[-2000:]))
    return json.loads(lines[-1])


# ----------------------------------------------------------------- the rows

def start_agent(inst, budget):
    conf = fx.standalone_conf(inst, threads=2, timeout=15)
    conf["Server"]["MaxRequestMemory"] = str(budget * MIB)
    inst.write_agent_conf(conf)
    # It reads every stored configuration, some of them 16 MiB, before it
    # reports ready: slow in a sanitized build on a busy machine.
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"), user=0, ready_within=300)
    agent.start()
    return agent


def budget_rows(inst, budget, sizes, results, figures):
    install_components(inst, sizes)
    try:
        agent = start_agent(inst, budget)
    except fx.check_failed_t as e:
        results.append(("%d MiB: the agent starts" % budget, str(e)))
        return
    try:
        for uid in ACCOUNTS:
            name = "%d MiB, uid %d" % (budget, uid)
            began = time.monotonic()
            try:
                asks = run_as(uid, "asker", {"address": inst.agent_address(), "sizes": sizes},
                              timeout=len(sizes) * len(WAYS) * ASK_LIMIT)
            except (fx.check_failed_t, subprocess.TimeoutExpired) as e:
                results.append((name, str(e)))
                continue
            failed = ["%d MiB %s: %s after %.1f s" % (size, way, error, took) for size, way, error, took in asks
                      if error]
            results.append((name + ": every ask of %s MiB answered whole" % "/".join(map(str, sizes)),
                            "; ".join(failed) or None))
            slowest = max((took, size, way) for size, way, _, took in asks)
            figures.append("%s: %d asks in %.1f s, the slowest %.2f s (%d MiB %s); resident KiB %d, peak %d" %
                           ((name, len(asks), time.monotonic() - began) + slowest + agent.resident_kib()))
        results.append(("%d MiB: the agent stays up" % budget, None if agent.alive() else "it ended"))
    finally:
        status = agent.stop()
    results.append(("%d MiB: SIGTERM ends it with status 0" % budget,
                    None if status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-2000:])))


def attack_row(inst, budget, results, figures):
    """Root's Config while uid 65534 holds never-read answers."""
    install_components(inst, [SMALL_MIB, ASKED_MIB])
    try:
        agent = start_agent(inst, budget)
    except fx.check_failed_t as e:
        results.append(("%d MiB beside the hostile clients: the agent starts" % budget, str(e)))
        return
    hostile = None
    name = "%d MiB: root's %d MiB Config beside %d never-read %d MiB answers of uid %d" % (
        budget, ASKED_MIB, ATTACK_CONNECTIONS, SMALL_MIB, fx.NOBODY)
    try:
        plan = {"address": inst.agent_address(), "count": ATTACK_CONNECTIONS, "app": app_of(SMALL_MIB),
                "component": component_of(SMALL_MIB)}
        hostile = subprocess.Popen([PYTHON, "-B", SELF, "--hostile", json.dumps(plan)], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, cwd="/", user=fx.NOBODY, group=fx.NOBODY,
                                   extra_groups=[])
        ready, _, _ = select.select([hostile.stdout], [], [], ASK_LIMIT + 30)
        line = hostile.stdout.readline().decode().split() if ready else []
        fx.check(line[:1] == ["ready"], "the hostile clients did not start")
        buf = bytearray(1 << 20)
        times, problems = [], []
        sock = fx.dial(inst.agent_address(), ASK_LIMIT)
        sock.settimeout(ASK_LIMIT)
        try:
            for _ in range(3):
                began = time.monotonic()
                try:
                    sock.sendall(fx.config_request(app_of(ASKED_MIB), component_of(ASKED_MIB)))
                    got = read_answer(sock, buf)
                    took = time.monotonic() - began
                    times.append(took)
                    if got != value_bytes(ASKED_MIB):
                        problems.append("%d value bytes" % got)
                    elif took >= ANSWER_LIMIT:
                        problems.append("answered after %.1f s" % took)
                except (OSError, EOFError, fx.check_failed_t) as e:
                    problems.append("%s after %.1f s: %s" % (type(e).__name__, time.monotonic() - began, e))
                    sock.close()
                    sock = fx.dial(inst.agent_address(), ASK_LIMIT)
                    sock.settimeout(ASK_LIMIT)
        finally:
            sock.close()
        figures.append("%s: %s s (the hostile answers begun: %s of %d); resident KiB %d, peak %d" %
                       ((name, ", ".join("%.2f" % t for t in times), line[1], ATTACK_CONNECTIONS) +
                        agent.resident_kib()))
        results.append((name + ", answered whole within %.0f s three times" % ANSWER_LIMIT,
                        "; ".join(problems) or None))
    except fx.check_failed_t as e:
        results.append((name, str(e)))
    finally:
        if hostile is not None:
            hostile.stdin.close()
            try:
                hostile.wait(30)
            except subprocess.TimeoutExpired:
                hostile.kill()
                hostile.wait()
            hostile.stdout.close()
        status = agent.stop()
    results.append(("%d MiB beside the hostile clients: SIGTERM ends it with status 0" % budget,
                     None if status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-2000:])))


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        inst.install()
        results, figures = [], []
        began = time.monotonic()
        for budget, row in BUDGETS:
            budget_rows(inst, budget, row, results, figures)
        for budget in ATTACK_BUDGETS:
            attack_row(inst, budget, results, figures)
        figures.append("all rows in %.0f s" % (time.monotonic() - began))
        return fx.report_results(results, figures, inst)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] in ("--asker", "--hostile"):
        role_plan = json.loads(sys.argv[2])
        sys.exit(asker_main(role_plan) if sys.argv[1] == "--asker" else hostile_main(role_plan))
    sys.exit(main())
