#!/usr/bin/env python3
"""Infection reports survive SIGKILL of the agent in KS mode.

A KS-mode agent (uid 65534) runs against the KS server double, which holds
its ACCEPTED answers to VIRUS, so every report stays in the agent's durable
queue. Component doubles on the local socket send 2,000 infections in
VirstatEx batches of seeded sizes, three connections side by side. The agent
is killed with SIGKILL at ten seeded points and started again each time:
some points right after a batch was acknowledged (the other connections'
batches are then being added to the queue's journal), some as soon as the
journal has grown (an append just written, its sync under way or just
done), and the others while the queue is written whole: the first write
after a start stores the loaded queue whole, so at those points the agent is
killed and started with VEXIL_HOLD_REPLACE (test builds), which holds that
write for good at a seeded step (temporary file created, written, or
synced), and killed again there. Any change of the queue starts that write:
the test connects a component of its own that says who it is (the agent
queues the report of its start), so the write comes whatever the senders
have left to send. An appending point reached once every batch was answered
has no append to wait for; it is counted apart. A batch whose answer was
lost (the agent was killed, or did not answer in time) is sent again under
new object names, as a component would.

Then the double accepts. Every report whose VirstatEx was answered must
arrive with its original stamp: the same on every copy, taken between the
request and its answer. Copies sent again are counted (a report can go out
again after a restart); a missing one fails the check.

The double sends EXPIRATION 0 (no expiry) after every login, so the agent
keeps the server's data across its starts; E2E.kill9_no_expiry runs the same
with a double that never sends one, where every start drops the server's
data (not the reports).

The seed is printed; VEXIL_KILL9_SEED replays a run. Figures printed: reports
acknowledged, delivered, lost, duplicated, stored without an answer, kills
inside a whole write and right after an append, and the drain time.
"""
import datetime
import json
import os
import random
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import ks_double  # noqa: E402

INFECTIONS = 2000
KILLS = 10
SENDERS = 3
# Generous for a sanitized build on a loaded machine.
WITHIN = 90
# A sender whose request failed tries again after this long at the latest.
RETRY_PAUSE = 1.0
# The agent's clock and ours are one clock; its stamps have milliseconds.
STAMP_SLACK = 1.0
STAMP_AGE_ERROR = "is not within seconds of now"


def kill9_object(index, attempt):
    return "/srv/kill9/f%04d.%d" % (index, attempt)


def kill9_stamp_seconds(text):
    t = datetime.datetime.strptime(text[:14], "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc)
    return t.timestamp() + int(text[14:]) / 1000.0


class kill9_double_t(ks_double.standalone_double_t):
    """The KS server double in its standalone mode, steered on its standard
    input (--control)."""

    def __init__(self, directory, args=()):
        super().__init__(directory, ["--control"] + list(args), subprocess.PIPE, text=True)

    def step(self, **step):
        self.proc.stdin.write(json.dumps(step) + "\n")
        self.proc.stdin.flush()
        reply = json.loads(self.proc.stdout.readline())
        fx.check(reply.get("ok"), "double's step %s: %s" % (step, reply))
        return reply

    def viruses(self):
        return [r for r in self.records() if r.get("word") == "VIRUS"]


class kill9_agent_t(fx.agent_t):
    """The agent, up once its local socket answers: while the double holds
    VIRUS the stored report it sends first keeps the configuration requests
    behind it, so after a restart the start report waits for the release."""

    def launch(self):
        """Started, without waiting for anything."""
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([self.inst.agent_program] + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=self.env,
                                     cwd="/", user=fx.NOBODY, group=fx.NOBODY, extra_groups=[])
        return self

    def start(self):
        self.launch()

        def answers():
            if not self.alive():
                return True
            try:
                c = fx.ipc_connection_t(self.inst.agent_address(), 5.0)
            except OSError:
                return False
            try:
                return c.agent_status()[0] == fx.RESULT_OK
            except (OSError, EOFError):
                return False
            finally:
                c.close()
        if not fx.wait_until(answers, WITHIN, 0.02) or not self.alive():
            self.kill()
            raise fx.check_failed_t("agent did not answer on its socket; stderr: %s; log tail: %s" %
                                    (self.stderr_text()[-2000:], self.inst.log_text()[-2000:]))
        return self


def kill9_conf(inst, ks):
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes", "ServerHost": "127.0.0.1", "ServerPort": str(ks.port),
                           "PublicKeyFile": ks.key_file},
        "Server": {"Threads": str(SENDERS + 1), "Timeout": "30"},
        "Logging": {"Level": os.environ.get("VEXIL_KILL9_LOG", "info"), "IPCLevel": "error", "FileName": inst.log_file},
    }


