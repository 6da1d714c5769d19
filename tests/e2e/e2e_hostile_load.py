#!/usr/bin/env python3
"""Hostile local clients keep at it against a standalone agent (2 workers,
15 s timeout, started with a descriptor limit of 512 soft and 1,024 hard,
which it raises to 1,024), each row for 20 s, while a component double asks
for the agent's status every 100 ms on a connection of its own each time:

  half units    64 connections that send half a request and stall
  trickle       64 connections that send a request a byte a second
  never read    16 connections that send requests and never read an answer
  idle          1,100 connections that send nothing, more than the agent
                may have descriptors for

Each connection the agent gives up is opened again at once (the idle ones
excepted). Per row: every status request of the component is answered,
none later than ANSWER_BOUND (far beyond what any load explains), the
agent's log grows by less than 1 MB, and after the row its descriptors and
resident size come back near where they were; with the descriptors
exhausted they were all in use.

The figures of every row are printed: answer delays (median, 99th
percentile, worst) and the agent's CPU share are figures of the machine the
row ran on, not outcomes, and are not checked.
"""
import os
import resource
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

ROW_SECONDS = 20
THREADS = 2
TIMEOUT = 15
NOFILE = (512, 1024)
# An answer later than this is a worker held, not a busy machine.
ANSWER_BOUND = TIMEOUT + 15
LOG_GROWTH_LIMIT = 1000 * 1000
# Enough answers to show the component was served all through the row.
MIN_ANSWERS = 3
# "Near the level before": a few descriptors of connections still closing,
# and what the sanitized allocator keeps of the row's traffic.
DESCRIPTOR_SLACK = 2
RESIDENT_SLACK_KIB = 16 * 1024


