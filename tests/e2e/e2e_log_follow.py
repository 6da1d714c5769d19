#!/usr/bin/env python3
"""Both writers of the agent's log file (the agent's own file logger and the
IPC library's channel, each with a descriptor of its own) follow the file's
name by one rule, so that a person reading the name misses at most about a
second of either's lines.

A standalone agent at the debug level (the IPC library's log at its debug
level too) under a component double that asks for its status every 0.1 s:

  row        what happens to the log file, with no SIGHUP
  link       removed, its name held for 3 s by a link to another file, then
             freed
  folder     removed, its folder made unwritable to the agent's account for
             3 s, then writable again
  rename     renamed away, as a rotation from outside does

  plant      its folder made writable by every account (sticky), and a file
             of another account (uid 4242, writable by all) put at the name
             for 3 s, then taken away and the folder closed again

and, each with a SIGHUP right after the change (a reconfiguration opens
the log at once), as a person or logrotate may leave it:

  root file  renamed away, a new one created root:root 0640 ("create 0640
             root root"), which the agent's account cannot open; after 3 s
             given to the agent's account
  link       removed and a link put at its name; after 3 s removed
  folder     removed and its folder made unwritable; after 3 s writable

In each row, once the name is free (or right after the rename), lines of
both writers are back at the name within BACK_WITHIN seconds (the rule
says one; the slack is for a busy machine), nothing was written through the
link nor into the planted file, and after a removal each writer's first
lines say how many lines it could not write ("N lines could not be written
to the log file", N > 0). After the rename the renamed file stops growing:
no writer stays on it. A SIGHUP while the log cannot be opened ends nothing:
the agent is alive after it, it said so in one ERROR on standard error per
SIGHUP, and every status asked was answered.

Last, an agent started under a file-size limit (RLIMIT_FSIZE, 1 MiB) whose
log is about to reach it: the log reaches the limit, and the agent stays
alive and answers every status asked for 3 s more (a write past the limit
fails; it does not end the agent).
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

HOLD = 3.0
# The rule looks once a second; the rest is slack for a loaded machine (a
# sanitized agent among other busy processes). The old behaviour took a
# minute.
BACK_WITHIN = 10.0
AGENT_LINE = re.compile(r"^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[[0-9a-f]+\] agent[ .]", re.M)
IPC_LINE = re.compile(r"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} \[[^\]\n]+\] ipc ", re.M)
AGENT_LOST = re.compile(r"^\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d \[[0-9a-f]+\] agent\S* WARN \[Logger\] "
                        r"(\d+) lines? could not be written to the log file$", re.M)
IPC_LOST = re.compile(r"\] ipc WARN (\d+) lines? could not be written to the log file$", re.M)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def both_writers(text):
    return bool(AGENT_LINE.search(text)) and bool(IPC_LINE.search(text))


def wait_for_both(path, within):
    """Seconds until the file at path holds lines of both writers, or None."""
    began = time.monotonic()
    if fx.wait_until(lambda: os.path.isfile(path) and not os.path.islink(path) and both_writers(read(path)),
                     within, 0.02):
        return time.monotonic() - began
    return None


OTHER = 4242
UNOPENED = re.compile(r"^.*ERROR .*; its lines are counted and the file is opened as soon as it can be$", re.M)


def hold_by_link(inst, agent, sighup=False):
    elsewhere = os.path.join(inst.state_dir, "elsewhere%s.log" % ("-hup" if sighup else ""))
    os.unlink(inst.log_file)
    os.symlink(elsewhere, inst.log_file)
    if sighup:
        agent.proc.send_signal(signal.SIGHUP)
    time.sleep(HOLD)
    os.unlink(inst.log_file)
    return [elsewhere]


def hold_by_folder(inst, agent, sighup=False):
    os.unlink(inst.log_file)
    os.chmod(inst.state_dir, 0o555)
    try:
        if sighup:
            agent.proc.send_signal(signal.SIGHUP)
        time.sleep(HOLD)
    finally:
        os.chmod(inst.state_dir, 0o755)
    return []


def hold_by_plant(inst, agent):
    os.chmod(inst.state_dir, 0o1777)
    try:
        planted = os.path.join(inst.state_dir, "planted.log")
        with open(planted + ".new", "w") as f:
            f.write("planted\n")
        os.chown(planted + ".new", OTHER, OTHER)
        os.chmod(planted + ".new", 0o666)
        os.rename(planted + ".new", inst.log_file)
        time.sleep(HOLD)
        os.rename(inst.log_file, planted)
    finally:
        os.chmod(inst.state_dir, 0o755)
    return [planted]


def hold_by_root_file(inst, agent):
    """logrotate's "create 0640 root root" with a SIGHUP after it."""
    os.rename(inst.log_file, inst.log_file + ".rotated")
    with open(inst.log_file, "w"):
        pass
    os.chmod(inst.log_file, 0o640)
    agent.proc.send_signal(signal.SIGHUP)
    time.sleep(HOLD)
    os.chown(inst.log_file, fx.NOBODY, fx.NOBODY)
    return []


