#!/usr/bin/env python3
"""The demos of scripts/run ended early.

The KS demo (scripts/demo_ks.py): by SIGINT as soon as it catches signals
(still loading), by SIGTERM while the KS server double starts, by SIGTERM
while the agent starts (its start held up between fork and exec, so that
the signal lands before the agent's pid is known), and by SIGINT once the
component runs beside the agent. Each time it says why it ended, stops the
agent with SIGTERM if one was started, says "ended early: no second start",
prints the road with the steps that happened before the end (the first
start, at least, once the component ran), exits 1 without a traceback, and
leaves no process of its session and no socket folder of the component.
Its output closed while the first run is being stopped: it makes no second
start (the agent's log file is opened once) and exits 1.

The standalone demo (scripts/demo_standalone, which scripts/run --standalone
runs in its own process): SIGTERM or a hang-up of the script stops the
component monitor and the agent, whose pid file is removed, before the
script ends.

scripts/run itself, on a stand-in tree (its scripts, and a project whose
build only puts this build's programs where scripts/run expects them):
`scripts/run --standalone | head -12` ends, stopping the agent (its pid file
removed), and leaves no process behind; SIGTERM during the build (a step
that runs for minutes standing for a compiler) ends cmake, ninja and what
they run before the script ends. From a tree closed to the demo's account
(a clone under root's 0700 home), `scripts/run --standalone` runs the demo
from a copy under /tmp and removes it when it ends. The other scripts on the
same stand-in: `scripts/test --help` prints ctest's help and builds nothing
(no build folder, no prefix), and SIGTERM during scripts/tsan's build ends
what the build runs, as with scripts/run.
"""
import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "scripts", "demo_ks.py")
STANDALONE = os.path.join(HERE, "..", "..", "scripts", "demo_standalone")
SCRIPTS = os.path.realpath(os.path.join(HERE, "..", "..", "scripts"))
LIMIT = 600

# Runs the KS demo with the agent's start held up for 3 s between fork and
# exec, the window in which the demo does not yet know the agent's pid.
SLOW_AGENT_START = """
import os, runpy, subprocess, sys, time
real = subprocess.Popen
class popen_t(real):
    def __init__(self, args, *rest, **kw):
        if os.path.basename(str(args[0])) == "vexil-agent":
            inner = kw.get("preexec_fn")
            def held():
                time.sleep(3)
                if inner:
                    inner()
            kw["preexec_fn"] = held
        super().__init__(args, *rest, **kw)
subprocess.Popen = popen_t
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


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


def children(pid):
    """(pid, real uid, program) of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if int(status["PPid"]) == pid:
            found.append((int(entry), int(status["Uid"].split()[0]), exe))
    return found