def hung_up(sock):
    p = select.poll()
    p.register(sock.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return bool(p.poll(0))


class hostile_t:
    """Connections kept open and fed from a thread until stopped; one the
    agent gives up is counted and, when `reopen`, opened again."""

    reopen = True
    period = 0.2

    def __init__(self, path, count):
        self.path = path
        self.count = count
        self.conns = []
        self.given_up = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def open_one(self):
        """A new connection begun, or None when the agent takes none (its
        backlog stays full for the connect's 30 s)."""
        try:
            return self.begin(fx.blocking_connect(self.path, 30.0))
        except OSError:
            self.refused += 1
            return None

    def start(self):
        self.refused = 0
        self.conns = []
        for _ in range(self.count):
            # Once the agent takes none, the rest would only wait as long.
            self.conns.append(self.open_one() if not self.refused else None)
        self.refused = self.count - sum(1 for c in self.conns if c is not None)
        self._thread.start()
        return self

    def begin(self, sock):
        return sock

    def feed(self, sock):
        pass

    def _run(self):
        while not self._stop.is_set():
            for i, sock in enumerate(self.conns):
                if sock is None:
                    continue
                if hung_up(sock):
                    self.given_up += 1
                    sock.close()
                    self.conns[i] = self.open_one() if self.reopen else None
                    continue
                try:
                    self.feed(sock)
                except OSError:
                    pass
            self._stop.wait(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join()
        for sock in self.conns:
            if sock is not None:
                sock.close()


class half_units_t(hostile_t):
    """Half an IAm: the id, the application and a name's length of 100
    with 10 of its bytes."""

    def begin(self, sock):
        sock.sendall(fx.int32(fx.IAM) + fx.int32(7) + fx.int32(100) + b"0123456789")
        return sock


class trickle_t(hostile_t):
    """A whole IAm, one byte a second."""

    period = 1.0

    def begin(self, sock):
        self.sent = getattr(self, "sent", {})
        self.sent[sock.fileno()] = 0
        return sock

    def feed(self, sock):
        request = fx.iam_request(name="trickle", cmdline="trickle --slowly")
        at = self.sent.get(sock.fileno(), 0)
        if at < len(request):
            sock.send(request[at:at + 1])
            self.sent[sock.fileno()] = at + 1


class never_read_t(hostile_t):
    """AgentStatus requests as long as the socket takes them; no answer is
    ever read."""

    def begin(self, sock):
        sock.setblocking(False)
        return sock

    def feed(self, sock):
        batch = fx.int32(fx.AGENT_STATUS) * 256
        try:
            while sock.send(batch, socket.MSG_DONTWAIT) == len(batch):
                pass
        except BlockingIOError:
            pass


class idle_t(hostile_t):
    """Connections that never send a byte."""

    reopen = False


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def main():
    build = fx.build_t.load()
    # The idle row holds more connections than the usual limit allows.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        fx.skip("this process may open only %d descriptors" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with fx.installation_t(build) as inst:
        return run(inst)


def run(inst):
    inst.install()
    conf = fx.standalone_conf(inst, threads=THREADS, timeout=TIMEOUT)
    conf["Logging"]["IPCLevel"] = "alert"  # the default
    inst.write_agent_conf(conf)
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"), nofile=NOFILE)
    agent.start()
    path = inst.agent_address()
    results = []
    figures = []
    rows = [("half units", lambda: half_units_t(path, 64), False),
            ("trickle", lambda: trickle_t(path, 64), False),
            ("never read", lambda: never_read_t(path, 16), False),
            ("idle", lambda: idle_t(path, 1100), True)]
    try:
        limit = agent.descriptor_limit()
        results.append(("the agent raised its descriptor limit to the hard one",
                        None if limit == (NOFILE[1], NOFILE[1]) else "limits %s" % (limit,)))
        poller = fx.status_poller_t(path, period=0.1, limit=TIMEOUT + 30).start()
        fx.check(fx.wait_until(lambda: len(poller.delays) >= 10, 30), "no status answers before the clients")
        for name, make, exhausts in rows:
            fds_before = agent.descriptors()
            rss_before = agent.resident_kib()[0]
            log_before = os.path.getsize(inst.log_file)
            answered, failed = len(poller.delays), len(poller.failures)
            cpu_before, began = agent.cpu_seconds(), time.monotonic()
            clients = make().start()
            fds_peak = rss_peak = 0
            while time.monotonic() - began < ROW_SECONDS:
                fds_peak = max(fds_peak, agent.descriptors())
                rss_peak = max(rss_peak, agent.resident_kib()[0])
                time.sleep(0.5)
            cpu = (agent.cpu_seconds() - cpu_before) / (time.monotonic() - began)
            delays = poller.delays[answered:]
            failures = poller.failures[failed:]
            clients.stop()
            fx.wait_until(lambda: agent.descriptors() <= fds_before + DESCRIPTOR_SLACK, TIMEOUT + 10)
            fds_after = agent.descriptors()
            rss_after = agent.resident_kib()[0]
            log_growth = os.path.getsize(inst.log_file) - log_before
            figures.append("%s: %d answers, p50 %.3f s, p99 %.3f s, worst %.3f s, %d failed; agent CPU %.1f%% "
                           "of a core; log +%d bytes; given up %d, not taken %d; descriptors %d, peak %d, after %d; "
                           "resident KiB %d, peak %d, after %d" %
                           (name, len(delays), percentile(delays, 0.5), percentile(delays, 0.99),
                            max(delays) if delays else 0.0, len(failures), 100 * cpu, log_growth, clients.given_up,
                            clients.refused, fds_before, fds_peak, fds_after, rss_before, rss_peak, rss_after))
            problems = []
            if delays and max(delays) >= ANSWER_BOUND:
                problems.append("an answer took %.3f s" % max(delays))
            if failures:
                problems.append("%d failed: %s" % (len(failures), "; ".join(failures[:3])))
            if len(delays) < MIN_ANSWERS:
                problems.append("only %d answers" % len(delays))
            if log_growth >= LOG_GROWTH_LIMIT:
                problems.append("log +%d bytes" % log_growth)
            if fds_after > fds_before + DESCRIPTOR_SLACK:
                problems.append("descriptors %d -> %d" % (fds_before, fds_after))
            if rss_after > rss_before + RESIDENT_SLACK_KIB:
                problems.append("resident KiB %d -> %d" % (rss_before, rss_after))
            if exhausts:
                if fds_peak < NOFILE[1] - 100:
                    problems.append("descriptors not exhausted (peak %d)" % fds_peak)
            if clients.refused:
                problems.append("%d connections not taken" % clients.refused)
            if not agent.alive():
                problems.append("the agent ended")
            results.append(("row " + name, "; ".join(problems) or None))
            if not agent.alive():
                break
        poller.stop()
    finally:
        status = agent.stop()
    results.append(("SIGTERM ends the agent with status 0",
                    None if status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    return fx.report_results(results, figures, inst)


if __name__ == "__main__":
    sys.exit(main())
