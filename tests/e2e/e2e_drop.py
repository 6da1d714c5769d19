#!/usr/bin/env python3
"""The KS server double drops the agent's connection in the middle of a
command, at each point of the table below, once with a FIN and once with a
reset. The agent is installed under the prefix and runs as uid 65534 against
the double's demo scenario in its drop mode (testbed/ks_server.py --drops).

  point       how the agent gets there              what it must send again
  handshake   SIGHUP: a new connection; dropped     (nothing was pending)
              right after its PROTOCOL answer
  config      SIGHUP: a new connection; dropped     the GETCONFIG
              after half of a CONFIG line
  statistics  a component's Globalstat; dropped     the same STATISTICS line
              before the ACCEPTED
  srs         an announced update; dropped inside   ARQ_UPDATE for the same
              the first SRS_UPDATE body             revision, when announced
  arq         an announced update; dropped right    again
              after the ARQ_UPDATE

Each time: the status a local component reads shows the link down (code 1);
exactly one new connection comes, after the reconnect delay (1 second after
a lost connection, 30 seconds after a failed attempt); it logs in and sends
the login requests again; what was pending is sent again. A broken download
ends the updater's run with SRS_FAIL, leaves no ".tmp" file and the update
registry as it was, and the next announcement of that revision installs it.
The double never sees two connections at once, and the agent ends cleanly
under the sanitizers.
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_ks_road as road  # noqa: E402

WITHIN = 90
LOSS_DELAY = 1.0
FAILURE_DELAY = 30.0
# A reconnection may come late on a loaded machine (a sanitized agent among
# other busy processes), never early: the delay the agent chose is read from
# its log.
DELAY_SLACK = 60.0
LOGIN_REQUESTS = ["GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"]
PRODUCT = "10-vxlbases"
SRS_FAIL = "[Updater] Entering state INACTIVE on event SRS_FAIL"

# point: (trigger, delay before the next attempt)
DROP_POINTS = [
    ("handshake", "sighup", FAILURE_DELAY),
    ("config", "sighup", LOSS_DELAY),
    ("statistics", "globalstat", LOSS_DELAY),
    ("srs", "announce", LOSS_DELAY),
    ("arq", "announce", LOSS_DELAY),
]


class drop_double_t(road.ks_road_double_t):
    """The double in its drop mode: orders go to its standard input."""

    def __init__(self, directory):
        super().__init__(directory, ["--drops"], subprocess.PIPE)

    def order(self, point, how):
        self.proc.stdin.write(("%s\n" % json.dumps({"point": point, "how": how})).encode())
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.stdin:
            self.proc.stdin.close()
        super().stop()

    def logins(self):
        return [r["conn"] for r in self.events("logged in")]


class drop_status_sampler_t:
    """A local component asking for the agent's status every period on a
    connection of its own: (time asked, time answered, state, code) of
    every answer."""

    def __init__(self, path, period=0.1):
        self.path = path
        self.period = period
        self.samples = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            asked = time.time()
            try:
                c = fx.ipc_connection_t(self.path, 30)
                try:
                    result, state, code = c.agent_status()
                finally:
                    c.close()
                if result == fx.RESULT_OK:
                    self.samples.append((asked, time.time(), state, code))
                else:
                    self.failures.append("result %d" % result)
            except Exception as e:
                self.failures.append("%s: %s" % (type(e).__name__, e))
            self._stop.wait(self.period)

    def between(self, start, end):
        """The answers to requests asked after start and answered before
        end."""
        return [s for s in list(self.samples) if start <= s[0] and s[1] <= end]

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def drop_read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def drop_tmp_files(directory):
    try:
        return sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))
    except FileNotFoundError:
        return []


def drop_row(ks, inst, agent, status, point, trigger, delay, how):
    """One row: returns (reconnect delay in seconds, what was sent again)."""
    build = inst.build
    registry_path = os.path.join(build.path("CACHE_DIR"), "registry")
    download_dir = os.path.join(build.path("CACHE_DIR"), "cache")
    mark = len(ks.records())
    log_mark = len(inst.log_text())
    registry = drop_read(registry_path)
    failures = inst.log_text().count(SRS_FAIL)
    ks.order(point, how)

    def since(event):
        return [r for r in ks.records()[mark:] if r.get("event") == event]

    if trigger == "sighup":
        os.kill(agent.pid, signal.SIGHUP)
    elif trigger == "globalstat":
        rc, out = inst.run_component("iam=12", "globalstat")
        fx.check(rc == 0 and "globalstat: result 1" in out, "globalstat: exit %d: %s" % (rc, out))
    ks.wait(lambda: since("drop"), "the drop at %s" % point)
    drop = since("drop")[0]
    fx.check(drop["point"] == point and drop["how"] == how, "drop: %s" % drop)

    # The update's run ends with SRS_FAIL, nothing half written, the
    # registry untouched; looked at before the next announcement can land.
    if point in ("srs", "arq"):
        ks.wait(lambda: inst.log_text().count(SRS_FAIL) > failures, "SRS_FAIL after the broken download")
        fx.check(not drop_tmp_files(download_dir), "left behind: %s" % drop_tmp_files(download_dir))
        fx.check(drop_read(registry_path) == registry, "the registry changed after a failed download")

    # Exactly one new connection, after the delay, logs in again.
    def reconnected():
        opens = [r for r in since("open") if r["conn"] > drop["conn"]]
        return opens and set(r["conn"] for r in opens) & set(ks.logins())
    ks.wait(reconnected, "a login after the drop")
    new = [r for r in since("open") if r["conn"] > drop["conn"]][0]
    conn = new["conn"]
    took = new["t"] - drop["t"]
    fx.check(delay - 0.3 <= took <= delay + DELAY_SLACK,
             "reconnected %.2f s after the drop, expected %.0f s" % (took, delay))
    chosen = re.findall(r"\[Connector\] Will reconnect in (\d+) seconds\.", inst.log_text()[log_mark:])
    fx.check(chosen and int(chosen[-1]) == delay, "reconnect delays logged: %s, expected %.0f" % (chosen, delay))
    ks.wait(lambda: all(w in ks.commands({conn}) for w in LOGIN_REQUESTS) and
            "AGENTSTATUS" in ks.words({conn}), "the login requests and status reports again")
    sent = ks.commands({conn})
    fx.check(road.in_order(sent, LOGIN_REQUESTS), "login requests out of order: %s" % sent)

    # What was pending goes out again on the new connection.
    resent = "-"
    dropped = drop["text"].split(" ", 1)[1]  # without the command's number
    if point == "config":
        resent = dropped
        fx.check(resent in sent, "%s not sent again: %s" % (resent, sent))
    elif point == "statistics":
        ks.wait(lambda: "ACCEPTED to STATISTICS" in [r["step"] for r in ks.events("step") if r["conn"] == conn],
                "the STATISTICS sent again and accepted")
        again = [r["text"].split(" ", 1)[1] for r in ks.lines({conn}) if r["word"] == "STATISTICS"]
        fx.check(again == [dropped], "STATISTICS again: %s, dropped: %s" % (again, dropped))
        resent = "STATISTICS"
    elif point in ("srs", "arq"):
        arq = next(r for r in ks.records()[mark:] if r.get("word") == "ARQ_UPDATE" and r["text"] == drop["text"])
        revision = bytes.fromhex(arq["body"]).decode("latin-1").split(" ")[0]
        ks.wait(lambda: any(s == "%s installed at revision %s" % (PRODUCT, revision)
                            for s in [r["step"] for r in ks.records()[mark:] if r.get("event") == "step"]),
                "revision %s installed after the next announcement" % revision)
        arqs = [r for r in ks.records()[mark:] if r.get("word") == "ARQ_UPDATE"]
        fx.check(len(arqs) == 2 and arqs[0]["body"] == arqs[1]["body"] and arqs[1]["conn"] > drop["conn"],
                 "ARQ_UPDATE: %s" % [(r["conn"], r["text"]) for r in arqs])
        states = [r for r in ks.records()[mark:] if r.get("word") == "ANF_STATE"]
        fx.check(states and (" %s S %s" % (revision, PRODUCT)) in states[-1]["text"],
                 "last ANF_STATE: %s" % (states[-1]["text"] if states else None))
        fx.check(not drop_tmp_files(download_dir), "left behind: %s" % drop_tmp_files(download_dir))
        resent = "ARQ_UPDATE r%s" % revision

    # The status that a local component read: the link down (code 1) from
    # the drop until the new connection, then up again (code 0).
    seen = status.between(drop["t"], new["t"])
    fx.check(any(s[3] == 1 for s in seen), "no status with code 1 after the drop: %s" % seen)
    late = [s for s in seen if s[0] > drop["t"] + 0.5 and s[3] != 1]
    fx.check(not late, "status while the link was down: %s" % late)
    fx.check(fx.wait_until(lambda: status.between(new["t"], time.time() + 1) and
                           status.between(new["t"], time.time() + 1)[-1][3] == 0, WITHIN, 0.1),
             "status after the reconnection: %s" % status.between(new["t"], time.time() + 1)[-5:])
    opens = [r["conn"] for r in ks.records()[mark:] if r.get("event") == "open" and r["conn"] > drop["conn"]]
    fx.check(opens == [conn], "connections after the drop: %s" % opens)
    return took, resent


def test_drops():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        inst.install(update_scenario={"answer": "vxltoday.upd\nvxlebase.upd\ntimestamp", "check": True,
                                      "exit": 61})
        os.chown(os.path.dirname(build.path("UPDATE_SCRIPT")), fx.NOBODY, fx.NOBODY)
        with drop_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(road.ks_conf(inst, ks))
            with fx.agent_t(inst, ready_within=WITHIN) as agent:
                # Logged in, and the scenario's first update installed.
                ks.wait(lambda: any(s.startswith(PRODUCT + " installed") for s in ks.steps()),
                        "the first update installed")
                with drop_status_sampler_t(inst.agent_address()) as status:
                    fx.check(fx.wait_until(lambda: status.samples and status.samples[-1][3] == 0, WITHIN),
                             "status before the drops: %s" % status.samples[-3:])
                    for point, trigger, delay in DROP_POINTS:
                        for how in ("fin", "rst"):
                            try:
                                took, resent = drop_row(ks, inst, agent, status, point, trigger, delay, how)
                            except fx.check_failed_t as e:
                                raise fx.check_failed_t("%s/%s: %s" % (point, how, e))
                            fx.say("drop %-10s %s: reconnected after %5.2f s (delay %2.0f s), sent again: %s" %
                                   (point, how, took, delay, resent))
                    fx.check(not status.failures, "status requests failed: %s" % status.failures[:5])
                opens = ks.events("open")
                fx.check(all(not r["others"] for r in opens),
                         "two connections at once: %s" % [r for r in opens if r["others"]])
                errors = [(r["conn"], r["text"], r["errors"]) for r in ks.records() if r.get("errors")]
                fx.check(not errors, "the double found faults: %s" % errors)
                fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-6000:]))
            stderr = agent.stderr_text()
            for bad in ("AddressSanitizer", "LeakSanitizer", "runtime error"):
                fx.check(bad not in stderr, "%s in the agent's stderr: %s" % (bad, stderr[-6000:]))


if __name__ == "__main__":
    fx.run_checks(test_drops)
