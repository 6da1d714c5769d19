#!/usr/bin/env python3
"""Reports the KS server accepted are not sent again after SIGKILL.

Two rows, side by side, each on an installation of its own; the KS server
double (steered) sends EXPIRATION 0 after every login, so the agent keeps the
server's data across its starts:

  VIRUS        while the double is away, a component files 300 infections
               over IPC (three VirstatEx of 100);
  JOBEXECUTED  the double's schedule holds 60 jobs run at the start; the
               first start runs them with the double there, and the next one
               runs them again while the double is away.

Each row: a first start logs in and is stopped; the double goes away; the
agent starts without it and the row's reports are taken; the double comes
back on its port and accepts every report; once the agent has logged (at
debug) that every accepted report left its stored queues, it is killed with
SIGKILL and started again with the double; a component then files one more
infection, which goes out after whatever the agent kept. Every report the
double accepted before the kill must not come again (the kill waits for the
removals, so none is in flight). Figures printed: reports accepted before the
kill, sent again after it, and the seconds from the double's return to the
last acceptance.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

# Generous for a sanitized build on a loaded machine; the agent tries again
# 30 seconds after a failed attempt.
WITHIN = 150
REPORTS = ("BEGIN", "VIRUS", "STATISTICS", "END", "JOBEXECUTED")
INFECTIONS = 300
JOBS = 60
LEFT = " accepted reports left the stored queues, "
LEFT_TAIL = " since the start"
MARKER = "/srv/accepted/marker"


def reports_of(records):
    return [r for r in records if r.get("word") in REPORTS]


def key_of(record):
    """A report as the agent made it (its stamp included), whatever its
    command number."""
    return (record["word"],) + tuple(record["params"])


def removals_logged(log):
    """The reports the agent's log (of one run) says left its stored
    queues."""
    n = 0
    for line in log.splitlines():
        at = line.find(LEFT)
        if at >= 0 and line.endswith(LEFT_TAIL):
            n = max(n, int(line[at + len(LEFT):-len(LEFT_TAIL)]))
    return n


def file_infections(inst, names):
    """The infections filed by a component (IAm, then VirstatEx batches of
    100); the connection is closed after the last answer."""
    c = fx.ipc_connection_t(inst.agent_address(), WITHIN)
    try:
        c.send(fx.iam_request(12, "accepted"))
        kind, result = c.read_int32s(2)
        fx.check(kind == fx.RESPONSE and result == fx.RESULT_OK, "IAm answered %d/%d" % (kind, result))
        for first in range(0, len(names), 100):
            records = [(n, 2, "accepted %s" % n, "EICAR-Test-File", 1, 0) for n in names[first:first + 100]]
            result = c.virstat_ex(records)
            fx.check(result == fx.RESULT_OK, "VirstatEx answered %d" % result)
    finally:
        c.close()


def job_schedule():
    """schedule.txt of the jobs run at the start, each logging its name."""
    lines = []
    for i in range(1, JOBS + 1):
        lines += ["%d Job State 1 1" % i, "%d Action Class 0 log_job_t" % i, "%d Action Name 0 job-%d" % (i, i),
                  "%d Action Log 0 job-%d ran" % (i, i), "%d Time Class 0 at_start_job_t" % i]
    return lines


def scenario(inst, name, lines):
    path = os.path.join(inst.state_dir, name)
    os.makedirs(path)
    with open(os.path.join(path, "schedule.txt"), "w") as f:
        f.write("".join(line + "\n" for line in lines))
    return path


class virus_row_t:
    word = "VIRUS"
    count = INFECTIONS

    def schedules(self):
        return [], []

    def while_away(self, inst, log_from):
        file_infections(inst, ["/srv/accepted/f%03d" % i for i in range(INFECTIONS)])


class job_row_t:
    word = "JOBEXECUTED"
    count = JOBS

    def schedules(self):
        """The first start's schedule, and the one after the double is back
        (none: the restarts run no job of their own)."""
        return job_schedule(), []

    def while_away(self, inst, log_from):
        # The stored schedule runs when the first connection fails.
        ran = "[Scheduler] Sheduled log message: job-"
        fx.check(fx.wait_until(lambda: inst.log_text()[log_from:].count(ran) >= JOBS, WITHIN, 0.1),
                 "the jobs did not run while the server was away; log tail: %s" % inst.log_text()[-3000:])


def run_row(build, row):
    with fx.installation_t(build) as inst:
        inst.install()
        first, later = row.schedules()
        ks_dir = os.path.join(inst.state_dir, "ks")
        ks = kill9.kill9_double_t(ks_dir, ["--scenario", scenario(inst, "first", first)])
        agent = None
        try:
            port = ks.port
            ks.step(do="expiration", value="0")
            inst.write_agent_conf(fx.ks_conf(inst, port, ks.key_file))
            # The first start logs in (and runs the jobs, accepted at once).
            with fx.agent_t(inst, ready_within=WITHIN):
                fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(build.path("CACHE_DIR"), "expiration")),
                                       WITHIN, 0.1), "no expiry stored after the login")
                if row.word == "JOBEXECUTED":
                    fx.check(fx.wait_until(lambda: len([r for r in reports_of(ks.records())
                                                         if r["word"] == row.word]) >= JOBS, WITHIN, 0.1),
                             "the first start's jobs were not reported")
            ks.stop()

            # Away: the agent takes the row's reports and keeps them.
            log_from = len(inst.log_text())
            agent = kill9.kill9_agent_t(inst).start()
            row.while_away(inst, log_from)

            # Back on its port: every report is accepted, and the agent logs
            # their removal from its stored queues.
            seen_before = len(ks.records())
            ks = kill9.kill9_double_t(ks_dir, ["--port", str(port), "--scenario", scenario(inst, "later", later)])
            ks.step(do="expiration", value="0")
            back = time.monotonic()

            def delivered():
                return reports_of(ks.records()[seen_before:])

            def settled():
                got = delivered()
                return (len([r for r in got if r["word"] == row.word]) >= row.count and
                        removals_logged(inst.log_text()[log_from:]) >= len(got))
            fx.check(fx.wait_until(settled, WITHIN, 0.1), "%d reports accepted, %d removals logged; log tail: %s" % (
                len(delivered()), removals_logged(inst.log_text()[log_from:]), inst.log_text()[-3000:]))
            took = time.monotonic() - back
            accepted = {key_of(r) for r in delivered()}
            fx.check(len(accepted) == len(delivered()), "a report came twice before the kill")

            # Killed, and started again with the double there.
            agent.kill()
            seen_before = len(ks.records())
            agent = kill9.kill9_agent_t(inst).start()
            file_infections(inst, [MARKER])
            fx.check(fx.wait_until(lambda: [r for r in delivered() if r["word"] == "VIRUS" and MARKER in r["params"]],
                                   WITHIN, 0.1), "the marker did not arrive; log tail: %s" % inst.log_text()[-3000:])
            again = [r["text"] for r in delivered() if key_of(r) in accepted]
            fx.say("%s: %d reports accepted before the kill (%.1f s after the server came back), %d sent again" % (
                row.word, len(accepted), took, len(again)))
            fx.check(not again, "sent again after the kill: %s" % again[:5])
            fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
        finally:
            if agent is not None:
                agent.kill()
            ks.stop()


def test_kill9_accepted_virus():
    run_row(fx.build_t.load(), virus_row_t())


def test_kill9_accepted_jobs():
    run_row(fx.build_t.load(), job_row_t())


if __name__ == "__main__":
    fx.run_checks(test_kill9_accepted_virus, test_kill9_accepted_jobs)
