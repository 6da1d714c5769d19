#!/usr/bin/env python3
"""After SIGKILL during delivery only the report in flight goes out again.

A KS-mode agent (uid 65534) against the KS server double (steered, EXPIRATION
0 after every login). Two component doubles file infections without pause
(VirstatEx of 1 to 5 records each, seeded), while the agent is killed with
SIGKILL and started again KILLS times. Each cycle: the double holds its VIRUS
answers for 0.3-2.0 s while reports are filed, then accepts, filing going
on, and the kill comes 0-1.5 s later. At the end the double accepts
everything.

Every report whose VirstatEx was answered must arrive. The stat queue hands
one report at a time to the server, so a session may repeat at most one
report an earlier session already sent (the one whose answer was on its way
at the kill); one sent twice within a session fails too.

The seed is printed; VEXIL_KILL9_SEED replays a run. Figures printed:
reports acknowledged, delivered, and the reports each session sent again.
"""
import os
import random
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

KILLS = 8
FILERS = 2
WITHIN = 90
IN_FLIGHT = 1


class filers_t:
    """Component doubles filing infections on connections of their own; a
    request whose answer did not come (the agent was killed) is dropped and
    the filer goes on with new names once the agent is back."""

    def __init__(self, path, seed):
        self.path = path
        self.cond = threading.Condition()
        self.acked = set()
        self.generation = 0
        self.done = False
        self.failures = []
        self.next = 0
        self._threads = [threading.Thread(target=self._run, args=(fx.seeded_random(seed + i),), daemon=True)
                         for i in range(FILERS)]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def agent_back(self):
        with self.cond:
            self.generation += 1
            self.cond.notify_all()

    def stop(self, within):
        with self.cond:
            self.done = True
            self.cond.notify_all()
        for t in self._threads:
            t.join(within)

    def _names(self, rng):
        with self.cond:
            first = self.next
            self.next += rng.randint(1, 5)
            return ["/srv/delivery/f%06d" % i for i in range(first, self.next)]

    def _run(self, rng):
        conn, seen = None, -1
        while True:
            with self.cond:
                if self.done:
                    break
                generation = self.generation
            try:
                if conn is None or seen != generation:
                    if conn is not None:
                        conn.close()
                    conn = fx.ipc_connection_t(self.path, 30.0)
                    seen = generation
                    conn.send(fx.iam_request(12, "delivery"))
                    kind, result = conn.read_int32s(2)
                    fx.check(kind == fx.RESPONSE and result == fx.RESULT_OK, "IAm answered %d/%d" % (kind, result))
                names = self._names(rng)
                result = conn.virstat_ex([(n, 2, "delivery", "EICAR-Test-File", 1, 0) for n in names])
                fx.check(result == fx.RESULT_OK, "VirstatEx answered %d" % result)
                with self.cond:
                    self.acked.update(names)
            except (OSError, EOFError):
                if conn is not None:
                    conn.close()
                conn = None
                with self.cond:
                    self.cond.wait_for(lambda: self.generation != generation or self.done, 1.0)
            except Exception as e:  # noqa: BLE001 - reported by the main thread
                with self.cond:
                    self.failures.append("%s: %s" % (type(e).__name__, e))
                    self.done = True
                break
        if conn is not None:
            conn.close()


def object_of(record):
    p = record["params"]
    return p[7] if len(p) > 7 else None


def test_kill9_delivery():
    build = fx.build_t.load()
    seed = int(os.environ.get("VEXIL_KILL9_SEED") or random.SystemRandom().randrange(1, 2 ** 31))
    fx.say("seed %d (VEXIL_KILL9_SEED=%d replays it)" % (seed, seed))
    rng = fx.seeded_random(seed)
    with fx.installation_t(build) as inst:
        inst.install()
        with kill9.kill9_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(kill9.kill9_conf(inst, ks))
            ks.step(do="expiration", value="0")
            agent = kill9.kill9_agent_t(inst).start()
            filers = filers_t(inst.agent_address(), seed).start()
            try:
                for _ in range(KILLS):
                    ks.step(do="hold", word="VIRUS")
                    held = rng.uniform(0.3, 2.0)
                    time.sleep(held)
                    ks.step(do="release")
                    delivering = rng.uniform(0.0, 1.5)
                    time.sleep(delivering)
                    agent.kill()
                    agent = kill9.kill9_agent_t(inst).start()
                    filers.agent_back()
                    fx.check(not filers.failures, "filers: %s" % filers.failures)
                filers.stop(WITHIN)
                fx.check(not filers.failures, "filers: %s" % filers.failures)
                acked = set(filers.acked)
                ks.step(do="release")

                def delivered():
                    return acked <= {object_of(r) for r in ks.viruses()}
                arrived = fx.wait_until(delivered, WITHIN * 2, 0.1)
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            finally:
                agent.kill()
                filers.stop(WITHIN)

            # Each session's reports (a session is a connection of the
            # double), and the ones an earlier session had sent already.
            sessions = {}
            for r in ks.viruses():
                sessions.setdefault(r["conn"], []).append(tuple(r["params"]))
            sent_before = set()
            again = []
            twice = 0
            for conn in sorted(sessions):
                keys = sessions[conn]
                twice += len(keys) - len(set(keys))
                again.append(len(set(keys) & sent_before))
                sent_before |= set(keys)
            got = {object_of(r) for r in ks.viruses()}
            lost = sorted(acked - got)
            fx.say("acknowledged %d, delivered %d, lost %d; sent again per session (%d sessions): %s (max %d, "
                   "total %d); sent twice within a session %d" % (
                       len(acked), len(acked & got), len(lost), len(again), again, max(again or [0]), sum(again),
                       twice))
            fx.check(arrived and not lost, "%d acknowledged reports lost (seed %d), e.g. %s" % (
                len(lost), seed, lost[:10]))
            fx.check(max(again or [0]) <= IN_FLIGHT, "a session sent again %d reports an earlier one had sent "
                     "(seed %d): %s" % (max(again or [0]), seed, again))
            fx.check(not twice, "%d reports sent twice within a session" % twice)


if __name__ == "__main__":
    fx.run_checks(test_kill9_delivery)