def row(inst, agent, name, hold, figures):
    """Runs one removal row: the problems found (empty when it held)."""
    problems = []
    untouched = hold(inst, agent)
    if not agent.alive():
        problems.append("the agent ended (status %s)" % agent.proc.poll())
        return problems
    took = wait_for_both(inst.log_file, BACK_WITHIN)
    figures.append("%s: both writers' lines back at the name %s after it was freed" %
                   (name, "%.2f s" % took if took is not None else "not within %.0f s" % BACK_WITHIN))
    if took is None:
        problems.append("lines of both writers not back within %.0f s" % BACK_WITHIN)
    for path in untouched:
        if AGENT_LINE.search(read(path)) or IPC_LINE.search(read(path)):
            problems.append("written through the link or into the planted file: %s" % path)
    # Each writer's note comes with its first line once the file is back.
    fx.wait_until(lambda: AGENT_LOST.search(read(inst.log_file)) and IPC_LOST.search(read(inst.log_file)),
                  BACK_WITHIN)
    text = read(inst.log_file)
    for writer, pattern in (("agent", AGENT_LOST), ("ipc", IPC_LOST)):
        m = pattern.search(text)
        if not m:
            problems.append("no line of the %s writer says how many lines it could not write" % writer)
        elif int(m.group(1)) == 0:
            problems.append("the %s writer says 0 lines" % writer)
        else:
            figures.append("%s: the %s writer could not write %s lines" % (name, writer, m.group(1)))
    return problems


def rename_row(inst, figures):
    problems = []
    rotated = inst.log_file + ".1"
    os.rename(inst.log_file, rotated)
    took = wait_for_both(inst.log_file, BACK_WITHIN)
    figures.append("rename: both writers' lines at the name %s after the rename" %
                   ("%.2f s" % took if took is not None else "not within %.0f s" % BACK_WITHIN))
    if took is None:
        problems.append("lines of both writers not at the name within %.0f s" % BACK_WITHIN)
        return problems
    # Whatever a writer had under way when it looked lands before it looked:
    # a second and a little more, then the renamed file stays as it is.
    time.sleep(1.5)
    size = os.path.getsize(rotated)
    time.sleep(2.0)
    grown = os.path.getsize(rotated) - size
    if grown:
        problems.append("the renamed file still grows (%d bytes in 2 s)" % grown)
    text = read(inst.log_file)
    if AGENT_LOST.search(text) or IPC_LOST.search(text):
        problems.append("lines counted lost after a rename")
    return problems


def run(inst):
    inst.install()
    conf = fx.standalone_conf(inst, level="debug")
    conf["Logging"]["IPCLevel"] = "debug"
    inst.write_agent_conf(conf)
    results = []
    figures = []
    agent = fx.agent_t(inst)
    agent.start()
    poller = fx.status_poller_t(inst.agent_address(), period=0.1).start()
    try:
        fx.check(fx.wait_until(lambda: both_writers(read(inst.log_file)), 60),
                 "the log file never held lines of both writers")
        for name, hold in (("link", hold_by_link), ("folder", hold_by_folder), ("plant", hold_by_plant)):
            problems = row(inst, agent, name, hold, figures)
            results.append(("row " + name, "; ".join(problems) or None))
        problems = rename_row(inst, figures)
        results.append(("row rename", "; ".join(problems) or None))
        hups = (("SIGHUP root file", hold_by_root_file),
                ("SIGHUP link", lambda i, a: hold_by_link(i, a, sighup=True)),
                ("SIGHUP folder", lambda i, a: hold_by_folder(i, a, sighup=True)))
        for name, hold in hups:
            if agent.alive():
                problems = row(inst, agent, name, hold, figures)
            else:
                problems = ["the agent had ended"]
            results.append(("row " + name, "; ".join(problems) or None))
        said = len(UNOPENED.findall(agent.stderr_text()))
        results.append(("one ERROR on standard error for each SIGHUP that could not open the log",
                        None if said == len(hups) else "%d such lines for %d" % (said, len(hups))))
        failures = poller.failures[:]
        results.append(("every status asked was answered",
                        None if not failures and poller.delays else "%d failed: %s" % (len(failures), failures[:3])))
    finally:
        poller.stop()
        status = agent.stop()
    results.append(("SIGTERM ends the agent with status 0",
                    None if status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    results += file_size_limit(inst, figures)
    return fx.report_results(results, figures, inst)


LIMIT = 1 << 20


def file_size_limit(inst, figures):
    """An agent under RLIMIT_FSIZE whose log reaches the limit."""
    results = []
    os.unlink(inst.log_file)
    with open(inst.log_file, "w") as f:
        f.write(("x" * 99 + "\n") * ((LIMIT - 16384) // 100))
    os.chown(inst.log_file, fx.NOBODY, fx.NOBODY)
    agent = fx.agent_t(inst, fsize=LIMIT)
    agent.start()
    poller = fx.status_poller_t(inst.agent_address(), period=0.1).start()
    try:
        reached = fx.wait_until(lambda: os.path.getsize(inst.log_file) >= LIMIT, 120)
        results.append(("the log reaches the file-size limit", None if reached else
                        "%d bytes after 120 s" % os.path.getsize(inst.log_file)))
        asked = len(poller.delays)
        time.sleep(3.0)
        answered = len(poller.delays) - asked
        figures.append("file-size limit: %d statuses answered in the 3 s after the log reached it" % answered)
        alive = agent.alive()
        results.append(("under the file-size limit the agent stays alive and answers",
                        None if alive and answered > 0 and not poller.failures else
                        "alive %s, %d answered, failures %s" % (alive, answered, poller.failures[:3])))
    finally:
        poller.stop()
        status = agent.stop()
    results.append(("under the file-size limit SIGTERM ends the agent with status 0",
                    None if status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    return results


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        return run(inst)


if __name__ == "__main__":
    sys.exit(main())
