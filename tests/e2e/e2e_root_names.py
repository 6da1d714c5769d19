#!/usr/bin/env python3
"""Other accounts against the names a running agent uses in folders they
can write or read. The folders are installed as the fixture installs them:
the socket's folder and the run folder belong to uid 65534, also where root
runs the agent. The rows run side by side, each agent on names of its own
(-s, -P, and -c for the KS one):

  starts   root starts the agent 20 times; for each start uid 65534 swaps
           the socket's name with a link to a root:root 0600 file
           (renameat2 RENAME_EXCHANGE in a loop). The file's mode must stay
           0600, and every start must come up.
  sighup   a root agent at the installed address, 40 SIGHUPs 0.3 s apart
           while uid 65534 swaps its socket's name the same way: the file's
           mode must stay 0600 and the agent must keep running.
  pidfile  a standalone agent of uid 65534 is killed with SIGKILL three
           times while uid 4242 waits for a shared lock on each file it can
           open beside the pid file (the pid file, readable by all, and its
           lock file): every start after a kill must come up.
  updater  the same for a KS-mode agent (against the KS server double) and
           its updater lock, once.

Figures printed: the starts and SIGHUPs after which the file's mode had
changed, the starts refused, and which files uid 4242 could hold.
"""
import os
import select
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

STARTS = 20
SIGHUPS = 40
SIGHUP_PERIOD = 0.3
KILLS = 3
OTHER = 4242
WITHIN = 120

# Swaps two names for good (uid 65534, the owner of the socket's folder); a
# line once it runs.
SWAPPER = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
os.symlink(sys.argv[3], sys.argv[2])
print("swapping", flush=True)
while True:
    libc.renameat2(-100, a, -100, b, 2)
"""

# Waits for a shared lock on a file (uid 4242) and keeps it until its input
# ends: "opened" once the file is open, then "held" once it has the lock;
# "denied" when the file cannot be opened.
HOLDER = r"""
import fcntl, os, sys
try:
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
except OSError as e:
    print("denied:", e.strerror, flush=True)
    sys.exit(0)
print("opened", flush=True)
fcntl.flock(fd, fcntl.LOCK_SH)
print("held", flush=True)
sys.stdin.read()
"""


def helper(code, uid, *args, stdin=subprocess.DEVNULL):
    # The system interpreter: the other accounts cannot reach every one.
    return subprocess.Popen(["/usr/bin/python3", "-c", code] + list(args), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, cwd="/", user=uid, group=uid, extra_groups=[])


def line_within(proc, seconds):
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    return proc.stdout.readline().strip() if ready else None


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


class swapper_t:
    """uid 65534 swapping name with a link to target, until left."""

    def __init__(self, name, target):
        self.name, self.bait, self.target = name, name + ".bait", target

    def __enter__(self):
        self.proc = helper(SWAPPER, fx.NOBODY, self.name, self.bait, self.target)
        fx.check(self.proc.stdout.readline().strip() == "swapping", "the swapper did not start")
        return self

    def __exit__(self, *exc):
        end(self.proc)
        for n in (self.name, self.bait):
            if os.path.lexists(n):
                os.unlink(n)
        return False


class precious_t:
    """A root:root 0600 file; counts the times its mode was found changed
    (and puts it back each time)."""

    def __init__(self, path):
        self.path = path
        with open(path, "w") as f:
            f.write("root only\n")
        os.chmod(path, 0o600)
        self.changed = []

    def look(self, when):
        mode = os.stat(self.path).st_mode & 0o7777
        if mode != 0o600:
            self.changed.append("%s: %o" % (when, mode))
            os.chmod(self.path, 0o600)


def agent(inst, name, args, user):
    a = fx.agent_t(inst, args=args, user=user, ready_within=WITHIN)
    a.stderr_path = os.path.join(inst.state_dir, "agent-%s.stderr" % name)
    return a


def write_conf(inst, name, sections):
    """A configuration of the row's own, logging into a file of its own."""
    sections["Logging"]["FileName"] = os.path.join(inst.state_dir, name + ".log")
    path = os.path.join(inst.state_dir, name + ".conf")
    lines = []
    for section, keys in sections.items():
        lines.append("[%s]" % section)
        lines += ["%s = %s" % (k, v) for k, v in keys.items()]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o644)
    return ["-c", path]


def own_names(inst, name, sections=None):
    """The row's socket, pid file and the arguments that name them and its
    configuration."""
    run_dir = os.path.dirname(inst.build.path("PID_FILE"))
    socket_path = os.path.join(inst.build.path("IPC_DIR"), ".agent-" + name)
    pid_file = os.path.join(run_dir, name + ".pid")
    args = ["-s", "local:" + socket_path, "-P", pid_file]
    return socket_path, pid_file, args + write_conf(inst, name, sections or fx.standalone_conf(inst))


