#!/usr/bin/env python3
"""Reports taken while the KS server is down reach it when it comes back.

The KS server double never sends EXPIRATION (a server need not), so every
start of the agent finds no stored expiry and drops the server's data. The
agent logs in once, is stopped, and starts again while the double is down:
a component's IAm, VirstatEx and Globalstat are answered as taken. The agent
is stopped and started once more, the double still down; then the double
comes back on its port and must receive the component's BEGIN, VIRUS,
STATISTICS and END, in that order. Figures printed: the seconds from the
double's return to the last report.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

# Generous for a sanitized build on a loaded machine; the agent tries again
# 30 seconds after a failed attempt.
WITHIN = 120
REPORTS = ["BEGIN", "VIRUS", "STATISTICS", "END"]
FLUSHED = "[Connector] Failed to check expiration date, caches will be flushed"


def reports_of(ks):
    return [r for r in ks.records() if r.get("word") in REPORTS]


def test_offline_restart():
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    with fx.installation_t(build) as inst:
        inst.install()
        ks_dir = os.path.join(inst.state_dir, "ks")
        ks = kill9.kill9_double_t(ks_dir)
        agent = None
        try:
            port = ks.port
            inst.write_agent_conf(fx.ks_conf(inst, port, ks.key_file))
            # The first start registers and logs in; no expiry is stored.
            with fx.agent_t(inst, ready_within=WITHIN):
                fx.check(fx.wait_until(lambda: ks.events("logged in"), WITHIN, 0.1), "no login")
            fx.check(not os.path.exists(os.path.join(cache_dir, "expiration")), "an expiry was stored")
            fx.check(not reports_of(ks), "reports before the component ran: %s" % reports_of(ks))
            ks.stop()

            # Down: the start drops the server's data and cannot log in, and
            # still takes the component's reports.
            agent = kill9.kill9_agent_t(inst).start()
            rc, out = inst.run_component("iam=12", "virstatex", "globalstat")
            fx.check(rc == 0 and "iam: result 1" in out and "virstatex: result 1" in out and
                     "globalstat: result 1" in out, "component: exit %d: %s" % (rc, out))
            fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            # Still down: the stop stored them and this start loads them.
            agent = kill9.kill9_agent_t(inst).start()
            fx.check(inst.log_text().count(FLUSHED) >= 3, "a start found an expiry")

            # The server comes back on its port (its accounts kept).
            ks = kill9.kill9_double_t(ks_dir, ["--port", str(port)])
            back = time.monotonic()
            arrived = fx.wait_until(lambda: [r["word"] for r in reports_of(ks)][:4] == REPORTS, WITHIN, 0.2)
            fx.say("reports arrived %.1f s after the server came back: %s" % (
                time.monotonic() - back, [r["text"] for r in reports_of(ks)]))
            fx.check(arrived, "reports: %s; log tail: %s" % ([r["word"] for r in reports_of(ks)],
                                                            inst.log_text()[-3000:]))
            begin, virus, stats, end = reports_of(ks)[:4]
            # The run's identifier ties them together.
            run = begin["params"][1]
            fx.check(begin["params"][2] == "12" and end["params"][1:3] == [run, "12"], "BEGIN %s, END %s" % (
                begin["text"], end["text"]))
            fx.check(virus["params"][1] == run and "EICAR-Test-File" in virus["params"], "VIRUS %s" % virus["text"])
            fx.check(stats["params"][1] == run and stats["params"][2] == "12" and stats["params"][3] == "10",
                     "STATISTICS %s" % stats["text"])
            # Only one copy of each: the stops stored them, nothing was sent.
            fx.check(len(reports_of(ks)) == 4, "reports: %s" % [r["text"] for r in reports_of(ks)])
            fx.check(agent.stop() == 0, "exit status %s" % agent.status)
        finally:
            if agent is not None:
                agent.kill()
            ks.stop()


if __name__ == "__main__":
    fx.run_checks(test_offline_restart)
