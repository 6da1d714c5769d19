#!/usr/bin/env python3
"""What the server hears of a run, and the stored queue cut from outside.

A KS-mode agent (uid 65534) against the KS server double (steered, EXPIRATION
0 after every login), two rows:

  refused   another process holds the cache's lock file, so every store
            fails: a component's IAm is refused and it says IAm again, a
            few times, until the lock is given back and one is taken; then
            it goes. The double accepts everything: every END it gets must
            follow a BEGIN of the same run (a refused IAm's run never
            began for the server).
  cut       the double holds its VIRUS answers; two components file
            infections while another process cuts the stat queue's entry to
            nothing in place (truncate) every 2-40 ms. The components then
            go, the entry is cut once more, a last component files one
            request, and the agent is killed with SIGKILL and started
            again. Every report whose VirstatEx was answered must arrive once
            the double accepts.

The seed of the cut row is printed; VEXIL_STORE_CUT_SEED replays it.
"""
import fcntl
import os
import random
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

WITHIN = 90
# IAms refused while the lock is held before it is given back.
REFUSALS = 3
FILERS = 2
# Requests filed while the entry is being cut, all filers together.
CUT_REQUESTS = 200
CUT_LOGGED = "was cut or lengthened from outside"


def uuid_of(record):
    p = record["params"]
    return p[1] if len(p) > 1 else None


def object_of(record):
    p = record["params"]
    return p[7] if len(p) > 7 else None


def identify(conn, name):
    """Says IAm; whether the agent took it."""
    conn.send(fx.iam_request(12, name, user="root"))
    kind, result = conn.read_int32s(2)
    fx.check(kind == fx.RESPONSE, "IAm answered with kind %d" % kind)
    return result == fx.RESULT_OK


class held_lock_t:
    """The cache's lock file held by this process, as another agent holds
    it: a file of the agent's account (it may have to create it), linked at
    the path while held."""

    def __init__(self, cache_dir):
        self.path = os.path.join(cache_dir, "lock")
        self.fd = None

    def __enter__(self):
        while True:
            fd = fx.open_lock_as_agent(self.path)
            fcntl.flock(fd, fcntl.LOCK_EX)
            # The agent removes the file as it gives its lock back: a lock on
            # a removed file holds nothing.
            try:
                if os.fstat(fd).st_ino == os.stat(self.path).st_ino:
                    self.fd = fd
                    return self
            except FileNotFoundError:
                pass
            os.close(fd)

    def __exit__(self, *exc):
        if self.fd is not None:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
            os.close(self.fd)
            self.fd = None
        return False


def started(inst, cache_dir):
    """The agent, once its first login stored what the double sent."""
    agent = kill9.kill9_agent_t(inst).start()
    fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(cache_dir, "expiration")), WITHIN, 0.05),
             "no expiry stored after the login")
    return agent


def test_refused_begin_has_no_end():
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    with fx.installation_t(build) as inst:
        inst.install()
        with kill9.kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(kill9.kill9_conf(inst, ks))
            ks.step(do="expiration", value="0")
            agent = started(inst, cache_dir)
            conn = None
            try:
                conn = fx.ipc_connection_t(inst.agent_address(), WITHIN)
                refused = 0
                with held_lock_t(cache_dir):
                    for _ in range(REFUSALS * 10):
                        if not identify(conn, "refused"):
                            refused += 1
                            if refused == REFUSALS:
                                break
                fx.check(refused == REFUSALS, "%d IAms refused while the lock was held" % refused)
                # Taken once a store works again (the first after a pause).
                fx.check(fx.wait_until(lambda: identify(conn, "refused"), WITHIN, 0.05),
                         "no IAm taken after the lock was given back")
                conn.close()
                conn = None

                def ended():
                    records = ks.records()
                    begun = {uuid_of(r) for r in records if r.get("word") == "BEGIN"}
                    return begun and begun <= {uuid_of(r) for r in records if r.get("word") == "END"}
                fx.check(fx.wait_until(ended, WITHIN, 0.1), "the taken run's END did not arrive")
                records = ks.records()
                begun = {uuid_of(r) for r in records if r.get("word") == "BEGIN"}
                ends = [uuid_of(r) for r in records if r.get("word") == "END"]
                orphans = [u for u in ends if u not in begun]
                fx.say("refused: %d IAms refused, %d BEGINs and %d ENDs arrived, %d ENDs without a BEGIN" % (
                    refused, len(begun), len(ends), len(orphans)))
                fx.check(not orphans, "%d ENDs of runs whose BEGIN never came: %s" % (len(orphans), orphans[:5]))
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            finally:
                if conn is not None:
                    conn.close()
                agent.kill()


