#!/usr/bin/env python3
"""The KS demo of scripts/run: the agent's main job against the testbed's KS
server double, installed under the run build's private prefix the way the
end-to-end tests install it (tests/e2e), and run as nobody (uid 65534).

    scripts/demo_ks.py BUILD_DIR LIMIT_SECONDS

It installs the suite (update script, scanner and vexil-rozad at their fixed
paths, the common ini, virus bases and engine, a metaconfig of applications
10 and 12), starts the double with the demo scenario, writes agent.conf,
starts the agent and reads its start report as the component monitor does,
runs a component of application 12 that asks for its configuration and
rights and subscribes, shows the double's steps and the agent's log, and
follows the road:

  1  first start: registration, "pwd" kept, login
  2  the login requests and reports; the start report; the component served
  3  the bases update, fetched, installed and reported
  4  the scheduled scan, about a minute after the schedule
  5  SIGTERM: exit 0 and no pid file; a second start logs in without
     registering and repeats no report the double had accepted

Once steps 1-4 happened (or at the limit) it stops the agent with SIGTERM,
does the second start, and prints each step with whether it happened.
Whatever else ends it early (Ctrl-C, SIGHUP, SIGTERM, its output closed, an
error) it stops the agent with SIGTERM and the double and leaves no process
of its own; there is then no second start. The installation stays in the
prefix for a look afterwards.
"""
import os
import signal
import sys


class demo_ended_t(BaseException):
    """Raised in the main thread by what ends the demo early: a signal, or
    its output gone (a closed pipe or terminal)."""


# Why the demo ends early (None while it runs on); once it is set, a further
# signal changes nothing. Until the demo is armed (its clean-up ready to
# run), and while a clean-up runs, a signal is only noted: arming, or going
# on after the clean-up, raises it.
_ending = None
_ending_reason = None
_cleaning = False
_armed = False


def _on_signal(signum, _frame):
    global _ending
    if _ending is None:
        _ending = _ending_reason or signal.Signals(signum).name
        if _armed and not _cleaning:
            raise demo_ended_t(_ending)


def catch_endings():
    for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(s, _on_signal)


def arm():
    """From here on a signal ends the demo at once; one that came before
    ends it now."""
    global _armed
    _armed = True
    if _ending is not None:
        raise demo_ended_t(_ending)


class held_t:
    """A step a signal must not cut in two (a child started, but its pid not
    yet known): a signal during it is noted and ends the demo right after
    it."""

    def __enter__(self):
        global _armed
        _armed = False

    def __exit__(self, kind, _value, _tb):
        global _armed
        if kind is None:
            arm()
        else:
            _armed = True
        return False


# A shell starts a background command with SIGINT ignored: Ctrl-C, a
# hang-up and SIGTERM are caught before anything else, so that none is lost
# while the rest loads (scripts/run passes a signal on once they are).
if __name__ == "__main__":
    catch_endings()
    # Said to whoever passes signals on (scripts/run): none is lost now.
    _caught = os.environ.pop("VEXIL_DEMO_CAUGHT", "")
    if _caught:
        try:
            open(_caught, "w").close()
        except OSError:
            pass

import json  # noqa: E402
import re  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

# Nothing is written into the source tree.
sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "testbed"))
import e2e_fixture as fx  # noqa: E402
import e2e_ks_road as road  # noqa: E402
import ks_double  # noqa: E402

STEPS = {
    1: "first start: registration, \"pwd\" stored, login",
    2: "login requests and reports, start report 0x20, component served",
    3: "bases update: SNF_UPDATE ARQ_UPDATE ACK_RANGE, script, new revision",
    4: "scheduled scan: BEGIN VIRUS STATISTICS END, CSTART CEND, JOBEXECUTED",
    5: "SIGTERM: exit 0, no pid file; second start without NEWBIE",
}


def begin_cleanup(cleaning=True):
    """From here on a signal ends nothing: the clean-up runs whole. Going on
    after it (cleaning=False) ends the demo when a signal came meanwhile (or
    its output closed): then there is no next step."""
    global _cleaning, _ending
    _cleaning = cleaning
    if not cleaning and _armed:
        # The output found closed: its signal may still be on its way.
        if _ending is None and _output_gone:
            _ending = _ending_reason
        if _ending is not None:
            raise demo_ended_t(_ending)


# Lines come from several threads (the followers, the component's reader,
# the road): each goes out whole, in one write under one lock. When the
# output has gone, the demo ends (through the main thread) and says nothing
# more.
_say_lock = threading.Lock()
_output_gone = False


