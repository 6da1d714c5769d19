#!/usr/bin/env python3
"""The local IPC server shares its memory and descriptors fairly: hostile
clients run as uid 65534 against a standalone agent (2 workers, execute
timeout 5 s, started with 1,024 descriptors), one agent per row, while a
well-behaved component (root) does IAm + AgentStatus + a small Config every
100 ms, each cycle on a new connection, and once a second a 1 MiB IAm and a
Config with a ~1 MiB answer:

  announce 60 MiB   100 clients announcing a 60 MiB value and stalling
  one byte local    1,100 clients sending one byte of a unit and stalling,
                    on the local socket
  one byte tcp      the same over loopback TCP (the component too)
  slow readers      300 clients reading a ~1 MiB answer a byte a second
  never read        100 clients that never read a ~8 MiB answer

Every client the agent closes is opened again at once (the last row's
excepted). In every row: small requests p99 < 1 s and none failed; the
1 MiB ones p99 < 3 s and none failed; the agent's resident size grows by
less than its memory bound + 64 MiB (over what it holds before the row:
the configurations of ~1 and ~8 MiB among it); its CPU (the median of its per-second figures,
bursts aside) under 10 % of a core; its log under 1 MB a minute; and once
the clients are gone, its descriptors and resident size back near where
they were. The figures of every row are printed.

Run as a hostile process: e2e_fair_ipc.py --hostile KIND ADDRESS COUNT
(until its standard input closes; prints what it saw).
"""
import os
import resource
import select
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

THREADS = 2
TIMEOUT = 5
NOFILE = (1024, 1024)
MEMORY = 256 << 20  # Server/MaxRequestMemory's default
ATTACK_SECONDS = 10
SMALL_P99 = 1.0
LARGE_P99 = 3.0
CPU_LIMIT = 0.10
LOG_PER_MINUTE = 1000 * 1000
DESCRIPTOR_SLACK = 4
RESIDENT_SLACK_KIB = 16 * 1024
CONFIG = 0x2003
CONFIG_STORE = 0x200E
BIG_APP, HUGE_APP = 20, 21
MIB = 1 << 20


def config_request(app, component):
    return fx.int32(CONFIG) + fx.int32(1) + fx.int32(app) + fx.text(component) + fx.int32(0)


def dial(address, timeout=30.0):
    if address.startswith("tcp:"):
        s = socket.create_connection(("127.0.0.1", int(address[4:])), timeout)
        s.settimeout(None)
        return s
    return fx.blocking_connect(address, timeout)


# ------------------------------------------------------------ hostile side

def hostile_begin(kind, sock):
    if kind == "announce60":
        # A ConfigStore whose one value announces 60 MiB: 10 bytes of it.
        sock.sendall(fx.int32(CONFIG_STORE) + fx.int32(12) + fx.text("filter") + fx.int32(0) + fx.int32(1) +
                     fx.text("Value") + fx.int32(60 * MIB) + b"0123456789")
    elif kind == "byte":
        sock.sendall(b"\x20")
    elif kind == "slowread":
        sock.sendall(config_request(BIG_APP, "big"))
    elif kind == "neverread":
        sock.sendall(config_request(HUGE_APP, "huge"))


