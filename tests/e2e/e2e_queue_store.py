#!/usr/bin/env python3
"""A report is answered "taken" only once it reached the cache.

A KS-mode agent (uid 65534) against the KS server double (steered, EXPIRATION
0 after every login), which holds its VIRUS answers, so every report stays
queued. A root component files VirstatEx requests of 5 infections with a
4 KiB extra each while the cache cannot take them:

  full      the cache folder is a 1 MiB tmpfs (mounted after the first
            login): the requests after the disk filled up are refused;
  unusable  the folder is made read-only (0500), then writable again, then
            renamed away: the requests while it is read-only or away are
            refused, the ones between are taken.

Then the agent is killed with SIGKILL, the cache is made whole (the tmpfs
larger, the folder back), the agent started again and the double accepts everything; the
component sends the refused requests again, which are taken now. Every
report of a request answered "taken" must arrive, and the log must tell the
failed stores in a few lines, not one per request.

Stop-in-fault rows, one after another on one installation: 24 components
begin a run each (their BEGINs are accepted), the cache then fails and the
components end, so their ENDs are kept unstored in memory (each END is
filed before the CEND the double records); the agent is stopped with
SIGTERM during the fault:

  lock 1 s / 3 s   another process holds the cache's lock file, released
                   1 s or 3 s after it was taken (and only once the stop's
                   write has begun).

The agent is started again with the cache whole: every END kept meanwhile
must arrive exactly once, and the stop must not have logged any as lost.
"""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

WITHIN = 90
PER_REQUEST = 5
EXTRA = "x" * 4096
FAILED = "[Msg queue] Failed to store"
# The failed stores of a row are told once per burst.
MOST_FAILED_LINES = 4


def request(row, index):
    names = ["/srv/store/%s/r%03d-%d" % (row, index, i) for i in range(PER_REQUEST)]
    return names, [(n, 2, EXTRA, "EICAR-Test-File", 1, 0) for n in names]


class component_t:
    """A root component on one connection; keeps what it was told."""

    def __init__(self, inst, row):
        self.inst, self.row = inst, row
        self.taken, self.refused = [], []
        self.conn = None
        self.next = 0

    def connect(self):
        self.conn = fx.ipc_connection_t(self.inst.agent_address(), WITHIN)
        self.conn.send(fx.iam_request(12, "store", user="root"))
        kind, result = self.conn.read_int32s(2)
        fx.check(kind == fx.RESPONSE and result == fx.RESULT_OK, "IAm answered %d/%d" % (kind, result))

    def file(self, index):
        names, records = request(self.row, index)
        result = self.conn.virstat_ex(records)
        (self.taken if result == fx.RESULT_OK else self.refused).append(index)
        return result == fx.RESULT_OK

    def file_new(self, count):
        """count new requests; whether each was taken."""
        got = []
        for _ in range(count):
            got.append(self.file(self.next))
            self.next += 1
        return got

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def run_row(row, prepare, fault, heal, cleanup):
    """prepare(cache_dir) readies the folder before the agent starts again;
    fault(cache_dir, component) files reports while the cache fails;
    heal(cache_dir) makes the cache whole again after the kill; cleanup
    (on every way out, the agent ended) leaves the folder as it was."""
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    with fx.installation_t(build) as inst:
        inst.install()
        with kill9.kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(kill9.kill9_conf(inst, ks))
            ks.step(do="expiration", value="0")
            with fx.agent_t(inst, ready_within=WITHIN):
                fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(cache_dir, "expiration")), WITHIN, 0.05),
                         "no expiry stored after the login")
            ks.step(do="hold", word="VIRUS")
            agent = None
            comp = component_t(inst, row)
            try:
                prepare(cache_dir)
                log_from = len(inst.log_text())
                agent = kill9.kill9_agent_t(inst).start()
                comp.connect()
                phases = fault(cache_dir, comp)
                comp.close()
                failed_lines = inst.log_text()[log_from:].count(FAILED)
                agent.kill()
                heal(cache_dir)

                agent = kill9.kill9_agent_t(inst).start()
                ks.step(do="release")
                comp.connect()
                refused = list(comp.refused)
                taken_before = len(comp.taken)
                again = [comp.file(i) for i in refused]
                fx.check(all(again), "%s: refused again after the restart: %d of %d" % (
                    row, again.count(False), len(again)))
                wanted = {n for i in comp.taken for n in request(row, i)[0]}

                def delivered():
                    return wanted <= {r["params"][7] for r in ks.viruses() if len(r["params"]) > 7}
                arrived = fx.wait_until(delivered, WITHIN, 0.1)
                got = {r["params"][7] for r in ks.viruses() if len(r["params"]) > 7}
                lost = sorted(wanted - got)
                fx.say("%s: %d requests taken, %d refused and sent again; %d reports lost; %d \"%s\" lines" % (
                    row, taken_before, len(refused), len(lost), failed_lines, FAILED))
                fx.check(arrived and not lost, "%s: %d reports answered taken were lost, e.g. %s" % (
                    row, len(lost), lost[:5]))
                fx.check(taken_before and refused, "%s: %d requests taken, %d refused" % (
                    row, taken_before, len(refused)))
                for what, taken in phases:
                    fx.check(not any(taken), "%s: %d of %d requests taken %s" % (
                        row, taken.count(True), len(taken), what))
                fx.check(1 <= failed_lines <= MOST_FAILED_LINES, "%s: %d \"%s\" lines" % (row, failed_lines, FAILED))
                comp.close()
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            finally:
                comp.close()
                if agent is not None:
                    agent.kill()
                cleanup(cache_dir)


def mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path.rstrip("/") for line in f)


def test_full_cache():
    """The cache on a 1 MiB tmpfs: filing stops being taken once it is
    full; after the kill the tmpfs is made larger."""

    def prepare(cache_dir):
        # The folder's entries are carried over onto the tmpfs.
        keep = os.path.join(os.path.dirname(cache_dir.rstrip("/")), "cache-before-tmpfs")
        shutil.copytree(cache_dir, keep, symlinks=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700,uid=%d,gid=%d" % (fx.NOBODY, fx.NOBODY),
                        "vexil-queue-store", cache_dir], check=True)
        subprocess.run(["cp", "-a", keep + "/.", cache_dir], check=True)
        subprocess.run(["chown", "-R", "%d:%d" % (fx.NOBODY, fx.NOBODY), cache_dir], check=True)
        os.chmod(cache_dir, 0o700)
        shutil.rmtree(keep)

    def fault(cache_dir, comp):
        comp.file_new(150)
        return []

    def heal(cache_dir):
        if mounted(cache_dir):
            subprocess.run(["mount", "-o", "remount,size=64m", cache_dir], check=True)

    def cleanup(cache_dir):
        if mounted(cache_dir):
            subprocess.run(["umount", cache_dir], check=True)

    run_row("full", prepare, fault, heal, cleanup)


def test_unusable_cache():
    """The folder read-only, then writable again, then renamed away (the
    kill comes while it is away). The first store of a started agent writes
    its queue whole, which a read-only folder refuses."""

    def fault(cache_dir, comp):
        path = cache_dir.rstrip("/")
        os.chmod(path, 0o500)
        try:
            read_only = comp.file_new(20)
        finally:
            os.chmod(path, 0o700)
        # Taken again once a store succeeds (the first after a pause).
        fx.check(fx.wait_until(lambda: comp.file_new(1)[0], WITHIN, 0.2), "nothing taken after the folder came back")
        fx.check(all(comp.file_new(5)), "refused after the folder came back")
        # Away, and killed while it is (heal brings it back).
        os.rename(path, path + ".away")
        away = comp.file_new(20)
        return [("while the folder was read-only", read_only), ("while the folder was away", away)]

    def heal(cache_dir):
        path = cache_dir.rstrip("/")
        if os.path.exists(path + ".away") and not os.path.exists(path):
            os.rename(path + ".away", path)
        if os.path.exists(path):
            os.chmod(path, 0o700)

    run_row("unusable", lambda cache_dir: None, fault, heal, heal)


COMPONENTS = 24
STOP_LIMIT = 30
LOST = re.compile(r"\[Msg queue\] The message queues could not be stored at stop \(.*\): (\d+) END and (\d+) "
                  r"JOBEXECUTED reports kept unstored are lost")
STOPPING = "[Agent] Stopping subsystem: Message queue"
STORE = re.compile(r"\[Cache\] Store \".*-queue\"")


class lock_fault_t:
    """Another process holds the cache's lock file."""

    def __init__(self, seconds):
        self.name, self.seconds, self.fd = "lock %d s" % seconds, seconds, None

    def prepare(self, cache_dir):
        pass

    def place(self, cache_dir):
        path = os.path.join(cache_dir, "lock")
        self.fd = fx.open_lock_as_agent(path)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def lift(self, cache_dir):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def cleanup(self, cache_dir):
        self.lift(cache_dir)


def ends_of(ks):
    """The runs each END the double got names, with their counts."""
    got = {}
    for r in ks.records():
        if r.get("word") == "END" and len(r.get("params", [])) > 1:
            got[r["params"][1]] = got.get(r["params"][1], 0) + 1
    return got


def words_of(ks, word):
    return [r for r in ks.records() if r.get("word") == word]


