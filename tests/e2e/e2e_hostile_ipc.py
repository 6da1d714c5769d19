#!/usr/bin/env python3
"""Hostile local clients against a standalone agent run as uid 65534.

While each client below does its worst on the agent's local socket, a
component double asks for the agent's status every 100 ms. Every one of those
requests must be answered, none later than ANSWER_BOUND (a few times the IPC
execute timeout, "Server/Timeout": far beyond what a busy machine explains);
the agent must stay up, its descriptors must come back to what they were
before the clients, its peak resident size may grow by less than 64 MiB
(taken with the sanitizer's quarantine off), and it must stop cleanly.

A last row is no attack: one-shot clients of uid 65533 (as nc -N, socat
and many scripts are) each send a whole request, shut their sending side and
then read; 5 rounds of an AgentStatus, two Configs and two ~1 MiB Configs,
every one of them answered whole.

The figures (worst answer delay, resident sizes, descriptors) are printed.
"""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import fair_ipc_rows as rows  # noqa: E402

# The account of the one-shot clients, and their rounds.
ONE_SHOT_UID = 65533
ONE_SHOT_ROUNDS = 5

THREADS = 2
TIMEOUT = 5  # seconds: the agent's IPC execute timeout in this test
# The agent ends a connection it gave up on within its timeout; the margin
# covers a sanitized build on a loaded machine.
CLOSE_WITHIN = TIMEOUT + 10
RESIDENT_GROWTH_LIMIT_KIB = 64 * 1024
# A status answer later than this is a worker held past its timeout, not a
# busy machine.
ANSWER_BOUND = TIMEOUT + 15


def expect_closed(conn, what):
    began = time.monotonic()
    fx.check(conn.closed_by_peer(CLOSE_WITHIN), "%s: the agent kept the connection" % what)
    conn.close()
    return time.monotonic() - began