def hostile_main(kind, address, count):
    """Holds `count` connections of `kind`; one the agent closes is opened
    again (not for neverread). Ends when standard input closes."""
    reopen = kind != "neverread"
    conns = {}
    opened = closed = failed = 0
    poll = select.poll()

    def open_one():
        nonlocal opened, failed
        try:
            s = dial(address)
            hostile_begin(kind, s)
        except OSError:
            failed += 1
            return
        opened += 1
        conns[s.fileno()] = s
        poll.register(s.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)

    for _ in range(count):
        open_one()
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    stdin = sys.stdin.fileno()
    poll.register(stdin, select.POLLIN | select.POLLHUP)
    next_read = time.monotonic() + 1.0
    while True:
        wait = max(0.0, next_read - time.monotonic()) if kind == "slowread" else 1.0
        events = poll.poll(int(wait * 1000) + 1)
        gone = []
        for fd, _ in events:
            if fd == stdin:
                for s in conns.values():
                    s.close()
                sys.stdout.write("opened %d closed %d failed %d\n" % (opened, closed, failed))
                return 0
            gone.append(fd)
        for fd in gone:
            s = conns.pop(fd, None)
            if s is None:
                continue
            poll.unregister(fd)
            s.close()
            closed += 1
            if reopen:
                open_one()
        if kind == "slowread" and time.monotonic() >= next_read:
            next_read += 1.0
            for s in list(conns.values()):
                try:
                    s.recv(1, socket.MSG_DONTWAIT)
                except OSError:
                    pass


class hostile_t:
    """A hostile process as uid 65534."""

    def __init__(self, kind, address, count):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-B", os.path.abspath(__file__), "--hostile", kind, address,
                                      str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     user=fx.NOBODY, group=fx.NOBODY, extra_groups=[], cwd="/")
        self.summary = ""

    def ready(self):
        return self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.stdin.close()
        self.summary = self.proc.stdout.read().strip()
        self.proc.wait()


# ---------------------------------------------------------- component side

