#!/usr/bin/env python3
"""The KS demo of scripts/run (scripts/demo_ks.py) ended early at three
moments: by SIGINT as soon as it catches signals (still loading), by SIGTERM
while the KS server double starts, and by SIGINT once the component runs
beside the agent. Each time it says why it ended, says "ended early: no
second start", prints the road with the steps that happened before the end
(the first start, at least, once the component ran), exits 1 without a traceback, and
leaves no process of its session and no socket folder of the component.
"""
import glob
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo_ks.py")
LIMIT = 600


def catches(pid, signum):
    """Whether the process has a handler for the signal (its SigCgt mask)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def session_members(sid):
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
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def run_demo(build_dir, signum, when):
    """Starts the demo, sends signum once `when(output)` holds, and returns
    (exit status, output, processes left in its session)."""
    # As scripts/run starts it: a background command, SIGINT ignored until
    # the demo catches it.
    proc = subprocess.Popen([sys.executable, "-B", DEMO, build_dir, str(LIMIT)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    output, sent = b"", False
    deadline = time.monotonic() + 300
    try:
        while time.monotonic() < deadline:
            if not sent and catches(proc.pid, signum) and when(output.decode(errors="replace")):
                os.kill(proc.pid, signum)
                sent = True
            ready, _, _ = select.select([proc.stdout], [], [], 0.02)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
        code = proc.wait(120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    # What the demo started ends with it; a moment for the last to go.
    fx.wait_until(lambda: not session_members(proc.pid), 10, 0.1)
    return code, output.decode(errors="replace"), session_members(proc.pid)


def check_ended(code, out, reason, left, before, first_start):
    fx.check(code == 1, "exit status %s" % code)
    fx.check("Traceback" not in out, "a traceback:\n" + out[-3000:])
    fx.check("[demo] interrupted (%s)" % reason in out, "no 'interrupted (%s)':\n%s" % (reason, out[-3000:]))
    fx.check("[demo] ended early: no second start" in out, "no 'ended early' line:\n" + out[-3000:])
    road = out[out.find("== The road"):]
    fx.check(out.find("== The road") > out.find("ended early"), "no road after the end:\n" + out[-3000:])
    marks = [line.split()[-1] for line in road.splitlines()[1:6]]
    fx.check(len(marks) == 5, "the road:\n" + road)
    # The first start's steps as far as they came (the update may follow
    # at once); the scan, a minute later, and the second start never.
    expected = marks[:3] if first_start else ["NO"] * 3
    fx.check(marks[0] == ("yes" if first_start else "NO") and marks == expected + ["NO", "NO"],
             "the steps shown: %s\n%s" % (marks, out[-4000:]))
    fx.check(not left, "processes left: %s" % left)
    stray = sorted(set(glob.glob("/tmp/vx_component_*")) - before)
    fx.check(not stray, "socket folders left: %s" % stray)


def main():
    build_dir = fx.build_t.load().binary_dir
    rows = [
        ("at its start", signal.SIGINT, "SIGINT", lambda out: True, False),
        ("while the double starts", signal.SIGTERM, "SIGTERM", lambda out: "[demo] installed under" in out,
         False),
        ("once the component runs", signal.SIGINT, "SIGINT", lambda out: "[demo] component| " in out, True),
    ]
    results = []
    for name, signum, reason, when, first_start in rows:
        before = set(glob.glob("/tmp/vx_component_*"))
        try:
            code, out, left = run_demo(build_dir, signum, when)
            check_ended(code, out, reason, left, before, first_start)
            results.append((name, None))
        except Exception as e:
            results.append((name, "%s: %s" % (type(e).__name__, e)))
    for name, error in results:
        fx.say("%s %s%s" % ("ok" if error is None else "FAILED", name, "" if error is None else ": " + error))
    failed = sum(1 for r in results if r[1] is not None)
    fx.say("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