def kill9_batches(rng):
    """Batch sizes adding up to INFECTIONS: mostly small, some big."""
    sizes, left = [], INFECTIONS
    while left:
        size = rng.randint(100, 250) if rng.random() < 0.2 else rng.randint(1, 30)
        size = min(size, left)
        sizes.append(size)
        left -= size
    batches, first = [], 0
    for size in sizes:
        batches.append(list(range(first, first + size)))
        first += size
    return batches


class kill9_senders_t:
    """Component doubles sending the batches side by side, each on a
    connection of its own; a batch whose answer did not come is sent again
    under new object names once the agent is back."""

    def __init__(self, path, batches):
        self.path = path
        self.cond = threading.Condition()
        self.work = list(batches)  # (indexes); taken from the front
        self.attempt = {}          # index -> attempt number of its latest send
        self.generation = 0        # counts the agent's starts
        self.acked = {}            # object name -> (sent at, answered at)
        self.unanswered = set()    # object names sent without an answer
        self.in_flight = 0
        self.failures = []
        self.done = False
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(SENDERS)]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def acked_count(self):
        with self.cond:
            return len(self.acked)

    def idle(self):
        """Every batch answered: nothing more will reach the queue."""
        with self.cond:
            return not self.work and not self.in_flight

    def agent_back(self):
        with self.cond:
            self.generation += 1
            self.cond.notify_all()

    def stop(self, within):
        """Every sender told to end and joined (on any way out of a run)."""
        with self.cond:
            self.done = True
            self.cond.notify_all()
        for t in self._threads:
            t.join(within)

    def join(self, within):
        with self.cond:
            ok = self.cond.wait_for(lambda: (not self.work and not self.in_flight) or self.failures, within)
            self.done = True
            self.cond.notify_all()
        for t in self._threads:
            t.join(within)
        return ok and not self.failures

    def _connect(self):
        c = fx.ipc_connection_t(self.path, 30.0)
        c.send(fx.iam_request(12, "kill9"))
        kind, result = c.read_int32s(2)
        if kind != fx.RESPONSE or result != fx.RESULT_OK:
            c.close()
            raise fx.check_failed_t("IAm answered %d/%d" % (kind, result))
        return c

    def _run(self):
        conn = None
        seen = 0
        while True:
            with self.cond:
                self.cond.wait_for(lambda: self.done or self.work or self.failures)
                if self.done or self.failures or not self.work:
                    break
                batch = self.work.pop(0)
                for i in batch:
                    self.attempt[i] = self.attempt.get(i, -1) + 1
                names = [kill9_object(i, self.attempt[i]) for i in batch]
                self.in_flight += 1
                generation = self.generation
            answered = False
            sent = False
            try:
                if conn is None or seen != generation:
                    if conn is not None:
                        conn.close()
                    conn = None
                    conn = self._connect()
                    seen = generation
                records = [(name, 2, "kill9 %s" % name, "EICAR-Test-File", 1, 0) for name in names]
                sent_at = time.time()
                sent = True
                result = conn.virstat_ex(records)
                answered_at = time.time()
                answered = result == fx.RESULT_OK
                if not answered:
                    raise fx.check_failed_t("VirstatEx answered %d" % result)
            except (OSError, EOFError):
                # The agent was killed, or was too slow to answer in time: the
                # batch goes again once it is back, or after a pause (a
                # request that timed out on an agent still running is sent
                # again, as a component would). Whether the agent moves on
                # at all is the main loop's to tell.
                if conn is not None:
                    conn.close()
                conn = None
                with self.cond:
                    self.cond.wait_for(lambda: self.generation != generation or self.done, RETRY_PAUSE)
            except Exception as e:
                with self.cond:
                    self.failures.append("%s: %s" % (type(e).__name__, e))
            with self.cond:
                self.in_flight -= 1
                if answered:
                    for name in names:
                        self.acked[name] = (sent_at, answered_at)
                else:
                    if sent:
                        self.unanswered.update(names)
                    self.work.insert(0, batch)
                self.cond.notify_all()
        if conn is not None:
            conn.close()


# Where the agent's replacement of a file can be held (kern/fdio.cpp).
HOLD_STEPS = ["created", "written", "synced"]