def row_starts(inst, figures):
    socket_path, _, args = own_names(inst, "starts")
    precious = precious_t(os.path.join(inst.prefix, "var/vexil/precious-starts"))
    refused = []
    for n in range(STARTS):
        with swapper_t(socket_path, precious.path):
            a = agent(inst, "starts", args, 0)
            try:
                a.start()
                a.stop()
            except fx.check_failed_t as e:
                refused.append("%d: %s" % (n, str(e)[:200]))
                a.kill()
        precious.look("start %d" % n)
    figures.append("starts: root file's mode changed after %d of %d starts %s; %d refused" % (
        len(precious.changed), STARTS, precious.changed, len(refused)))
    fx.check(not precious.changed, "the root file's mode changed: %s" % precious.changed)
    fx.check(not refused, "starts refused: %s" % refused)


def row_sighup(inst, figures):
    precious = precious_t(os.path.join(inst.prefix, "var/vexil/precious-sighup"))
    # The installed address and pid file.
    a = agent(inst, "sighup", write_conf(inst, "sighup", fx.standalone_conf(inst)), 0)
    with a:
        with swapper_t(inst.agent_address(), precious.path):
            for n in range(SIGHUPS):
                a.proc.send_signal(signal.SIGHUP)
                time.sleep(SIGHUP_PERIOD)
                precious.look("SIGHUP %d" % n)
        alive = a.alive()
    figures.append("sighup: root file's mode changed after %d of %d SIGHUPs %s" % (
        len(precious.changed), SIGHUPS, precious.changed))
    fx.check(not precious.changed, "the root file's mode changed: %s" % precious.changed)
    fx.check(alive, "the agent ended: status %s" % a.status)
    fx.check(a.status == 0, "exit status %s" % a.status)


def held_across_kills(inst, name, args, files, kills, figures):
    """Starts the agent (uid 65534), puts a holder of uid 4242 on each file,
    and kills and starts the agent again kills times; the holders stay."""
    refused = []
    holders = {}
    states = {}
    a = agent(inst, name, args, fx.NOBODY)
    try:
        a.start()
        for f in files:
            h = holders[f] = helper(HOLDER, OTHER, f, stdin=subprocess.PIPE)
            states[f] = line_within(h, WITHIN)
        for n in range(kills):
            a.kill()
            # A holder that could open its file has the lock once the
            # agent's went with it.
            for f, h in holders.items():
                if states[f] == "opened":
                    states[f] = line_within(h, WITHIN) or "still waiting"
            a = agent(inst, name, args, fx.NOBODY)
            try:
                a.start()
            except fx.check_failed_t:
                refused.append(n)
                a.kill()
        figures.append("%s: uid %d on %s; %d of %d starts after SIGKILL refused; stderr: %s" % (
            name, OTHER, {os.path.basename(f): v for f, v in states.items()}, len(refused), kills,
            a.stderr_text().strip()[-300:]))
        fx.check(not refused, "starts after SIGKILL refused: %s of %d" % (len(refused), kills))
        fx.check(a.stop() == 0, "exit status %s" % a.status)
    finally:
        a.kill()
        for h in holders.values():
            end(h)


def row_pidfile(inst, figures):
    _, pid_file, args = own_names(inst, "pidfile")
    held_across_kills(inst, "pidfile", args, [pid_file, pid_file + ".lock"], KILLS, figures)


def row_updater(inst, figures):
    ks = kill9.kill9_double_t(os.path.join(inst.state_dir, "ks"))
    try:
        _, _, args = own_names(inst, "updater", fx.ks_conf(inst, ks.port, ks.key_file))
        held_across_kills(inst, "updater", args, [inst.build.path("UPDATER_LOCK")], 1, figures)
    finally:
        ks.stop()


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        inst.install()
        inst.write_agent_conf(fx.standalone_conf(inst))
        figures, results = [], []

        def run(row):
            try:
                row(inst, figures)
                results.append((row.__name__, None))
            except Exception as e:  # a failed check or an unexpected error alike
                results.append((row.__name__, "%s: %s" % (type(e).__name__, e)))
        threads = [threading.Thread(target=run, args=(r,)) for r in (row_starts, row_sighup, row_pidfile,
                                                                     row_updater)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        status = fx.report_results(sorted(results), figures, inst)
    sys.exit(status)


if __name__ == "__main__":
    main()