def say(text):
    global _output_gone, _ending_reason
    with _say_lock:
        if _output_gone:
            return
        try:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
            return
        except OSError:
            _output_gone = True
            _ending_reason = "output closed"
            # Nothing can be written to it any more, not even at exit.
            try:
                os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            except OSError:
                pass
    # The main thread takes it as it takes a signal.
    os.kill(os.getpid(), signal.SIGTERM)


def stop_children(within=10.0):
    """Ends every process this one started that is still there (each was
    asked to stop before; this is what makes sure none is left)."""
    def children():
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[1]) == os.getpid() and fields[0] != "Z":
                found.append(int(entry))
        return found
    def send(pids, signum):
        for pid in pids:
            try:
                os.kill(pid, signum)
            except OSError:
                pass
    pids = children()
    send(pids, signal.SIGTERM)
    deadline = time.monotonic() + within
    while pids and time.monotonic() < deadline:
        time.sleep(0.05)
        pids = children()
    send(pids, signal.SIGKILL)


def demo_build(build_dir):
    """The run build's fixed paths and programs, in the form the end-to-end
    fixture reads (its checks apply: the prefix must be the one scripts/prefix
    made for this build, and the demo runs as root)."""
    paths = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"(VEXIL_[A-Z_]+):(?:STRING|PATH|FILEPATH)=(.*)$", line.rstrip("\n"))
            if m:
                paths[m.group(1)] = m.group(2)
    paths["_"] = ""
    programs = {
        "agent": os.path.join(build_dir, "agent/vexil-agent"),
        "rozad": os.path.join(build_dir, "rozad/vexil-rozad"),
        "scanner": os.path.join(build_dir, "testbed/testbed_scanner"),
        "local_component": os.path.join(build_dir, "testbed/testbed_local_component"),
        "component_monitor": os.path.join(build_dir, "testbed/testbed_component_monitor"),
    }
    where = os.path.join(build_dir, "demo_build.json")
    with open(where, "w") as f:
        json.dump({"paths": paths, "programs": programs, "source_root": ROOT, "binary_dir": build_dir,
                   "sanitized": "OFF"}, f, indent=1)
    os.environ["VEXIL_E2E_BUILD"] = where
    return fx.build_t.load()


class follower_t:
    """Prints the lines a file gains, each through show(line), from a thread."""

    def __init__(self, path, show):
        self.path, self.show = path, show
        self._file, self._pending = None, ""
        # One reader at a time: the thread, or drain() from the road.
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def drain(self):
        """Shows every whole line the file holds now."""
        with self._lock:
            if self._file is None:
                try:
                    self._file = open(self.path, errors="replace")
                except FileNotFoundError:
                    return
            self._pending += self._file.read()
            *lines, self._pending = self._pending.split("\n")
            for line in lines:
                self.show(line)

    def _run(self):
        while True:
            stopping = self._stop.is_set()
            self.drain()
            if stopping:
                break
            self._stop.wait(0.1)
        with self._lock:
            if self._file is not None:
                self._file.close()
                self._file = None

    def stop(self):
        self._stop.set()
        self._thread.join()


def settle(followers, path, within=5.0):
    """After the agent ended: the double still decodes what the agent sent
    last. Waits until the double's log has not grown for a moment (at most
    `within` seconds), then shows what every follower has not shown yet, so
    that no line of the run comes after what is said about its end."""
    def size():
        try:
            return os.stat(path).st_size
        except FileNotFoundError:
            return 0
    deadline = time.monotonic() + within
    last, quiet_since = size(), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - quiet_since < 0.3:
        time.sleep(0.05)
        now = size()
        if now != last:
            last, quiet_since = now, time.monotonic()
    for f in followers:
        f.drain()


def show_ks(line):
    try:
        r = json.loads(line)
    except ValueError:
        return
    what = r.get("text") or r.get("step") or "%s %s" % (r.get("event"), r.get("id") or r.get("why") or "")
    say("   ks| connection %s: %s" % (r.get("conn"), what))