def run_demo(build_dir, signum, when, slow_start=False, close_when=None):
    """Starts the demo, sends signum once `when(output, pid)` holds (or, with
    close_when, closes its output once `close_when(output)` holds), and
    returns (exit status, output, processes left in its session)."""
    # As scripts/run starts it: a background command, SIGINT ignored until
    # the demo catches it.
    command = [sys.executable, "-B", DEMO, build_dir, str(LIMIT)]
    if slow_start:
        command[2:2] = ["-c", SLOW_AGENT_START]
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    output, sent = b"", False
    deadline = time.monotonic() + 300
    try:
        while time.monotonic() < deadline:
            text = output.decode(errors="replace")
            if close_when is not None and close_when(text):
                proc.stdout.close()
                break
            if not sent and when is not None and catches(proc.pid, signum) and when(text, proc.pid):
                os.kill(proc.pid, signum)
                sent = True
            ready, _, _ = select.select([proc.stdout], [], [], 0.02)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
        code = proc.wait(180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    # What the demo started ends with it; a moment for the last to go.
    fx.wait_until(lambda: not session_members(proc.pid), 10, 0.1)
    return code, output.decode(errors="replace"), session_members(proc.pid)


def check_ended(code, out, reason, left, before, first_start, agent_started=False):
    fx.check(code == 1, "exit status %s" % code)
    fx.check("Traceback" not in out, "a traceback:\n" + out[-3000:])
    fx.check("[demo] interrupted (%s)" % reason in out, "no 'interrupted (%s)':\n%s" % (reason, out[-3000:]))
    if agent_started:
        # The agent is stopped by the demo itself, before the double.
        after = out[out.find("[demo] interrupted"):]
        stop = after.find("[demo] SIGTERM to the agent")
        fx.check(0 <= stop < after.find("[demo] agent exit status") < after.find("== The road"),
                 "the agent was not stopped:\n" + out[-3000:])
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


def agent_forked(out, pid):
    """The demo forked the agent's process, which waits before its exec."""
    return ("[demo] starting the agent" in out and
            any(uid == fx.NOBODY and exe == os.path.realpath(sys.executable) for _, uid, exe in children(pid)))


def output_closed_in_cleanup(build):
    """The KS demo's output closed once it stops the first run's agent."""
    code, out, left = run_demo(build.binary_dir, None, None, close_when=lambda out: "[demo] SIGTERM to the agent" in out)
    fx.check("[demo] SIGTERM to the agent" in out, "the road did not end:\n" + out[-3000:])
    fx.check(code == 1, "exit status %s" % code)
    with open(fx.installation_t(build).log_file, errors="replace") as f:
        opened = f.read().count("[Logger] Logfile has been opened by ")
    fx.check(opened == 1, "the agent's log file opened %d times: a second start was made" % opened)
    fx.check(not left, "processes left: %s" % left)


def run_standalone(build_dir, signum):
    """The standalone demo, signum to its script once the agent is ready:
    (exit status, output, the monitor and the agent still there)."""
    proc = subprocess.Popen(["bash", STANDALONE, build_dir, str(LIMIT)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    output, pids = b"", []
    try:
        deadline = time.monotonic() + 120
        monitor = os.path.realpath(os.path.join(build_dir, "testbed", "testbed_component_monitor"))
        while time.monotonic() < deadline and not pids:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
            m = re.search(rb"\[monitor\] started \S+ \(pid (\d+)\)", output)
            if m and b"[monitor] start report: agent is ready" in output:
                pids = [p for p, _, exe in children(proc.pid) if exe == monitor] + [int(m.group(1))]
        fx.check(len(pids) == 2, "the agent did not start:\n" + output.decode(errors="replace")[-3000:])
        os.kill(proc.pid, signum)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
        code = proc.wait(60)
        fx.wait_until(lambda: not any(os.path.exists("/proc/%d" % p) for p in pids), 10, 0.1)
        left = [p for p in pids if os.path.exists("/proc/%d" % p)]
        return code, output.decode(errors="replace"), left
    finally:
        # What a failed row left: the monitor (a session of its own), the
        # agent, and the script's own.
        for p in pids:
            for signum in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.kill(p, signum)
                except OSError:
                    break
                fx.wait_until(lambda: not os.path.exists("/proc/%d" % p), 5, 0.1)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()


def standalone_rows(build_dir, results):
    for name, signum in (("standalone, SIGTERM", signal.SIGTERM), ("standalone, hang-up", signal.SIGHUP)):
        try:
            code, out, left = run_standalone(build_dir, signum)
            fx.check(not left, "still running after the script ended: %s\n%s" % (left, out[-3000:]))
            fx.check("[monitor] got SIGTERM" in out and "[demo] pid file removed" in out,
                     "not stopped in order:\n" + out[-3000:])
            results.append((name, None))
        except Exception as e:
            results.append((name, "%s: %s" % (type(e).__name__, e)))


# The stand-in project of scripts/run's rows: its build puts the programs of
# the demo where the run build has them; with SLOW, one step of it runs for
# minutes, as a compiler on a large file would.
STAND_IN = """cmake_minimum_required(VERSION 3.13)
project(stand_in NONE)
set(programs)
foreach(pair %s)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 from)
  get_filename_component(dir "${CMAKE_BINARY_DIR}/${name}" DIRECTORY)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/${name}"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
                     COMMAND "${CMAKE_COMMAND}" -E create_symlink "${from}" "${CMAKE_BINARY_DIR}/${name}")
  list(APPEND programs "${CMAKE_BINARY_DIR}/${name}")
endforeach()
add_custom_target(programs ALL DEPENDS ${programs})
if(EXISTS "${CMAKE_SOURCE_DIR}/SLOW")
  add_custom_target(slow ALL COMMAND sleep 600)
endif()
# The targets scripts/tsan builds.
foreach(target ipc_tests agent_link_tests agent_core_tests kern_tests)
  add_custom_target(${target})
  add_dependencies(${target} programs)
  if(TARGET slow)
    add_dependencies(${target} slow)
  endif()
endforeach()
"""


def stand_in_tree(build, slow, mode=0o755):
    """A tree for scripts/run: its scripts (links to the real ones) and the
    stand-in project. Returns its root."""
    root = tempfile.mkdtemp(prefix="vexil-e2e-run.")
    os.chmod(root, mode)
    os.mkdir(os.path.join(root, "scripts"))
    for name in os.listdir(SCRIPTS):
        os.symlink(os.path.join(SCRIPTS, name), os.path.join(root, "scripts", name))
    programs = {"agent/vexil-agent": "agent", "rozad/vexil-rozad": "rozad",
                "testbed/testbed_component_monitor": "component_monitor",
                "testbed/testbed_local_component": "local_component"}
    pairs = " ".join('"%s=%s"' % (name, build.programs[key]) for name, key in programs.items())
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(STAND_IN % pairs)
    if slow:
        open(os.path.join(root, "SLOW"), "w").close()
    return root


def remove_tree(root):
    """The stand-in tree, the prefix scripts/prefix made for its build, and
    the demo's copy under /tmp when it made one."""
    paths = [root]
    for build in ("run", "test", "tsan"):
        try:
            with open(os.path.join(root, "build", build, "vexil-prefix")) as f:
                prefix = f.readline().strip()
            if re.fullmatch(r"/tmp/vexil-prefix\.\w+", prefix):
                paths.append(prefix)
        except OSError:
            pass
    try:
        with open(os.path.join(root, "out")) as f:
            m = re.search(r"== Demo: (/tmp/vexil-demo\.\w+)/bin/vexil-agent ", f.read())
        if m:
            paths.append(m.group(1))
    except OSError:
        pass
    for path in paths:
        shutil.rmtree(path, ignore_errors=True)


def marked(mark):
    """The processes that carry the mark in their environment: what the
    script started, wherever it went (a session or account of its own)."""
    needle = ("\0VEXIL_E2E_MARK=%s\0" % mark).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if needle in b"\0" + f.read():
                    found.append(int(entry))
        except OSError:
            continue
    return found


def run_script(root, command, when=None, signum=None):
    """Runs a command line (bash, $0 being the stand-in's scripts/run) with
    its output in root/out, sends signum to it once `when()` holds, and
    returns (exit status, output, processes it left)."""
    mark = "%d.%d" % (os.getpid(), time.monotonic_ns())
    env = dict(os.environ, VEXIL_E2E_MARK=mark)
    proc = None
    try:
        with open(os.path.join(root, "out"), "wb") as out:
            proc = subprocess.Popen(["bash", "-c", command, os.path.join(root, "scripts", "run")],
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        if when is not None:
            fx.check(fx.wait_until(when, 120, 0.1), "the moment to send the signal did not come")
            os.kill(proc.pid, signum)
        code = proc.wait(180)
        fx.wait_until(lambda: not marked(mark), 15, 0.1)
        with open(os.path.join(root, "out"), errors="replace") as f:
            return code, f.read(), marked(mark)
    finally:
        # What a failed row left.
        for signum in (signal.SIGTERM, signal.SIGKILL):
            for p in marked(mark):
                try:
                    os.kill(p, signum)
                except OSError:
                    pass
            fx.wait_until(lambda: not marked(mark), 10, 0.1)
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()


def slow_step_runs(root):
    """The stand-in build's slow step is under way."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
            if args[:2] == [b"sleep", b"600"] and os.readlink("/proc/%s/cwd" % entry).startswith(root):
                return True
        except (OSError, ValueError):
            continue
    return False


def script_rows(build, results):
    # Its output closed: the component monitor stops the agent.
    name = "scripts/run --standalone | head -12"
    root = stand_in_tree(build, slow=False)
    try:
        code, out, left = run_script(root, '"$0" --standalone %d | head -12' % LIMIT)
        fx.check("[monitor] started " in out, "the agent was not started before the output closed:\n" + out[-3000:])
        fx.check(not left, "processes left: %s\n%s" % (left, out[-3000:]))
        m = re.search(r"== Demo: \S+ -c (\S+)/agent\.conf ", out)
        fx.check(m is not None, "no demo line:\n" + out[-3000:])
        pid_file = os.path.join(m.group(1), "state", "vexil-agent.pid")
        fx.check(not os.path.exists(pid_file), "the agent did not remove its pid file: not stopped with SIGTERM")
        results.append((name, None))
    except Exception as e:
        results.append((name, "%s: %s" % (type(e).__name__, e)))
    finally:
        remove_tree(root)
    # SIGTERM while the build runs.
    name = "scripts/run, SIGTERM during the build"
    root = stand_in_tree(build, slow=True)
    try:
        code, out, left = run_script(root, 'exec "$0" --standalone %d' % LIMIT, lambda: slow_step_runs(root),
                                     signal.SIGTERM)
        fx.check(code != 0, "exit status %s:\n%s" % (code, out[-3000:]))
        fx.check(not left, "processes left: %s\n%s" % (left, out[-3000:]))
        results.append((name, None))
    except Exception as e:
        results.append((name, "%s: %s" % (type(e).__name__, e)))
    finally:
        remove_tree(root)
    # A tree the demo's account cannot reach: the demo runs from a copy
    # under /tmp, which goes when it ends.
    name = "scripts/run --standalone from a tree closed to nobody"
    root = stand_in_tree(build, slow=False, mode=0o700)
    try:
        code, out, left = run_script(root, '"$0" --standalone 2')
        fx.check(code == 0, "exit status %s:\n%s" % (code, out[-3000:]))
        m = re.search(r"== Demo: (/tmp/vexil-demo\.\w+)/bin/vexil-agent ", out)
        fx.check(m is not None, "the demo did not run from a copy:\n" + out[-3000:])
        fx.check("[demo] pid file removed" in out, "the agent was not stopped:\n" + out[-3000:])
        fx.check(not left, "processes left: %s\n%s" % (left, out[-3000:]))
        fx.check(not os.path.exists(m.group(1)), "the copy %s is left behind" % m.group(1))
        results.append((name, None))
    except Exception as e:
        results.append((name, "%s: %s" % (type(e).__name__, e)))
    finally:
        remove_tree(root)
    name = "scripts/test --help builds nothing"
    root = stand_in_tree(build, slow=False)
    try:
        code, out, left = run_script(root, '"$(dirname "$0")/test" --help')
        fx.check(code == 0 and "ctest [options]" in out, "exit status %s:\n%s" % (code, out[-3000:]))
        fx.check(not os.path.exists(os.path.join(root, "build")), "a build folder was made:\n" + out[-3000:])
        results.append((name, None))
    except Exception as e:
        results.append((name, "%s: %s" % (type(e).__name__, e)))
    finally:
        remove_tree(root)
    name = "scripts/tsan, SIGTERM during the build"
    root = stand_in_tree(build, slow=True)
    try:
        code, out, left = run_script(root, 'exec "$(dirname "$0")/tsan"', lambda: slow_step_runs(root),
                                     signal.SIGTERM)
        fx.check(code != 0, "exit status %s:\n%s" % (code, out[-3000:]))
        fx.check(not left, "processes left: %s\n%s" % (left, out[-3000:]))
        results.append((name, None))
    except Exception as e:
        results.append((name, "%s: %s" % (type(e).__name__, e)))
    finally:
        remove_tree(root)


def main():
    build = fx.build_t.load()
    build_dir = build.binary_dir
    rows = [
        ("at its start", signal.SIGINT, "SIGINT", lambda out, pid: True, False, False),
        ("while the double starts", signal.SIGTERM, "SIGTERM",
         lambda out, pid: "[demo] installed under" in out, False, False),
        ("while the agent starts", signal.SIGTERM, "SIGTERM", agent_forked, False, True),
        ("once the component runs", signal.SIGINT, "SIGINT", lambda out, pid: "[demo] component| " in out, True,
         False),
    ]
    results = []
    for name, signum, reason, when, first_start, slow_start in rows:
        before = set(glob.glob("/tmp/vx_component_*"))
        try:
            code, out, left = run_demo(build_dir, signum, when, slow_start)
            check_ended(code, out, reason, left, before, first_start, agent_started=slow_start)
            results.append((name, None))
        except Exception as e:
            results.append((name, "%s: %s" % (type(e).__name__, e)))
    # The standalone demo keeps to its own folder, and scripts/run's rows to
    # a tree of their own: they run beside the KS demo's long row (whose
    # check leaves the socket folders aside).
    def standalone_and_script_rows():
        standalone_rows(build_dir, results)
        script_rows(build, results)

    beside = threading.Thread(target=standalone_and_script_rows)
    beside.start()
    try:
        output_closed_in_cleanup(build)
        results.append(("output closed in the first run's clean-up", None))
    except Exception as e:
        results.append(("output closed in the first run's clean-up", "%s: %s" % (type(e).__name__, e)))
    finally:
        beside.join()
    # The demo leaves its installation for a look; the tests that come
    # after this one expect an empty prefix.
    fx.installation_t(build).wipe()
    for name, error in results:
        fx.say("%s %s%s" % ("ok" if error is None else "FAILED", name, "" if error is None else ": " + error))
    failed = sum(1 for r in results if r[1] is not None)
    fx.say("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
