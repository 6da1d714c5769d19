#!/usr/bin/env python3
"""Whatever bytes a peer sends, every log call is one line that starts with
the log's own header, and a field a peer chooses is written bounded.

A KS-mode agent logged in to the KS server double gets fields that hold a
line break, a carriage return, an escape, a DEL and a NUL (where the way
allows one) from each side that can choose them:

  the server's schedule   a log job's message, a run job's name and its
                          output, an unknown time policy word, an item id
                          with a raw line break, and (a second schedule,
                          after SCHEDULECHANGED) a type token with one
  the server's orders     SNF_UPDATE of an unknown product id
  a local client          of uid 12345 (any user may connect): IAm naming
                          another pid and user, its component and command
                          line, a VIRUS report's object and infection, and
                          an IAm whose user name is 256 KiB long

  the server, unasked   at the info level, VIOLATION with 1 MiB of text
                          before the handshake, then AUTHORIZE goaway with
                          1 MiB after the login (each ends an attempt)
  a local client          a Subscribe naming a component and a socket path
                          of 2 MiB each

Rows: the agent at the info and at the debug level (the IPC library's log
at its debug level then too), each logging to its file and, in a run of
its own, to syslog. For syslog the agent runs in a mount namespace of its
own whose /dev/log is a datagram socket of the test and whose /dev/console
is a file (a message the socket does not take goes there: lost to the log).

In every row, in what the agent wrote (its own lines and the IPC
library's): each line starts with a log header, no byte below 0x20 but the
line end and no DEL is there; each event the row's level shows is there
once, with the peer's bytes written %XX; every line naming the 256 KiB user
name holds about 1 KiB of it and the count of bytes left out; no line is
longer than the bound of a log line (4096 bytes, its end included), and a
line cut there ends with the count of bytes left out.

VEXIL_LOG_LINES_ROWS=info-file,debug-syslog (say) runs only those rows.
"""
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402
from ks.codec import quote  # noqa: E402

WITHIN = 150
OTHER_UID = 12345
SUBSCRIBE = 0x2010
# Bytes no line may hold, in each peer field; a NUL last, as it may end the
# field where it is logged.
CONTROLS = "a\nb\rc\x1bd\x7fe\x00f"
ESCAPED = "a%0Ab%0Dc%1Bd%7Fe"
BIG = 256 * 1024
# The run job's name goes whole into its output's lines: no NUL there.
RUN_NAME = "a\nb\rc\x1bd\x7fe"
# The longest line the agent writes, its line feed included.
LINE_BOUND = 4096
MIB = 1024 * 1024
# What the server sends unasked, and the names of the Subscribe.
VIOLATION_TEXT = "MVIO" + "V" * (MIB - 4)
GOAWAY_TEXT = "MGOA" + "G" * (MIB - 4)
SUB_COMPONENT = b"MSCM" + b"C" * (2 * MIB - 4)
SUB_PATH = b"MSPT" + b"P" * (2 * MIB - 4)
CUT = r"\.\.\.\(\d+ bytes more\)$"


def field(marker, controls=CONTROLS):
    return marker + "-" + controls


def shown(marker):
    """A field as its line shows it (a pattern): what follows the NUL may
    be left out."""
    return re.escape(marker + "-" + ESCAPED) + "(%00f)?"


# ---------------------------------------------------------------- the server

def text_record(item, section, param, value):
    return "%s %s %s 0 %s 0" % (section, param, item, quote(value))


def number_record(item, section, param, value, kind=1):
    return "%s %s %s %d %%Z %d" % (section, param, item, kind, value)