class road_t:
    """What the double and the installation show of the road so far."""

    def __init__(self, build, inst, ks):
        self.build, self.inst, self.ks = build, inst, ks
        self.ready = False  # the monitor read 0x20
        self.component = ""  # the component double's output
        self.done = {n: False for n in STEPS}
        self.first = set()
        self.account = None

    def update(self):
        ks, build = self.ks, self.build
        registered = ks.events("registered")
        if registered and self.account is None:
            self.account = registered[0]["id"]
        if self.account is not None:
            self.first = road.conns_of(ks, "logged in", self.account) if not self.first else self.first
        first = self.first
        self.done[1] = (len(registered) == 1 and bool(first) and
                        os.path.exists(os.path.join(build.path("CACHE_DIR"), "pwd")))
        words, commands = ks.words(first), ks.commands(first)
        self.done[2] = (self.done[1] and self.ready and
                        road.in_order(words, ["NEWBIE", "LOGIN", "OFFLINEDONE"]) and
                        road.in_order(commands, road.LOGIN_REQUESTS) and
                        all(c in commands for c in ("GETCONFIG 10", "GETCONFIG 12")) and
                        all(w in words for w in ["INSTALLED", "ANF_STATE"] + road.STATUS_REPORTS) and
                        "Filter/Level" in self.component and "rights: result 1" in self.component)
        seen = road.scan_reports(ks, first)
        scan = [w for w, _ in seen]
        self.done[4] = road.scan_ended(seen) and road.scan_in_order(scan)
        steps = ks.steps()
        record = self.inst.update_record() or {}
        fetched = [i for i, c in enumerate(commands) if c == "ARQ_UPDATE " + road.PRODUCT]
        self.done[3] = (any(s.startswith(road.PRODUCT + " installed") for s in steps) and
                        record.get("stdin") == "0a00" and bool(fetched) and
                        "VIRUSBASES" in words[fetched[0]:])
        return all(self.done[n] for n in (1, 2, 3, 4))


def report_key(record):
    """A report as the double decoded it, without its command number: the
    same report sent again has the same key (its stamp included)."""
    return record["word"], tuple(record["params"])


def accepted_reports(ks, conns):
    """The reports the double accepted on those connections: each ACCEPTED
    step answers the oldest unanswered report of its word there."""
    waiting, accepted = {}, set()
    for r in ks.records():
        if r.get("conn") not in conns:
            continue
        if r.get("word") in road.STAT_REPORTS:
            waiting.setdefault((r["conn"], r["word"]), []).append(report_key(r))
        elif r.get("event") == "step" and r["step"].startswith("ACCEPTED to "):
            pending = waiting.get((r["conn"], r["step"][len("ACCEPTED to "):]))
            if pending:
                accepted.add(pending.pop(0))
    return accepted


def run_component(inst, seconds, road_state, procs):
    """A component of application 12: its configuration, its rights, and a
    subscription it listens to for a few seconds."""
    proc = subprocess.Popen([inst.local_component, "pid:" + inst.build.path("PID_FILE"), "iam=12",
                             "config=12:filter", "rights=5", "subscribe=%d" % seconds],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            cwd="/", user=fx.NOBODY, group=fx.NOBODY, extra_groups=[])
    procs.append(proc)
    for line in proc.stdout:
        road_state.component += line
        say("[demo] component| " + line.rstrip("\n"))
    proc.wait()


