#!/usr/bin/env python3
"""A schedule the KS server sends is stored and read back whole.

The KS server double (steered, with a scenario of our own) sends EXPIRATION 0
after each login, so the agent keeps the server's data across its starts,
and a schedule of an every-minute log job beside jobs of every periodic
class whose first run lies some 4000 years on and whose run after that
would pass the calendar's end (9999-12-31): daily, weekly and monthly at
hour 35000000, hourly at minute 2100000000, every 2100000000 minutes.

  first start   the agent logs in, applies the schedule (every job
                scheduled, none skipped) and stores it at its stop;
  restart       with the double down, the agent runs the stored schedule:
                the set loads whole, nothing is kept aside, and the
                every-minute job runs;
  damaged       the stored set's file is damaged and the agent started again,
                still without the double: one line tells the failed load
                (the entry, the reason, the name it was kept aside under).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

# Generous for a sanitized build on a loaded machine; the every-minute job
# comes within a minute of the start.
WITHIN = 150
TICK = "[Scheduler] Sheduled log message: tick of the minute"
# Each far job ends on a minute of the hour of its own (every: the start's
# minute and second), so no two of them come out at the same time on any
# day: the logger folds a line repeated at once into "Last message repeated",
# and the weekly job, on its own weekday, would otherwise log the daily
# job's time again.
FAR = [
    ("daily", "daily_job_t", [("Hour", 35000000), ("Minute", 0)]),
    ("weekly", "weekly_job_t", [("Day", 3), ("Hour", 35000000), ("Minute", 1)]),
    ("monthly", "monthly_job_t", [("Day", 31), ("Hour", 35000000), ("Minute", 2)]),
    ("hourly", "hourly_job_t", [("Minute", 2100000003)]),
    ("every", "every_N_mins_job_t", [("Every", 2100000000)]),
]
LEVELS = ("FATAL", "ERROR", "WARN", "INFO", "DEBUG")


def schedule_lines():
    """The scenario's schedule.txt: "id section parameter type value"."""
    items = [("minute", "tick of the minute", "every_N_mins_job_t", [("Every", 1)])]
    items += [("far " + name, "far " + name, policy, fields) for name, policy, fields in FAR]
    lines = []
    for i, (name, message, policy, fields) in enumerate(items, 1):
        lines += ["%d Job State 1 1" % i, "%d Action Class 0 log_job_t" % i, "%d Action Name 0 %s" % (i, name),
                  "%d Action Log 0 %s" % (i, message), "%d Time Class 0 %s" % (i, policy)]
        lines += ["%d Time %s 1 %d" % (i, param, value) for param, value in fields]
    return lines


def level_of(line):
    """The level of a log line: the first level word, in its header."""
    return next((w for w in line.split() if w in LEVELS), None)


def asides(cache_dir):
    return sorted(n for n in os.listdir(cache_dir) if ".aside-" in n)


def test_ks_schedule():
    build = fx.build_t.load()
    cache_dir = build.path("CACHE_DIR")
    with fx.installation_t(build) as inst:
        inst.install()
        scenario = os.path.join(inst.state_dir, "scenario")
        os.makedirs(scenario)
        with open(os.path.join(scenario, "schedule.txt"), "w") as f:
            f.write("\n".join(schedule_lines()) + "\n")
        records = len(schedule_lines())
        ks = kill9.kill9_double_t(os.path.join(inst.state_dir, "ks"), ["--scenario", scenario])
        agent = None
        try:
            ks.step(do="expiration", value="0")
            inst.write_agent_conf(fx.ks_conf(inst, ks.port, ks.key_file))

            # First start: the schedule is applied, every job scheduled.
            agent = fx.agent_t(inst, ready_within=WITHIN).start()
            fx.check(fx.wait_until(lambda: "schedule: %d records" % records in ks.steps(), WITHIN, 0.1),
                     "no schedule sent; steps: %s" % ks.steps())
            fx.check(fx.wait_until(lambda: os.path.exists(os.path.join(cache_dir, "expiration")), WITHIN, 0.1),
                     "the expiry was not stored")

            def scheduled():
                return [line for line in inst.log_text().splitlines() if "[Scheduler] Task scheduled for " in line]
            fx.check(fx.wait_until(lambda: len(scheduled()) >= len(FAR) + 1, WITHIN, 0.1),
                     "jobs scheduled: %s" % scheduled())
            # Some 4000 years on.
            far = [line for line in scheduled() if "Task scheduled for 60" in line]
            fx.check(len(far) == len(FAR), "far jobs scheduled: %s" % scheduled())
            fx.check("Skipping unparsable item" not in inst.log_text(), "an item was skipped")
            fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            fx.check(os.path.exists(os.path.join(cache_dir, "periodic-schedule")), "no periodic-schedule stored")
            ks.stop()

            # Down: the stored schedule loads whole and runs.
            start = len(inst.log_text())
            agent = kill9.kill9_agent_t(inst).start()
            fx.check(fx.wait_until(lambda: TICK in inst.log_text()[start:], WITHIN, 0.2),
                     "the every-minute job did not run after the restart; log tail: %s" % inst.log_text()[-3000:])
            log = inst.log_text()[start:]
            fx.check("did not load" not in log and "Failed to load schedule" not in log,
                     "a stored set did not load: %s" % [line for line in log.splitlines() if "load" in line])
            fx.check(not asides(cache_dir), "kept aside: %s" % asides(cache_dir))
            fx.check("caches will be flushed" not in log, "the server's data was dropped at the restart")
            fx.check(agent.stop() == 0, "exit status %s" % agent.status)

            # A damaged stored set: one line about it.
            path = os.path.join(cache_dir, "periodic-schedule")
            with open(path, "r+b") as f:
                data = bytearray(f.read())
                data[len(data) // 2] ^= 1
                f.seek(0)
                f.write(data)
            start = len(inst.log_text())
            agent = kill9.kill9_agent_t(inst).start()
            fx.check(fx.wait_until(lambda: asides(cache_dir), WITHIN, 0.1), "nothing kept aside")
            told = [line for line in inst.log_text()[start:].splitlines()
                    if "periodic-schedule" in line and level_of(line) != "DEBUG"]
            fx.say("the failed load: %s" % told)
            fx.check(len(told) == 1 and level_of(told[0]) == "ERROR" and
                     '[Cache] Entry "periodic-schedule" did not load: ' in told[0] and
                     ('kept aside as "%s"' % asides(cache_dir)[0]) in told[0], "lines: %s" % told)
            fx.check(agent.stop() == 0, "exit status %s" % agent.status)
            agent = None
        finally:
            if agent is not None:
                agent.kill()
            ks.stop()


if __name__ == "__main__":
    fx.run_checks(test_ks_schedule)