class component_t:
    """The well-behaved component (root): a small cycle every 100 ms and a
    large one every second, each on a new connection; keeps the delay of
    every request and every failure."""

    def __init__(self, address):
        self.address = address
        self.small, self.large = [], []
        self.small_failures, self.large_failures = [], []
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(0.1, self._small_cycle), daemon=True),
                         threading.Thread(target=self._run, args=(1.0, self._large_cycle), daemon=True)]

    def _request(self, sock, data, read_answer, delays, failures, what):
        began = time.monotonic()
        try:
            sock.sendall(data)
            read_answer(sock)
            delays.append(time.monotonic() - began)
            return True
        except Exception as e:
            failures.append("%s: %s after %.2f s: %s" % (what, type(e).__name__, time.monotonic() - began, e))
            return False

    def _small_cycle(self):
        began = time.monotonic()
        try:
            sock = dial(self.address, 30.0)
        except OSError as e:
            self.small_failures.append("connect: %s after %.2f s" % (e, time.monotonic() - began))
            return
        sock.settimeout(30.0)
        try:
            # The connect counts in the first request's delay.
            t0 = time.monotonic()
            ok = self._request(sock, fx.iam_request(name="fair", user="root", cmdline="fair --small"), read_result,
                               self.small, self.small_failures, "IAm")
            if ok:
                self.small[-1] += t0 - began
            ok = ok and self._request(sock, fx.int32(fx.AGENT_STATUS), read_status, self.small,
                                      self.small_failures, "AgentStatus")
            ok and self._request(sock, config_request(12, "filter"), read_config, self.small, self.small_failures,
                                 "Config")
        finally:
            sock.close()

    def _large_cycle(self):
        began = time.monotonic()
        try:
            sock = dial(self.address, 30.0)
        except OSError as e:
            self.large_failures.append("connect: %s after %.2f s" % (e, time.monotonic() - began))
            return
        sock.settimeout(30.0)
        try:
            t0 = time.monotonic()
            ok = self._request(sock, fx.iam_request(name="fair", user="root", cmdline="x" * MIB), read_result, self.large,
                               self.large_failures, "1 MiB IAm")
            if ok:
                self.large[-1] += t0 - began
            ok and self._request(sock, config_request(BIG_APP, "big"), read_config, self.large,
                                 self.large_failures, "1 MiB Config")
        finally:
            sock.close()

    def _run(self, period, cycle):
        next_at = time.monotonic()
        while not self._stop.is_set():
            cycle()
            next_at += period
            self._stop.wait(max(0.0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - period)

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()

    def mark(self):
        return (len(self.small), len(self.small_failures), len(self.large), len(self.large_failures))


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise EOFError("the agent closed the connection")
        data += chunk
    return bytes(data)


def read_result(sock):
    kind, result = struct.unpack(">II", read_exact(sock, 8))
    if kind != fx.RESPONSE or result != fx.RESULT_OK:
        raise fx.check_failed_t("answer %d, result %d" % (kind, result))
    return result


def read_status(sock):
    kind, result, _, _ = struct.unpack(">IIII", read_exact(sock, 16))
    if kind != fx.RESPONSE or result != fx.RESULT_OK:
        raise fx.check_failed_t("answer %d, result %d" % (kind, result))


def read_config(sock):
    read_result(sock)
    count = struct.unpack(">I", read_exact(sock, 4))[0]
    for _ in range(2 * count):
        read_exact(sock, struct.unpack(">I", read_exact(sock, 4))[0])


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


# ------------------------------------------------------------------ the rows

def install_configs(inst):
    """Applications whose components' configurations answer ~1 MiB and
    ~8 MiB."""
    conf_dir = os.path.dirname(inst.build.path("AGENT_CONF"))
    amc_dir = inst.build.path("METACONFIG_DIR")
    for app, name, size in ((BIG_APP, "big", MIB), (HUGE_APP, "huge", 8 * MIB)):
        conf = os.path.join(conf_dir, name + ".conf")
        fx._write(conf, "[Main]\nValue = %s\n" % ("v" * size))
        fx._write(os.path.join(amc_dir, "app%d.amc" % app),
                  "Application \"%s\" Id %d\n    ConfFile \"%s\"\n    Components\n        %s    Main\n"
                  "    EndComponents\nEndApplication\n" % (name, app, conf, name))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run_row(inst, name, kind, count, tcp):
    port = free_port()
    conf = fx.standalone_conf(inst, threads=THREADS, timeout=TIMEOUT)
    conf["Logging"]["IPCLevel"] = "error"
    conf["Server"]["Address"] = ["local:" + inst.agent_address(), "inet:%d@127.0.0.1" % port]
    inst.write_agent_conf(conf)
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"), nofile=NOFILE)
    address = "tcp:%d" % port if tcp else inst.agent_address()
    problems = []
    figure = ""
    try:
        agent.start()
        component = component_t(address).start()
        fx.check(fx.wait_until(lambda: len(component.large) >= 4, 30), "no large answers before the clients: %s" %
                 "; ".join((component.small_failures + component.large_failures)[:3]))
        fds_before = agent.descriptors()
        rss_before = agent.resident_kib()[0]
        log_before = os.path.getsize(inst.log_file)
        mark = component.mark()
        hostile = hostile_t(kind, address, count)
        opening = time.monotonic()
        fx.check(hostile.ready(), "the hostile clients did not start")
        began = time.monotonic()
        opening = began - opening
        cpu_samples, rss_peak, fds_peak = [], rss_before, fds_before
        cpu_last, at_last = agent.cpu_seconds(), time.monotonic()
        while time.monotonic() - began < ATTACK_SECONDS:
            time.sleep(1.0)
            cpu, at = agent.cpu_seconds(), time.monotonic()
            cpu_samples.append((cpu - cpu_last) / (at - at_last))
            cpu_last, at_last = cpu, at
            rss_peak = max(rss_peak, agent.resident_kib()[0])
            fds_peak = max(fds_peak, agent.descriptors())
        attack = time.monotonic() - began
        log_growth = os.path.getsize(inst.log_file) - log_before
        hostile.stop()
        small = component.small[mark[0]:]
        large = component.large[mark[2]:]
        small_failed = component.small_failures[mark[1]:]
        large_failed = component.large_failures[mark[3]:]
        fx.wait_until(lambda: agent.descriptors() <= fds_before + DESCRIPTOR_SLACK, TIMEOUT + 10)
        fx.wait_until(lambda: agent.resident_kib()[0] <= rss_before + RESIDENT_SLACK_KIB, 10)
        fds_after, rss_after = agent.descriptors(), agent.resident_kib()[0]
        component.stop()
        cpu_median = statistics.median(cpu_samples)
        per_minute = log_growth * 60 / attack
        figure = ("%s: clients opened in %.1f s; small %d, p50 %.3f s, p99 %.3f s, %d failed; 1 MiB %d, p50 %.3f s, p99 %.3f s, %d failed; "
                  "CPU median %.1f%%, mean %.1f%%, peak %.1f%% of a core; log %d bytes a minute; descriptors %d, "
                  "peak %d, after %d; resident KiB %d, peak %d, after %d; hostile: %s" %
                  (name, opening, len(small), percentile(small, 0.5), percentile(small, 0.99), len(small_failed), len(large),
                   percentile(large, 0.5), percentile(large, 0.99), len(large_failed), 100 * cpu_median,
                   100 * statistics.mean(cpu_samples), 100 * max(cpu_samples), per_minute, fds_before, fds_peak,
                   fds_after, rss_before, rss_peak, rss_after, hostile.summary))
        if percentile(small, 0.99) >= SMALL_P99:
            problems.append("small p99 %.3f s" % percentile(small, 0.99))
        if small_failed:
            problems.append("%d small failed: %s" % (len(small_failed), "; ".join(small_failed[:3])))
        if percentile(large, 0.99) >= LARGE_P99:
            problems.append("1 MiB p99 %.3f s" % percentile(large, 0.99))
        if large_failed:
            problems.append("%d 1 MiB failed: %s" % (len(large_failed), "; ".join(large_failed[:3])))
        if len(small) < ATTACK_SECONDS * 10 or len(large) < ATTACK_SECONDS // 2:
            problems.append("only %d small and %d 1 MiB answers" % (len(small), len(large)))
        if (rss_peak - rss_before) * 1024 >= MEMORY + 64 * MIB:
            problems.append("resident peak %d KiB, %d KiB before" % (rss_peak, rss_before))
        if cpu_median >= CPU_LIMIT:
            problems.append("CPU median %.1f%%" % (100 * cpu_median))
        if per_minute >= LOG_PER_MINUTE:
            problems.append("log %d bytes a minute" % per_minute)
        if fds_after > fds_before + DESCRIPTOR_SLACK:
            problems.append("descriptors %d -> %d" % (fds_before, fds_after))
        if rss_after > rss_before + RESIDENT_SLACK_KIB:
            problems.append("resident KiB %d -> %d" % (rss_before, rss_after))
        if not agent.alive():
            problems.append("the agent ended")
    except fx.check_failed_t as e:
        problems.append(str(e))
    finally:
        status = agent.stop()
    if status != 0:
        problems.append("exit status %s; stderr: %s" % (status, agent.stderr_text()[-2000:]))
    return figure, "; ".join(problems) or None


ROWS = [
    ("announce 60 MiB", "announce60", 100, False),
    ("one byte local", "byte", 1100, False),
    ("one byte tcp", "byte", 1100, True),
    ("slow readers", "slowread", 300, False),
    ("never read", "neverread", 100, False),
]


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--hostile":
        return hostile_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    build = fx.build_t.load()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2048:
        fx.skip("this process may open only %d descriptors" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    only = os.environ.get("VEXIL_FAIR_ROWS")
    with fx.installation_t(build) as inst:
        inst.install()
        install_configs(inst)
        results, figures = [], []
        for name, kind, count, tcp in ROWS:
            if only and kind not in only.split(","):
                continue
            figure, error = run_row(inst, name, kind, count, tcp)
            if figure:
                figures.append(figure)
            results.append(("row " + name, error))
        return fx.report_results(results, figures, inst)


if __name__ == "__main__":
    sys.exit(main())