def stop_in_fault_row(inst, ks, cache_dir, fault):
    """One row; returns its figure line."""
    agent = None
    conns = []
    try:
        fault.prepare(cache_dir)
        begins_before = len(words_of(ks, "BEGIN"))
        cends_before = len(words_of(ks, "CEND"))
        ends_before = ends_of(ks)
        agent = kill9.kill9_agent_t(inst).start()
        for i in range(COMPONENTS):
            c = fx.ipc_connection_t(inst.agent_address(), WITHIN)
            conns.append(c)
            c.send(fx.iam_request(12, "stop%02d" % i, user="root"))
            kind, result = c.read_int32s(2)
            fx.check(kind == fx.RESPONSE and result == fx.RESULT_OK, "%s: IAm answered %d/%d" % (
                fault.name, kind, result))
        fx.check(fx.wait_until(lambda: len(words_of(ks, "BEGIN")) - begins_before >= COMPONENTS, WITHIN, 0.05),
                 "%s: BEGINs not accepted" % fault.name)
        runs = {r["params"][1] for r in words_of(ks, "BEGIN")[begins_before:]}
        # The fault, then the runs end: each END is filed before its CEND.
        placed = time.monotonic()
        fault.place(cache_dir)
        for c in conns:
            c.close()
        conns = []
        fx.check(fx.wait_until(lambda: len(words_of(ks, "CEND")) - cends_before >= COMPONENTS, WITHIN, 0.02),
                 "%s: the components' ends were not filed" % fault.name)
        log_from = len(inst.log_text())
        agent.proc.send_signal(signal.SIGTERM)

        def stop_writes():
            text = inst.log_text()[log_from:]
            at = text.find(STOPPING)
            return at >= 0 and STORE.search(text, at) is not None
        fx.check(fx.wait_until(stop_writes, WITHIN, 0.01) or not agent.alive(),
                 "%s: the stop wrote nothing; log tail: %s" % (fault.name, inst.log_text()[-3000:]))
        time.sleep(max(0.0, placed + fault.seconds - time.monotonic()))
        fault.lift(cache_dir)
        status = agent.stop(timeout=STOP_LIMIT + WITHIN)
        stopped_in = time.monotonic() - placed
        fx.check(status == 0, "%s: exit status %s" % (fault.name, status))
        stop_log = inst.log_text()[log_from:]
        fault.lift(cache_dir)
        lost = [(int(m.group(1)), int(m.group(2))) for m in LOST.finditer(stop_log)]

        agent = kill9.kill9_agent_t(inst).start()
        lost_ends = lost[0][0] if lost else 0

        def arrived():
            got = ends_of(ks)
            return len([r for r in runs if got.get(r, 0) > ends_before.get(r, 0)]) >= COMPONENTS - lost_ends
        fx.wait_until(arrived, WITHIN, 0.1)
        # Anything that would come twice has come by now: the last END
        # arrived after every report before it was answered.
        got = ends_of(ks)
        once = [r for r in runs if got.get(r, 0) == 1]
        twice = [r for r in runs if got.get(r, 0) > 1]
        line = "%s: %d of %d ENDs arrived once, %d more than once; the stop ended %.1f s into the fault; " \
               "lost at stop: %s" % (fault.name, len(once), COMPONENTS, len(twice), stopped_in, lost)
        fx.say(line)
        fx.check(not twice, "%s: ENDs sent twice: %s" % (fault.name, twice[:5]))
        fx.check(len(once) == COMPONENTS and not lost, "%s: %d of %d ENDs arrived, lost logged %s" % (
            fault.name, len(once), COMPONENTS, lost))
        fx.check(agent.stop() == 0, "exit status %s" % agent.status)
        agent = None
        return line
    finally:
        for c in conns:
            c.close()
        if agent is not None:
            agent.kill()
        fault.cleanup(cache_dir)


def test_stop_in_fault():
    """END reports kept unstored while the cache fails, and the agent
    stopped during the fault."""
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    failed = []
    with fx.installation_t(build) as inst:
        inst.install()
        conf = fx.ks_conf
        with kill9.kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(conf(inst, ks.port, ks.key_file))
            ks.step(do="expiration", value="0")
            with fx.agent_t(inst, ready_within=WITHIN):
                fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(cache_dir, "expiration")), WITHIN, 0.05),
                         "no expiry stored after the login")
            for fault in (lock_fault_t(1), lock_fault_t(3)):
                try:
                    stop_in_fault_row(inst, ks, cache_dir, fault)
                except fx.check_failed_t as e:
                    fx.say("FAILED row %s" % e)
                    failed.append(str(e))
    fx.check(not failed, "%d rows failed: %s" % (len(failed), failed))


if __name__ == "__main__":
    fx.run_checks(test_full_cache, test_unusable_cache, test_stop_in_fault)