def schedules():
    """The SCHEDULE parameter texts: the first with the jobs and refused
    items, the second refused whole for its type token."""
    run_output = "'MOUT-a\\033b\\rc\\177d\\000e\\n'"
    records = [
        number_record("1", "Job", "State", 1),
        text_record("1", "Action", "Class", "log_job_t"),
        text_record("1", "Action", "Name", "log job"),
        text_record("1", "Action", "Log", field("MLOG")),
        text_record("1", "Time", "Class", "at_start_job_t"),
        number_record("2", "Job", "State", 1),
        text_record("2", "Action", "Class", "run_job_t"),
        text_record("2", "Action", "Name", field("MRUN", RUN_NAME)),
        text_record("2", "Action", "Path", "/usr/bin/printf"),
        text_record("2", "Action", "Args", run_output),
        number_record("2", "Action", "Synchronous", 1, kind=2),
        text_record("2", "Time", "Class", "at_start_job_t"),
        number_record("3", "Job", "State", 1),
        text_record("3", "Action", "Class", "log_job_t"),
        text_record("3", "Action", "Name", "policy job"),
        text_record("3", "Action", "Log", "policy job"),
        text_record("3", "Time", "Class", field("MPOL")),
        # A raw line break and escape in the item id: an item without an
        # action, refused on its own.
        number_record("MRID-a\n\x1bb", "Job", "State", 1),
    ]
    first = "%d %s" % (len(records), " ".join(records))
    second = "1 Job State 1 9\n\x1bMTYP %Z 1"
    return [first, second]


# (event, the lowest level that shows it, its line as a pattern)
EVENTS = [
    ("log job message", "info", re.escape("[Scheduler] Sheduled log message: ") + shown("MLOG") + "$"),
    # printf writes the escape, the carriage return, the DEL and the NUL.
    ("run job name and output", "info", re.escape("[Scheduler] Task MRUN-a%0Ab%0Dc%1Bd%7Fe output: MOUT-a%1Bb%0Dc%7Fd") +
     "(%00e)?$"),
    ("time policy word", "info", re.escape('scheduling policy "') + shown("MPOL") + re.escape('" is not supported')),
    ("item id", "info", re.escape("Skipping unparsable item with id MRID-a%0A%1Bb: ")),
    ("type token", "info", re.escape("[Scheduler] Schedule parse failed: format unrecognized: 9%0A%1BMTYP") + "$"),
    ("product id", "info", re.escape("[Updater] Update for unknown product: ") + shown("MPRD") + "$"),
    ("claimed user", "info", "names pid 1 and user " + shown("MUSR") + ", its connection belongs to pid "),
    ("IAm fields", "debug", "comp %s, pid 1, user %s, cmdline %s$" % (shown("MCMP"), shown("MUSR"), shown("MCMD"))),
    ("VIRUS object", "debug", re.escape("[Server] Object: ") + "%s; infection: %s; type: 1; treatment: 0$" % (
        shown("MOBJ"), shown("MINF"))),
    ("VIOLATION before the handshake", "refused", re.escape("[Connector]: Connect error: MVIO") + "V+" + CUT),
    ("AUTHORIZE goaway after the login", "refused", re.escape("[Connector]: Connect error: MGOA") + "G+" + CUT),
    ("Subscribe's component", "debug", re.escape("[Server] app: 12, comp MSCM") + "C+" + CUT),
    ("Subscribe's path", "debug", re.escape("[Client keeper] Subscribe: sock=MSPT") + "P+" + CUT),
]


# ------------------------------------------------------------ a local client

def answer(s, words=2):
    """An answer of that many 32-bit words."""
    return struct.unpack(">%dI" % words, fx.read_exact(s, 4 * words))


def client(path):
    """IAm naming pid 1 and a user of its own, with component and command
    line, and a VIRUS report; then an IAm with a 256 KiB user name. What
    the agent answered."""
    ctl = CONTROLS.encode("latin-1")
    answers = []
    c = fx.blocking_connect(path, 60)
    c.settimeout(60)
    c.sendall(fx.iam_request(12, b"MCMP-" + ctl, 1, b"MUSR-" + ctl, b"MCMD-" + ctl))
    answers.append(answer(c))
    c.sendall(fx.virstat_ex_request([(b"MOBJ-" + ctl, 0, b"", b"MINF-" + ctl, 1, 0)]))
    answers.append(answer(c, 1))
    c.sendall(fx.int32(SUBSCRIBE) + fx.int32(12) + fx.text(SUB_COMPONENT) + fx.int32(1) + fx.text(SUB_PATH))
    answers.append(answer(c))
    c.close()
    c = fx.blocking_connect(path, 60)
    c.settimeout(60)
    c.sendall(fx.iam_request(12, b"big", 1, b"MBIG" + b"A" * (BIG - 4), b"big"))
    answers.append(answer(c))
    c.close()
    return answers


