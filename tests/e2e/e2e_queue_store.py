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
"""
import os
import shutil
import subprocess
import sys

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


if __name__ == "__main__":
    fx.run_checks(test_full_cache, test_unusable_cache)