def send_tolerating_close(conn, data):
    """Sends what the agent takes; it may end the connection midway."""
    try:
        conn.send(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


class hostile_clients_t:
    def __init__(self, path):
        self.path = path
        self.notes = []

    def connect(self, timeout=30.0):
        return fx.ipc_connection_t(self.path, timeout)

    def random_bytes(self):
        rng = fx.seeded_random(36)
        for size in [1, 3, 4, 5, 7, 64, 4096, 65536] + [rng.randint(1, 65536) for _ in range(12)]:
            c = self.connect()
            send_tolerating_close(c, rng.randbytes(size))
            expect_closed(c, "%d random bytes" % size)

    def unit_announcing_ffffffff(self):
        cases = {
            "text length": fx.int32(fx.IAM) + fx.int32(12) + fx.int32(0xFFFFFFFF),
            "record count": fx.int32(fx.VIRSTAT_EX) + fx.int32(0xFFFFFFFF),
            "record text length": fx.int32(fx.VIRSTAT_EX) + fx.int32(1) + fx.int32(0xFFFFFFFF) + b"x" * 16,
            "request id": fx.int32(0xFFFFFFFF) + b"x" * 16,
        }
        for name, data in cases.items():
            c = self.connect()
            send_tolerating_close(c, data)
            expect_closed(c, "0xFFFFFFFF as the " + name)

    def announced_60_mib_then_silence(self):
        c = self.connect()
        c.send(fx.int32(fx.IAM) + fx.int32(12) + fx.int32(60 * 1024 * 1024) + b"0123456789")
        took = expect_closed(c, "60 MiB announced, 10 bytes sent")
        self.notes.append("60 MiB announced: closed after %.1f s" % took)

    def silent_connections(self):
        # One more than the agent has workers, held past its timeout.
        held = [self.connect() for _ in range(THREADS + 1)]
        closed = 0
        deadline = time.monotonic() + TIMEOUT + 2
        for c in held:
            if c.closed_by_peer(max(0.0, deadline - time.monotonic())):
                closed += 1
        for c in held:
            c.close()
        self.notes.append("%d silent connections: %d closed by the agent within %d s" %
                          (len(held), closed, TIMEOUT + 2))

    def connect_close_cycles(self):
        refused = 0
        for _ in range(5000):
            try:
                fx.blocking_connect(self.path, 30.0).close()
            except OSError:
                refused += 1
        fx.check(refused == 0, "%d of 5000 connections refused" % refused)

    def never_reads(self):
        # Requests until the agent stops taking them (its answers fill both
        # socket buffers), then silence without reading a byte.
        c = self.connect(timeout=2.0)
        batch = fx.int32(fx.AGENT_STATUS) * 1024
        sent = 0
        try:
            while sent < 200:
                c.send(batch)
                sent += 1
        except socket.timeout:
            pass
        except (BrokenPipeError, ConnectionResetError):
            pass
        began = time.monotonic()
        hung_up = c.hung_up(CLOSE_WITHIN + TIMEOUT)
        c.close()
        fx.check(hung_up, "a client that never reads: the agent kept the connection")
        self.notes.append("never-reading client: %d KiB of requests sent, closed after %.1f s" %
                          (sent * 4, time.monotonic() - began))

    def one_shot_clients(self):
        seen = as_user(ONE_SHOT_UID, lambda: one_shot_requests(self.path))
        fx.check(seen is not None, "the one-shot clients did not report")
        counts = seen["counts"]
        self.notes.append("one-shot clients: " + ", ".join("%s answered %d of %d" % (name, c[0], c[1])
                                                           for name, c in sorted(counts.items())))
        fx.check(all(c[0] == c[1] for c in counts.values()),
                 "one-shot clients not answered: %s" % "; ".join(seen["failures"]))

    def virstat_ex_100000(self):
        records = [("/home/user/mail/%06d.eml" % i, 1, "", "EICAR-Test-File", 1, 0) for i in range(100000)]
        c = self.connect(timeout=120.0)
        try:
            answer = c.virstat_ex(records)
            self.notes.append("100,000 VirstatEx records: answered %d" % answer)
        except (EOFError, BrokenPipeError, ConnectionResetError) as e:
            self.notes.append("100,000 VirstatEx records: connection ended (%s)" % e)
        finally:
            c.close()


def as_user(uid, fn):
    """What fn returns (a JSON value), run in a child process of that uid."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.write(w, json.dumps(fn()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        out = f.read()
    os.waitpid(pid, 0)
    return json.loads(out) if out else None


def one_shot_requests(path):
    """Rounds of one-shot clients, each request on a connection whose
    sending side is shut once it is sent: {request: [answered, asked]},
    with the first failures."""
    counts = {}
    failures = []
    for _ in range(ONE_SHOT_ROUNDS):
        for name, times in (("AgentStatus", 1), ("Config", 2), ("1 MiB Config", 2)):
            make, read = rows.REQUESTS[name]
            for _ in range(times):
                got = counts.setdefault(name, [0, 0])
                got[1] += 1
                s = fx.blocking_connect(path, 30.0)
                try:
                    s.settimeout(60.0)
                    s.sendall(make())
                    s.shutdown(socket.SHUT_WR)
                    read(s)
                    got[0] += 1
                except Exception as e:
                    failures.append("%s: %s: %s" % (name, type(e).__name__, e))
                finally:
                    s.close()
    return {"counts": counts, "failures": failures[:3]}


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        return run(build, inst)


def run(build, inst):
    inst.install()
    rows.install_configs(inst)
    inst.write_agent_conf(fx.standalone_conf(inst, threads=THREADS, timeout=TIMEOUT))
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"))
    agent.start()
    path = inst.agent_address()
    results = []
    try:
        c = fx.ipc_connection_t(path)
        fx.check(c.agent_status()[0] == fx.RESULT_OK, "the agent's status before the clients")
        c.close()
        poller = fx.status_poller_t(path, period=0.1, limit=TIMEOUT + 30).start()
        fx.check(fx.wait_until(lambda: len(poller.delays) >= 10, 30), "no status answers before the clients")
        fds_before = agent.descriptors()
        rss_before, peak_before = agent.resident_kib()

        clients = hostile_clients_t(path)
        for client in (clients.random_bytes, clients.unit_announcing_ffffffff, clients.announced_60_mib_then_silence,
                       clients.silent_connections, clients.connect_close_cycles, clients.never_reads,
                       clients.virstat_ex_100000, clients.one_shot_clients):
            began = time.monotonic()
            try:
                client()
                fx.check(agent.alive(), "the agent ended")
                results.append((client.__name__, None, time.monotonic() - began))
            except Exception as e:
                results.append((client.__name__, "%s: %s" % (type(e).__name__, e), time.monotonic() - began))
            if not agent.alive():
                break

        # A component speaking through the IPC library is served as before.
        status, out = inst.run_component("iam=12", "status")
        results.append(("a library component is served afterwards",
                        None if status == 0 and "status: result 1" in out else "status %d: %s" % (status, out), 0.0))
        # The status answers still come once the clients are gone.
        answered = len(poller.delays)
        fx.wait_until(lambda: len(poller.delays) >= answered + 5, 30)
        poller.stop()
        alive = agent.alive()
        fds_after = fds_before
        if alive:
            fx.wait_until(lambda: agent.descriptors() <= fds_before, CLOSE_WITHIN)
            fds_after = agent.descriptors()
            rss_after, peak_after = agent.resident_kib()
    finally:
        status = agent.stop()

    for name, error, took in results:
        fx.say("%s %s (%.1f s)%s" % ("ok" if error is None else "FAILED", name, took,
                                     "" if error is None else ": " + error))
    for note in clients.notes:
        fx.say("note: " + note)
    finals = [("agent stays up", alive, "")]
    if alive:
        growth = peak_after - rss_before
        fx.say("figures: worst status delay %.3f s over %d answers; resident KiB before %d, peak %d, after %d "
               "(peak growth %d KiB); descriptors before %d, after %d" %
               (poller.worst(), len(poller.delays), rss_before, peak_after, rss_after, growth, fds_before,
                fds_after))
        finals += [
            ("every status answered within %d s" % ANSWER_BOUND, not poller.failures and poller.worst() < ANSWER_BOUND,
             "; ".join(poller.failures[:5]) or "worst %.3f s" % poller.worst()),
            ("descriptors back to the baseline", fds_after <= fds_before, "%d -> %d" % (fds_before, fds_after)),
            ("peak resident size grows by less than 64 MiB", growth < RESIDENT_GROWTH_LIMIT_KIB,
             "%d KiB" % growth),
        ]
    finals.append(("SIGTERM ends the agent with status 0", status == 0,
                   "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    finals.append(("no pid file left", not os.path.exists(build.path("PID_FILE")), ""))
    for name, ok, detail in finals:
        fx.say("%s %s%s" % ("ok" if ok else "FAILED", name, "" if ok or not detail else ": " + detail))
    passed = sum(1 for r in results if r[1] is None) + sum(1 for f in finals if f[1])
    failed = sum(1 for r in results if r[1] is not None) + sum(1 for f in finals if not f[1])
    fx.say("%d passed, %d failed" % (passed, failed))
    if failed:
        fx.say("agent log tail:\n" + inst.log_text()[-4000:])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