def run_client(inst):
    """client() in a child of uid OTHER_UID; its answers or its error."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            text = repr(client(inst.agent_address()))
        except BaseException as e:  # reported to the parent
            text, code = "%s: %s" % (type(e).__name__, e), 1
        os.write(w, text.encode())
        os._exit(code)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        text = f.read().decode()
    _, status = os.waitpid(pid, 0)
    fx.check(os.waitstatus_to_exitcode(status) == 0, "the client of uid %d failed: %s" % (OTHER_UID, text))
    return text


# -------------------------------------------------------------------- syslog

class syslog_t:
    """A datagram socket standing for the system's log: every datagram
    kept as it came."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        os.chmod(path, 0o666)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.lock = threading.Lock()
        self.records = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(1 << 21)
            except OSError:
                return
            with self.lock:
                self.records.append(data)

    def taken(self):
        with self.lock:
            return list(self.records)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


# A private /dev holding the devices a program needs, as its log the test's
# socket and as its console a file (where a message the log did not take
# goes); then the agent as the unprivileged account.
PRIVATE_DEV = r"""
set -e
old=$1 log=$2 console=$3; shift 3
mount --make-rprivate /
mount --bind /dev "$old"
mount -t tmpfs -o mode=755 tmpfs /dev
for n in null zero full random urandom; do touch /dev/$n; mount --bind "$old/$n" /dev/$n; done
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
mkdir /dev/shm; mount -t tmpfs -o mode=1777 tmpfs /dev/shm
touch /dev/log; mount --bind "$log" /dev/log
touch /dev/console; mount --bind "$console" /dev/console
umount -l "$old"
exec setpriv --reuid=%d --regid=%d --clear-groups -- "$@"
""" % (fx.NOBODY, fx.NOBODY)


class syslog_agent_t(fx.agent_t):
    """The agent in a mount namespace of its own, its /dev/log the test's
    socket."""

    def __init__(self, inst, log_socket, **kw):
        super().__init__(inst, **kw)
        self.log_socket = log_socket
        self.console = os.path.join(inst.state_dir, "console")

    def console_text(self):
        with open(self.console, "rb") as f:
            return f.read()

    def start(self):
        old = os.path.join(self.inst.state_dir, "olddev")
        os.makedirs(old, exist_ok=True)
        with open(self.console, "wb"):
            pass
        os.chmod(self.console, 0o666)
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(["unshare", "--mount", "--", "/bin/sh", "-c", PRIVATE_DEV, "sh", old,
                                      self.log_socket, self.console, self.inst.agent_program] + self.args,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._stderr,
                                     env=self.env, cwd="/")
        ready, _, _ = select.select([self.proc.stdout], [], [], self.ready_within)
        report = os.read(self.proc.stdout.fileno(), 1) if ready else b""
        if report != bytes([fx.READY]):
            self.kill()
            raise fx.check_failed_t("agent did not report ready (got %r); stderr: %s" %
                                    (report, self.stderr_text()[-2000:]))
        return self


# ------------------------------------------------------------------ the rows