class filers_t:
    """Components filing infections, each on a connection of its own, until
    CUT_REQUESTS requests were answered; they keep the objects answered as
    taken."""

    def __init__(self, path, rng):
        self.path = path
        self.lock = threading.Lock()
        self.acked = set()
        self.requests = 0
        self.next = 0
        self.failures = []
        self.rngs = [fx.seeded_random(rng.randrange(2 ** 31)) for _ in range(FILERS)]
        self.threads = [threading.Thread(target=self._run, args=(r,), daemon=True) for r in self.rngs]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def done(self):
        with self.lock:
            return self.requests >= CUT_REQUESTS or bool(self.failures)

    def join(self):
        for t in self.threads:
            t.join(WITHIN)
        fx.check(not any(t.is_alive() for t in self.threads), "filers still running")
        fx.check(not self.failures, "filers: %s" % self.failures)

    def _run(self, rng):
        conn = None
        try:
            conn = fx.ipc_connection_t(self.path, WITHIN)
            fx.check(identify(conn, "cut"), "IAm refused")
            while not self.done():
                with self.lock:
                    first = self.next
                    self.next += rng.randint(1, 5)
                    names = ["/srv/cut/f%06d" % i for i in range(first, self.next)]
                result = conn.virstat_ex([(n, 2, "cut", "EICAR-Test-File", 1, 0) for n in names])
                fx.check(result == fx.RESULT_OK, "VirstatEx answered %d" % result)
                with self.lock:
                    self.acked.update(names)
                    self.requests += 1
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            with self.lock:
                self.failures.append("%s: %s" % (type(e).__name__, e))
        finally:
            if conn is not None:
                conn.close()


def cut_to_nothing(path):
    try:
        os.truncate(path, 0)
        return True
    except FileNotFoundError:
        return False


def test_cut_entry_loses_nothing():
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    entry = os.path.join(cache_dir, "stat-queue")
    seed = int(os.environ.get("VEXIL_STORE_CUT_SEED") or random.SystemRandom().randrange(1, 2 ** 31))
    fx.say("cut: seed %d (VEXIL_STORE_CUT_SEED=%d replays it)" % (seed, seed))
    rng = fx.seeded_random(seed)
    with fx.installation_t(build) as inst:
        inst.install()
        with kill9.kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(kill9.kill9_conf(inst, ks))
            ks.step(do="expiration", value="0")
            ks.step(do="hold", word="VIRUS")
            agent = started(inst, cache_dir)
            conn = None
            try:
                log_from = len(inst.log_text())
                filers = filers_t(inst.agent_address(), rng).start()
                stop = threading.Event()
                cuts = 0
                while not filers.done():
                    if cut_to_nothing(entry):
                        cuts += 1
                    stop.wait(rng.uniform(0.002, 0.040))
                filers.join()
                # A last cut, and one request after it: its report is stored
                # with the queue, or its answer says it was not taken.
                fx.check(cut_to_nothing(entry), "no stat queue entry to cut")
                cuts += 1
                conn = fx.ipc_connection_t(inst.agent_address(), WITHIN)
                fx.check(identify(conn, "last"), "last IAm refused")
                last = "/srv/cut/last"
                if conn.virstat_ex([(last, 2, "cut", "EICAR-Test-File", 1, 0)]) == fx.RESULT_OK:
                    filers.acked.add(last)
                seen = inst.log_text()[log_from:].count(CUT_LOGGED)
                agent.kill()
                conn.close()
                conn = None

                agent = kill9.kill9_agent_t(inst).start()
                ks.step(do="release")
                acked = set(filers.acked)

                def delivered():
                    return acked <= {object_of(r) for r in ks.viruses()}
                arrived = fx.wait_until(delivered, WITHIN, 0.1)
                lost = sorted(acked - {object_of(r) for r in ks.viruses()})
                fx.say("cut: %d cuts, %d seen by the agent; %d reports answered as taken, %d lost" % (
                    cuts, seen, len(acked), len(lost)))
                fx.check(arrived and not lost, "%d reports answered as taken were lost (seed %d), e.g. %s" % (
                    len(lost), seed, lost[:5]))
                fx.check(last in acked, "the request after the last cut was not taken")
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            finally:
                if conn is not None:
                    conn.close()
                agent.kill()


if __name__ == "__main__":
    fx.run_checks(test_refused_begin_has_no_end, test_cut_entry_loses_nothing)