def stop_component(proc):
    """SIGTERM, on which the component removes its socket folder, and
    SIGKILL only when it will not end."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: demo_ks.py BUILD_DIR LIMIT_SECONDS")
    # A session of its own: a Ctrl-C at the terminal reaches this script
    # (scripts/run passes it on), not the agent and the double, which the
    # script then stops itself.
    try:
        os.setsid()
    except OSError:
        pass
    try:
        return run()
    finally:
        begin_cleanup()
        stop_children()


def run():
    status = {n: False for n in STEPS}
    agents, components, followers = [], [], []
    inst = ks = state = None
    ended = None  # why the demo ended early
    second_began = False
    try:
        arm()
        build = demo_build(os.path.abspath(sys.argv[1]))
        limit = int(sys.argv[2])
        inst = fx.installation_t(build)
        _, env = road.install_road(inst)
        say("[demo] installed under %s: vexil-agent, vexil-rozad, the scanner and update script doubles, "
            "the common ini, virus bases and engine, applications 10 and 12" % build.prefix)
        ks = ks_double.demo_double_t(os.path.join(inst.state_dir, "ks"))
        conf = road.ks_conf(inst, ks)
        inst.write_agent_conf(conf)
        say("[demo] KS server double on 127.0.0.1:%d (scenario testbed/ks_scenario); agent.conf at %s" %
            (ks.port, build.path("AGENT_CONF")))
        followers.append(follower_t(ks.log_path, show_ks))
        followers.append(follower_t(inst.log_file, lambda line: say("  log| " + line)))
        state = road_t(build, inst, ks)
        agent = fx.agent_t(inst, env=env, ready_within=60)
        agents.append(agent)
        began = time.monotonic()
        say("[demo] starting the agent as nobody; the road takes a little over a minute "
            "(limit %d s, Ctrl-C stops it)" % limit)
        # Its pid is known before a signal can end the demo, so that the
        # clean-up stops it first whatever the moment.
        with held_t():
            agent.launch()
        agent.wait_ready()
        state.ready = True
        say("[demo] the monitor read the agent's start report 0x20")
        # The component once the login's data is there.
        fx.wait_until(lambda: state.update() or state.done[1] and "GETCONFIG 12" in ks.commands(state.first),
                      max(1, limit - (time.monotonic() - began)), 0.2)
        component = threading.Thread(target=run_component, args=(inst, 5, state, components), daemon=True)
        component.start()
        fx.wait_until(state.update, max(1, limit - (time.monotonic() - began)), 0.5)
        component.join(30)
        state.update()
        pid_file = build.path("PID_FILE")
        # The agent is stopped whole whatever comes now.
        begin_cleanup()
        say("[demo] SIGTERM to the agent")
        code = agent.stop()
        settle(followers, ks.log_path)
        gone = not os.path.exists(pid_file)
        say("[demo] agent exit status %s, pid file %s" % (code, "removed" if gone else "left behind"))
        if code == 0 and gone:
            begin_cleanup(False)
            # The second start: the kept account logs in, without NEWBIE and
            # without repeating a report the double accepted. (A report the
            # first run stored unanswered at its stop goes out now: the
            # double sends no expiry, so this start drops the server's data,
            # but not the reports.)
            known = set(state.first)
            accepted = accepted_reports(ks, known)
            say("[demo] second start")
            second_began = True
            again = fx.agent_t(inst, ready_within=60)
            agents.append(again)
            with held_t():
                again.launch()
            try:
                again.wait_ready()
                ok = fx.wait_until(lambda: len(road.conns_of(ks, "logged in", state.account)) > len(known) and
                                   "AGENTSTATUS" in ks.words(road.conns_of(ks, "logged in", state.account) -
                                                             known), 60, 0.2)
                second = road.conns_of(ks, "logged in", state.account) - known
                words = ks.words(second)
                repeated = [r["text"] for r in ks.lines(second) if report_key(r) in accepted]
                if repeated:
                    say("[demo] accepted reports sent again: %s" % repeated)
                second_ok = (ok and "LOGIN" in words and "NEWBIE" not in words and
                             len(ks.events("registered")) == 1 and bool(accepted) and not repeated)
                say("[demo] SIGTERM to the agent")
                begin_cleanup()
            finally:
                again.stop()
            settle(followers, ks.log_path)
            gone = not os.path.exists(pid_file)
            say("[demo] agent exit status %s, pid file %s" % (again.status, "removed" if gone else "left behind"))
            status[5] = second_ok and again.status == 0 and gone
            # Its output closed or a signal during this clean-up: it ended
            # early all the same.
            begin_cleanup(False)
    except demo_ended_t as e:
        ended = "interrupted (%s)" % e
    except Exception as e:  # an agent that did not start, an installation that failed, ...
        ended = "%s" % e if isinstance(e, fx.check_failed_t) else "%s: %s" % (type(e).__name__, e)
    finally:
        # Whatever ended the demo: the agent first (SIGTERM, as at a normal
        # end), then the component and the double, before anything is said.
        begin_cleanup()
        if ended is not None:
            say("[demo] %s" % ended)
        for a in agents:
            if a.alive():
                say("[demo] SIGTERM to the agent")
                say("[demo] agent exit status %s" % a.stop())
        for p in components:
            stop_component(p)
        if ks is not None:
            settle(followers, ks.log_path)
        for f in followers:
            f.stop()
        if ks is not None:
            ks.stop()
    # Steps 1 to 4 as far as they came, also when the demo ended early.
    if state is not None:
        try:
            state.update()
        except Exception:
            pass
        for n in (1, 2, 3, 4):
            status[n] = state.done[n]
    if ended is not None:
        if second_began:
            status[5] = False
            say("[demo] ended early, during the second start")
        else:
            say("[demo] ended early: no second start")
    say("")
    say("== The road")
    for n in STEPS:
        say("  %d. %-72s %s" % (n, STEPS[n], "yes" if status[n] else "NO"))
    if inst is not None and ks is not None:
        say("Logs: the agent's %s, the double's %s" % (inst.log_file, ks.log_path))
    return 0 if all(status.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