# The agent's file lines: the time, then the thread's id or (a line of the
# file logger's own) its tag.
AGENT_HEADER = re.compile(rb"\d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d (\[[0-9a-f]+\] agent[ .]|\[Logger\] )")
IPC_FILE_HEADER = re.compile(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4} \[[^\]\n]+\] ")
KERN_HEADER = re.compile(rb"\d{8}\.\d{6}\.\d\d \S+ \[ *\d+\] ")
# A syslog datagram: "<PRI>Mmm dd hh:mm:ss ident[pid]: " then the message,
# which starts with the thread's id as the agent's and the IPC library's
# lines do.
SYSLOG_HEAD = re.compile(rb"<\d+>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d [^ :\[]+(\[\d+\])?: ")
MESSAGE_HEADER = re.compile(rb"\[(0x)?[0-9a-f]+\] |\[Logger\] ")
RAW = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")


def file_lines(data):
    """The file's lines; what does not start with a header is a fault."""
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    bad = [ln for ln in lines if not (AGENT_HEADER.match(ln) or IPC_FILE_HEADER.match(ln) or KERN_HEADER.match(ln))]
    return lines, bad


def syslog_lines(records):
    """The messages of the datagrams (one line each); a datagram with a line
    break, or a message without a header, is a fault."""
    lines, bad = [], []
    for r in records:
        body = r[:-1] if r.endswith(b"\n") else r
        head = SYSLOG_HEAD.match(body)
        parts = body.split(b"\n")
        if not head or len(parts) > 1 or not MESSAGE_HEADER.match(body, head.end()):
            bad.append(body)
        # The message: the bound is on what the agent hands syslog.
        lines.append(body[head.end():] if head else body)
    return lines, bad


def show(line, width=300):
    return repr(line[:width]) + ("... (%d bytes)" % len(line) if len(line) > width else "")


def check_row(name, level, lines, bad, results, refused):
    """Appends (check, error or None) results of one row (refused: the
    server sent its unasked refusals in it)."""
    def result(check, error):
        results.append(("%s: %s" % (name, check), error))

    result("every line starts with a header",
           None if not bad else "%d lines without one, e.g. %s" % (len(bad), "; ".join(show(b) for b in bad[:4])))
    raw = [ln for ln in lines if RAW.search(ln)]
    result("no raw control byte",
           None if not raw else "%d lines hold one, e.g. %s" % (len(raw), "; ".join(show(b) for b in raw[:4])))
    long_ones = [ln for ln in lines if len(ln) + 1 > LINE_BOUND]
    result("every line within the bound",
           None if not long_ones else "%d lines longer, e.g. %s" % (
               len(long_ones), "; ".join(show(b) for b in long_ones[:4])))
    text = [ln.decode("latin-1") for ln in lines]
    for event, shown_from, want in EVENTS:
        if (level == "info" and shown_from == "debug") or (shown_from == "refused" and not refused):
            continue
        found = [t for t in text if re.search(want, t)]
        marker = re.search(r"M[A-Z]{3}", want).group(0)
        result(event, None if len(found) == 1 else
               "%d lines match %r; lines with %s: %s" % (len(found), want, marker,
                                                         [show(t.encode("latin-1")) for t in text if marker in t][:4]))
    big = [t for t in text if "MBIG" in t]
    long_ones = [t for t in big if len(t) > 3 * 1024]
    counted = [t for t in big if any(BIG - 2048 <= int(n) <= BIG for n in re.findall(r"\d+", t))]
    result("256 KiB user name cut",
           "no line names it" if not big else
           None if not long_ones and len(counted) == len(big) else
           "%d lines, %d longer than 3 KiB, %d with the count left out; lengths %s" % (
               len(big), len(long_ones), len(counted), [len(t) for t in big]))


def wait_for(what, predicate, inst, ks):
    fx.check(fx.wait_until(predicate, WITHIN, 0.1), "%s: not within %d s; double's steps %s" % (
        what, WITHIN, ks.steps()))