def kill9_points(rng):
    """Ten (acknowledged count, how) points: how is "acknowledged" (at
    once after that count was answered), "appending" (once the queue's
    journal has grown) or "compacting <step>" (killed, started with the
    whole write after the start held at that step, and killed again there)."""
    counts = sorted(rng.sample(range(100, INFECTIONS - 100), KILLS))
    hows = ["acknowledged"] * 4 + ["appending"] * 3 + ["compacting"] * (KILLS - 7)
    rng.shuffle(hows)
    hows = [h + " " + rng.choice(HOLD_STEPS) if h == "compacting" else h for h in hows]
    return list(zip(counts, hows))


def kill9_store_temporaries(cache_dir):
    return {n for n in os.listdir(cache_dir) if n.startswith(".stat-queue.") and not n.endswith(".journal")}


def kill9_store_under_way(cache_dir):
    return bool(kill9_store_temporaries(cache_dir))


def kill9_journal_size(cache_dir):
    try:
        return os.stat(os.path.join(cache_dir, "stat-queue.journal")).st_size
    except FileNotFoundError:
        return -1


def kill9_run(expiry):
    """One run: expiry is the EXPIRATION value the double sends after every
    login, or None for a server that never sends one."""
    build = fx.build_t.load()
    seed = int(os.environ.get("VEXIL_KILL9_SEED") or random.SystemRandom().randrange(1, 2 ** 31))
    fx.say("seed %d (VEXIL_KILL9_SEED=%d replays it)" % (seed, seed))
    rng = fx.seeded_random(seed)
    batches = kill9_batches(rng)
    points = kill9_points(rng)
    fx.say("%d batches (largest %d); kill points: %s" % (
        len(batches), max(len(b) for b in batches), ", ".join("%d %s" % p for p in points)))
    cache_dir = build.path("CACHE_DIR")

    with fx.installation_t(build) as inst:
        inst.install()
        with kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(kill9_conf(inst, ks))
            ks.step(do="hold", word="VIRUS")
            # Without a stored expiry the agent drops the server's data at
            # every start; the reports stay.
            if expiry is not None:
                ks.step(do="expiration", value=expiry)
            agent = fx.agent_t(inst, ready_within=WITHIN).start()
            senders = None
            # The held start's own component connection (see start_held).
            pokes = []
            try:
                if expiry is not None:
                    fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(cache_dir, "expiration")), WITHIN,
                                           0.05), "the expiry was not stored; log: %s" % inst.log_text()[-3000:])
                senders = kill9_senders_t(inst.agent_address(), batches).start()
                inside_store = 0
                after_append = 0
                # Appending points reached once every batch was answered: no
                # change of the queue was left to follow.
                append_too_late = 0
                restart_times = []

                def start_held(hold, stale):
                    """Starts the agent with its first whole write of the
                    queue held at that step and returns it once the write is
                    held there (a temporary not in stale)."""
                    held_agent = kill9_agent_t(inst, env={"VEXIL_HOLD_REPLACE": "stat-queue:" + hold}).launch()

                    def held():
                        return bool(kill9_store_temporaries(cache_dir) - stale)

                    def poked():
                        # Any change of the queue starts that write: a
                        # component of the test's own says who it is, and the
                        # agent queues the report of its start, whatever the
                        # senders have left to send. Its answer never comes
                        # (the write holds it); the kill ends the connection.
                        if not pokes:
                            try:
                                c = fx.ipc_connection_t(inst.agent_address(), WITHIN)
                            except OSError:
                                return not held_agent.alive()
                            pokes.append(c)
                            try:
                                c.send(fx.iam_request(12, "kill9-start"))
                            except OSError:
                                pass
                        return held() or not held_agent.alive()
                    try:
                        fx.wait_until(poked, WITHIN, 0.01)
                        if not held():
                            how = "is running" if held_agent.alive() else "ended with status %s" % held_agent.kill()
                            raise fx.check_failed_t(
                                "the queue was not written whole after a start (a component was connected: %s); the "
                                "agent %s; stderr: %s; log: %s" % (bool(pokes), how, held_agent.stderr_text()[-2000:],
                                                                    inst.log_text()[-3000:]))
                    except BaseException:
                        held_agent.kill()
                        raise
                    return held_agent

                def kill_and_start(agent, hold=None, stale=()):
                    nonlocal inside_store
                    agent.kill()
                    for c in pokes:
                        c.close()
                    pokes.clear()
                    if kill9_store_under_way(cache_dir):
                        inside_store += 1
                    began = time.monotonic()
                    agent = start_held(hold, set(stale)) if hold else kill9_agent_t(inst).start()
                    restart_times.append(time.monotonic() - began)
                    senders.agent_back()
                    return agent

                for count, how in points:
                    with senders.cond:
                        fx.check(senders.cond.wait_for(lambda: len(senders.acked) >= count or senders.failures,
                                                       WITHIN), "acknowledged %d of %d" % (len(senders.acked), count))
                    fx.check(not senders.failures, "senders: %s" % senders.failures)
                    if how == "appending":
                        # Any change of a journal that is there is an append
                        # (a whole write empties it).
                        before = kill9_journal_size(cache_dir)
                        seen = []

                        def appended():
                            if kill9_journal_size(cache_dir) not in (before, -1, 0):
                                seen.append(True)
                            return bool(seen)
                        fx.wait_until(lambda: appended() or senders.idle(), WITHIN, 0.0002)
                        if appended():
                            after_append += 1
                        else:
                            append_too_late += 1
                    if how.startswith("compacting"):
                        # The first write after a start stores the loaded
                        # queue whole; the started agent holds it at the
                        # step named, so the kill below lands inside it.
                        agent = kill_and_start(agent, hold=how.split()[1], stale=kill9_store_temporaries(cache_dir))
                    agent = kill_and_start(agent)
                    fx.say("killed at %d acknowledged (%s), back in %.1f s" % (count, how, restart_times[-1]))
                fx.check(senders.join(WITHIN * 2), "senders: failures %s, %d batches left" % (
                    senders.failures, len(senders.work)))
                acked = dict(senders.acked)
                fx.check(len(acked) == INFECTIONS, "acknowledged %d of %d" % (len(acked), INFECTIONS))
                unanswered = senders.unanswered - set(acked)

                # The double accepts: every acknowledged report arrives.
                released_at = time.monotonic()
                ks.step(do="release")

                def delivered():
                    return set(acked) <= {r["params"][7] for r in ks.viruses() if len(r["params"]) > 7}
                arrived = fx.wait_until(delivered, WITHIN * 2, 0.1)
                drain = time.monotonic() - released_at
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            finally:
                agent.kill()
                for c in pokes:
                    c.close()
                if senders is not None:
                    senders.stop(WITHIN)

            stamps = {}
            copies = 0
            for r in ks.viruses():
                p = r["params"]
                fx.check(len(p) == 10, "VIRUS with %d parameters: %s" % (len(p), r["text"]))
                copies += 1
                stamps.setdefault(p[7], set()).add(p[0])
                errors = [e for e in r["errors"] if STAMP_AGE_ERROR not in e]
                fx.check(not errors, "the double found faults: %s: %s" % (r["text"], errors))
            missing = sorted(set(acked) - set(stamps))
            if expiry is None:
                fx.check("[Connector] Failed to check expiration date, caches will be flushed" in inst.log_text(),
                         "the agent found an expiry")
            fx.say("acknowledged %d, delivered %d, lost %d, duplicated %d, stored without an answer %d of %d, "
                   "kills %d: inside a whole write %d, right after an append %d; appending points after the last "
                   "answer %d; restart %.1f-%.1f s, drain %.1f s" % (
                       len(acked), len(set(acked) & set(stamps)), len(missing), copies - len(stamps),
                       len(set(stamps) & unanswered), len(unanswered), len(restart_times), inside_store,
                       after_append, append_too_late, min(restart_times), max(restart_times), drain))
            # The "compacting" points hold a whole write and kill inside it,
            # and the "appending" ones wait for an append: both cases ran.
            compacting = sum(1 for _, how in points if how.startswith("compacting"))
            fx.check(inside_store >= compacting, "%d kills inside a whole write of the queue, %d held there" % (
                inside_store, compacting))
            appending = sum(1 for _, how in points if how == "appending")
            fx.check(after_append > 0 or append_too_late == appending,
                     "no kill followed an append to the queue's journal")
            fx.check(arrived and not missing, "%d acknowledged reports lost (seed %d), e.g. %s" % (
                len(missing), seed, missing[:10]))
            for name, got in stamps.items():
                fx.check(len(got) == 1, "%s arrived with stamps %s" % (name, sorted(got)))
                if name in acked:
                    sent_at, answered_at = acked[name]
                    at = kill9_stamp_seconds(next(iter(got)))
                    fx.check(sent_at - STAMP_SLACK <= at <= answered_at + STAMP_SLACK,
                             "%s stamped %s, outside its request (%.3f..%.3f)" % (
                                 name, next(iter(got)), sent_at, answered_at))
            unknown = set(stamps) - set(acked) - unanswered
            fx.check(not unknown, "reports never sent arrived: %s" % sorted(unknown)[:10])


def test_kill9():
    kill9_run("0")


if __name__ == "__main__":
    fx.run_checks(test_kill9)