def run_row(build, level, sink, results):
    name = "%s level, %s" % (level, sink)
    fx.say("row: " + name)
    with fx.installation_t(build) as inst:
        inst.install()
        scenario = os.path.join(inst.state_dir, "scenario")
        os.makedirs(scenario)
        with open(os.path.join(scenario, "schedules.json"), "w") as f:
            json.dump(schedules(), f)
        ks = kill9.kill9_double_t(os.path.join(inst.state_dir, "ks"), ["--scenario", scenario])
        syslog = None
        agent = None
        try:
            conf = fx.ks_conf(inst, ks.port, ks.key_file)
            conf["Logging"] = {"Level": level, "IPCLevel": "debug" if level == "debug" else "info",
                               "FileName": inst.log_file if sink == "file" else "syslog"}
            inst.write_agent_conf(conf)
            refused = level == "info"
            if sink == "syslog":
                syslog = syslog_t(os.path.join(inst.state_dir, "syslog.sock"))
                agent = syslog_agent_t(inst, syslog.path, ready_within=WITHIN).start()

                def taken():
                    return b"\n".join(syslog.taken())
            else:
                agent = fx.agent_t(inst, ready_within=WITHIN).start()

                def taken():
                    with open(inst.log_file, "rb") as f:
                        return f.read()

            wait_for("login", lambda: ks.events("logged in"), inst, ks)
            fx.say("client's answers: " + run_client(inst))
            ks.step(do="send", word="SNF_UPDATE", params=[field("MPRD")], body="1 0\n")
            wait_for("the first schedule", lambda: any(s.startswith("schedule:") for s in ks.steps()), inst, ks)
            # The jobs of the first schedule ran, the product was refused.
            wait_for("the jobs and the product",
                     lambda: all(m in taken() for m in (b"MLOG", b"MOUT", b"MPRD", b"MPOL", b"MRID")), inst, ks)
            ks.step(do="send", word="SCHEDULECHANGED")
            wait_for("the second schedule", lambda: b"MTYP" in taken(), inst, ks)
            if refused:
                # A VIOLATION ends the session; the next connection gets one
                # before its handshake, the one after it AUTHORIZE goaway
                # after its login. Each refusal ends an attempt, and the
                # agent tries again after the delay of a failed one (30 s):
                # only the info rows take them, and the agent stops before
                # a third attempt.
                ks.step(do="refuse", violation=VIOLATION_TEXT, goaway=GOAWAY_TEXT)
                ks.step(do="send", word="VIOLATION", params=["again"])
                wait_for("the refusals", lambda: ks.events("refused as told") and b"Connect error: MGOA" in taken(),
                         inst, ks)
            fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
            if sink == "file":
                lines, bad = file_lines(taken())
            else:
                lines, bad = syslog_lines(syslog.taken())
                # A message the socket did not take (one too long for a
                # datagram) goes to the console: lost to the log.
                lost = agent.console_text()
                results.append(("%s: every message reached the log" % name, None if not lost else
                                "%d bytes went to the console instead: %s" % (len(lost), show(lost))))
            agent = None
            check_row(name, level, lines, bad, results, refused)
            if any(r[1] for r in results if r[0].startswith(name)):
                inst.keep_state()
                if sink == "syslog":
                    with open(os.path.join(inst.state_dir, "syslog.json"), "w") as f:
                        json.dump([r.decode("latin-1") for r in syslog.taken()], f)
        finally:
            if agent is not None:
                agent.kill()
            ks.stop()
            if syslog is not None:
                syslog.close()


def main():
    build = fx.build_t.load()
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        fx.skip("no mount namespace for the syslog rows")
    results = []
    rows = [(level, sink) for sink in ("file", "syslog") for level in ("info", "debug")]
    only = os.environ.get("VEXIL_LOG_LINES_ROWS")
    if only:
        rows = [r for r in rows if "%s-%s" % r in only.split(",")]
    for level, sink in rows:
        try:
            run_row(build, level, sink, results)
        except Exception as e:
            results.append(("%s level, %s: the run" % (level, sink), "%s: %s" % (type(e).__name__, e)))
    for check, error in results:
        fx.say("%s %s%s" % ("ok" if error is None else "FAILED", check, "" if error is None else ": " + error))
    failed = sum(1 for r in results if r[1] is not None)
    fx.say("%d passed, %d failed" % (len(results) - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
