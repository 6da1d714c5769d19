"""Fixture of the end-to-end tests: the built programs installed at their
fixed paths under the build's prefix, the agent run from there as the
unprivileged account, and a client of the local IPC protocol.

A test script does

    import e2e_fixture as fx
    build = fx.build_t.load()            # skips (exit 77) without a prefix
    with fx.installation_t(build) as inst:   # leaves the prefix empty
        inst.install()                       # wipes and fills the prefix
        inst.write_agent_conf(fx.standalone_conf(inst))
        with fx.agent_t(inst) as agent:      # started as uid 65534, ready
            ...

Every installed file sits at the path the build compiled in (the JSON that
CMake writes beside the tests names them):
  update script   the testbed's update script double, with its scenario
                  file beside it ("<script>.json") when one is given
  scanner         the testbed's scanner double
  scan launcher   the built vexil-rozad
  common ini      [Scanner] naming the bases, the engine and the folders
  virus bases     two bases written by make_bases.py (engine 7.0)
  engine          a 32-bit PE with version 7.0, linked by MinGW binutils
  metaconfig      applications 10 (the bases product) and 12, each with a
                  component file
The agent itself is copied under the prefix too, so that the unprivileged
account can run it whatever the folders above the build allow.
"""
import contextlib
import json
import os
import random
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# The testbed's doubles (the KS server double's wrapper ks_double among them).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testbed"))

NOBODY = 65534
SKIP = 77
READY = 0x20


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def skip(reason):
    say("SKIP: " + reason)
    sys.exit(SKIP)


class check_failed_t(Exception):
    pass


def check(condition, text):
    if not condition:
        raise check_failed_t(text)


def run_checks(*tests):
    """Runs each test function, prints a line per test and a closing
    'N passed, N failed' line; exits non-zero when one failed."""
    passed = failed = 0
    for test in tests:
        name = test.__name__
        try:
            test()
        except Exception as e:  # a failed check or an unexpected error alike
            failed += 1
            say("FAILED %s: %s: %s" % (name, type(e).__name__, e))
        else:
            passed += 1
            say("ok %s" % name)
    say("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


def report_results(results, figures, inst):
    """Prints the figures, a line per (name, error) result (error None when
    the check held), the closing 'N passed, N failed' line and, after a
    failure, the agent log's tail; returns the exit status."""
    for line in figures:
        say("figures: " + line)
    for name, error in results:
        say("%s %s%s" % ("ok" if error is None else "FAILED", name, "" if error is None else ": " + error))
    failed = sum(1 for r in results if r[1] is not None)
    say("%d passed, %d failed" % (len(results) - failed, failed))
    if failed:
        say("agent log tail:\n" + inst.log_text()[-4000:])
    return 1 if failed else 0


# ---------------------------------------------------------------- the build


class build_t:
    """The build's fixed paths and programs."""

    def __init__(self, data):
        self.paths = data["paths"]
        self.programs = data["programs"]
        self.source_root = data["source_root"]
        self.binary_dir = data["binary_dir"]
        self.sanitized = data["sanitized"].upper() in ("ON", "1", "TRUE", "YES")
        self.prefix = self.paths["VEXIL_PREFIX"]

    @staticmethod
    def load():
        where = os.environ.get("VEXIL_E2E_BUILD")
        if not where:
            skip("VEXIL_E2E_BUILD is not set (run through CTest)")
        with open(where) as f:
            build = build_t(json.load(f))
        prefix = build.prefix
        # Without a private prefix the fixed paths are the system's own.
        if not prefix or os.path.realpath(prefix) == "/":
            skip("the build has no VEXIL_PREFIX (scripts/test sets one)")
        if os.geteuid() != 0:
            skip("the end-to-end tests run as root (the agent runs as uid %d)" % NOBODY)
        # The fixture empties the prefix: only one that scripts/prefix made
        # for this build folder is used.
        try:
            with open(os.path.join(build.binary_dir, "vexil-prefix")) as f:
                made = f.readline().strip()
        except FileNotFoundError:
            made = ""
        if made != prefix or not os.path.isdir(prefix):
            skip("the prefix %s was not made by scripts/prefix for this build" % prefix)
        for name, path in build.paths.items():
            if name not in ("VEXIL_PREFIX", "_") and not path.startswith(prefix + "/"):
                skip("%s is not under the prefix: %s" % (name, path))
        return build

    def path(self, name):
        return self.paths["VEXIL_" + name]


# ---------------------------------------------------------- the installation


def _make_dirs(path, mode=0o755, owner=None):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner, owner)


def _install(src, dst, mode=0o755, link=False):
    """Copies src to dst (a hard link when link is set and both lie on one
    file system: the sanitized programs are large)."""
    _make_dirs(os.path.dirname(dst))
    tmp = dst + ".installing"
    with contextlib.suppress(FileNotFoundError):
        os.unlink(tmp)
    try:
        if not link:
            raise OSError("copy")
        os.link(src, tmp)
    except OSError:
        shutil.copyfile(src, tmp)
    os.chmod(tmp, mode)
    os.replace(tmp, dst)


def _write(path, text, mode=0o644):
    _make_dirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class installation_t:
    """The suite as installed under the prefix."""

    # Engine and bases as the bases manager's tests make them.
    ENGINE_VERSION = (7, 0)
    BASES = ["vxlebase.vdb,700,4320,0,1000", "vxltoday.vdb,700,120,0,10"]

    def __init__(self, build):
        self.build = build
        self.prefix = build.prefix
        self.state_dir = os.path.join(self.prefix, "var/vexil/e2e")
        self.log_file = os.path.join(self.state_dir, "agent.log")
        self.agent_program = os.path.join(build.path("BASE_DIR"), "vexil-agent")
        # Doubles that run as the unprivileged account, beside the suite.
        self.testbed_dir = os.path.join(self.prefix, "testbed")
        self.local_component = os.path.join(self.testbed_dir, "local_component")
        self.bases = {}  # name -> (md5, YYYYMMDDHHMM)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is not None:
            self.keep_state()
        # The unit tests see the same fixed paths: nothing stays installed.
        self.wipe()
        return False

    def keep_state(self):
        """After a failure: the state folder (the agent's log, the doubles'
        records) is copied into the build tree, and the log's end printed."""
        kept = os.path.join(self.build.binary_dir, "e2e-failures",
                            time.strftime("%Y%m%d-%H%M%S") + "-%d" % os.getpid())
        try:
            shutil.copytree(self.state_dir, kept, symlinks=True, ignore_dangling_symlinks=True)
            say("state kept in %s" % kept)
        except (OSError, shutil.Error) as e:
            say("state not kept: %s" % e)
        tail = self.log_text().splitlines()[-80:]
        if tail:
            say("the agent's log ends with:\n" + "\n".join(tail))

    def wipe(self):
        """Empties the prefix: it is this build's own (see build_t.load)."""
        for name in os.listdir(self.prefix):
            path = os.path.join(self.prefix, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)

    def install(self, update_scenario=None, metaconfig=True, bases=True):
        """Wipes what an earlier test left and installs the suite."""
        b = self.build
        self.wipe()
        _make_dirs(self.prefix)
        # Folders the agent writes, as the unprivileged account.
        for d in (os.path.dirname(b.path("PID_FILE")), b.path("IPC_DIR"), self.state_dir):
            _make_dirs(d, 0o755, NOBODY)
        _make_dirs(b.path("CACHE_DIR"), 0o700, NOBODY)
        tmp = os.path.dirname(b.path("ROZAD_CONFIG"))
        _make_dirs(tmp, 0o1777)
        for d in (b.path("VXS_DIR"), b.path("INFECTED_DIR")):
            _make_dirs(d, 0o755, NOBODY)

        _install(b.programs["agent"], self.agent_program, link=True)
        _install(b.programs["local_component"], self.local_component, link=True)
        _install(b.programs["rozad"], b.path("ROZAD"))
        _install(b.programs["scanner"], b.path("SCANNER"))
        _install(os.path.join(b.source_root, "testbed/update_script"), b.path("UPDATE_SCRIPT"))
        if update_scenario is not None:
            self.set_update_scenario(update_scenario)
        self.write_common_ini()
        if bases:
            self.install_bases()
        if metaconfig:
            self.install_metaconfig()

    def set_update_scenario(self, scenario):
        _write(self.build.path("UPDATE_SCRIPT") + ".json", json.dumps(scenario))

    def update_record(self):
        """What the update script double recorded, or None."""
        try:
            with open(self.build.path("UPDATE_SCRIPT") + ".record.json") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def write_common_ini(self, extra=""):
        b = self.build
        _write(b.path("COMMON_INI"),
               "[Scanner]\n"
               "VirusBase = %s\n"
               "TempPath = %s\n"
               "EnginePath = %s\n"
               "MoveFilesTo = %s\n%s" % (b.path("VDB_GLOB"), b.path("VXS_DIR"), b.path("ENGINE_FILE"),
                                         b.path("INFECTED_DIR"), extra))

    def install_bases(self, specs=None, now=None):
        """Writes the virus bases (make_bases.py's spec form) and links the
        engine; remembers each base's digest and time stamp."""
        b = self.build
        bases_dir = os.path.dirname(b.path("VDB_GLOB"))
        _make_dirs(bases_dir)
        now = int(time.time()) if now is None else now
        script = os.path.join(b.source_root, "tests/agent/services/make_bases.py")
        out = subprocess.run([sys.executable, "-B", script, bases_dir, str(now)] + list(specs or self.BASES),
                             check=True, capture_output=True, text=True).stdout
        self.bases = {}
        for line in out.splitlines():
            name, md5, stamp = line.split()
            self.bases[name] = (md5, stamp)
        for name in self.bases:
            os.chmod(os.path.join(bases_dir, name), 0o644)
        self.make_engine(b.path("ENGINE_FILE"), *self.ENGINE_VERSION)

    @staticmethod
    def make_engine(path, major, minor):
        _make_dirs(os.path.dirname(path))
        rc, obj = path + ".rc", path + ".o"
        with open(rc, "w") as f:
            f.write("1 VERSIONINFO\nFILEVERSION %d,%d,0,0\nPRODUCTVERSION 1,0,0,0\nBEGIN\n"
                    " BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
                    "   VALUE \"FileVersion\", \"x\"\n  END\n END\nEND\n" % (major, minor))
        try:
            subprocess.run(["/usr/bin/i686-w64-mingw32-windres", "--preprocessor=cpp", "--preprocessor-arg=-P",
                            rc, "-O", "coff", "-o", obj], check=True, capture_output=True)
            subprocess.run(["/usr/bin/i686-w64-mingw32-ld", "--dll", "-e", "0", obj, "-o", path],
                           check=True, capture_output=True)
        finally:
            for f in (rc, obj):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(f)
        os.chmod(path, 0o644)

    def install_metaconfig(self):
        """Applications 10 (the bases product, which makes it managed) and
        12, each with one component file beside the agent's configuration."""
        b = self.build
        conf_dir = os.path.dirname(b.path("AGENT_CONF"))
        amc_dir = b.path("METACONFIG_DIR")
        apps = [
            (10, "Virus bases", "vxlbases.conf", "updater", "Update", "[Update]\nAuto = yes\n"),
            (12, "Mail filter", "mailfilter.conf", "filter", "Filter, Notify",
             "[Filter]\nMaxSize = 10M\n[Notify]\nAdmin = postmaster\n"),
        ]
        for app_id, title, conf_name, component, sections, body in apps:
            conf = os.path.join(conf_dir, conf_name)
            _write(conf, body)
            _write(os.path.join(amc_dir, "app%d.amc" % app_id),
                   "Application \"%s\" Id %d\n"
                   "    ConfFile \"%s\"\n"
                   "    Components\n"
                   "        %s    %s\n"
                   "    EndComponents\n"
                   "EndApplication\n" % (title, app_id, conf, component, sections))

    def write_agent_conf(self, sections):
        """Writes the agent's configuration at its fixed path from
        {section: {key: value or [values]}} (a list gives the key once per
        value)."""
        lines = []
        for section, keys in sections.items():
            lines.append("[%s]" % section)
            for key, value in keys.items():
                for v in value if isinstance(value, list) else [value]:
                    lines.append("%s = %s" % (key, v))
        _write(self.build.path("AGENT_CONF"), "\n".join(lines) + "\n")

    def agent_address(self):
        return os.path.join(self.build.path("IPC_DIR"), ".agent")

    def run_component(self, *requests, address=None, timeout=60):
        """The testbed's local component double run as uid 65534 with these
        requests ("iam=12", "status", ...) against the agent, found through
        its pid file unless an address is given: (exit status, output)."""
        r = subprocess.run([self.local_component, address or "pid:" + self.build.path("PID_FILE")] + list(requests),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, cwd="/",
                           user=NOBODY, group=NOBODY, extra_groups=[])
        return r.returncode, r.stdout + r.stderr

    def log_text(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def ks_conf(inst, port, key_file):
    """A KS-mode agent of the server double on this host's `port`, two
    workers with a 30 s timeout, logging at debug into the state folder."""
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes", "ServerHost": "127.0.0.1", "ServerPort": str(port),
                           "PublicKeyFile": key_file},
        "Server": {"Threads": "2", "Timeout": "30"},
        "Logging": {"Level": "debug", "IPCLevel": "error", "FileName": inst.log_file},
    }


def standalone_conf(inst, threads=2, timeout=15, level="info"):
    """A standalone agent at its fixed paths, logging into the state folder."""
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "no"},
        "Server": {"Threads": str(threads), "Timeout": str(timeout)},
        "Logging": {"Level": level, "IPCLevel": "error", "FileName": inst.log_file},
    }


# ------------------------------------------------------------------ the agent


def open_lock_as_agent(path, owner=NOBODY):
    """A descriptor of the lock file at path, as another agent of owner's
    account has it: its file if there is one, else one made 0600 and owned
    by owner before it stands at the name (the agent locks only a file no
    other account could open, and cannot open one root owns)."""
    while True:
        try:
            return os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            pass
        made = "%s.held-%d" % (path, os.getpid())
        fd = os.open(made, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            os.fchown(fd, owner, owner)
            os.fchmod(fd, 0o600)
            os.link(made, path)
            return fd
        except FileExistsError:
            os.close(fd)
        finally:
            os.unlink(made)


def proc_status(pid):
    """/proc/PID/status as {field: text}."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(text):
    return int(text.split()[0])


class agent_t:
    """vexil-agent started from the prefix as uid 65534 (as the tests run as
    root), its standard output on a pipe for the one-byte start report. A
    context manager: leaving it stops the agent with SIGTERM (SIGKILL if it
    will not end) and records its exit status."""

    def __init__(self, inst, args=(), env=None, ready_within=60, nofile=None, user=NOBODY, fsize=None):
        self.inst = inst
        # The account it runs as (root for a row that stands for a system
        # agent started by root).
        self.user = user
        self.args = list(args)
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.ready_within = ready_within
        # (soft, hard) limits of open descriptors to start it with.
        self.nofile = nofile
        # The file-size limit (bytes, soft and hard) to start it with.
        self.fsize = fsize
        self.proc = None
        self.status = None
        self.stderr_path = os.path.join(inst.state_dir, "agent.stderr")

    @property
    def pid(self):
        return self.proc.pid

    def start(self):
        self.launch()
        return self.wait_ready()

    def launch(self):
        """Started, without waiting for anything."""
        self._stderr = open(self.stderr_path, "wb")
        nofile, fsize = self.nofile, self.fsize

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
            if fsize:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))
        preexec = limits if nofile or fsize else None
        self.proc = subprocess.Popen([self.inst.agent_program] + self.args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self._stderr, env=self.env,
                                     cwd="/", user=self.user, group=self.user, extra_groups=[],
                                     preexec_fn=preexec)
        return self

    def wait_ready(self):
        """The one-byte start report once launched; no report in time kills
        it and fails."""
        ready, _, _ = select.select([self.proc.stdout], [], [], self.ready_within)
        report = os.read(self.proc.stdout.fileno(), 1) if ready else b""
        if report != bytes([READY]):
            self.kill()
            raise check_failed_t("agent did not report ready (got %r); stderr: %s; log tail: %s" %
                                 (report, self.stderr_text()[-2000:], self.inst.log_text()[-2000:]))
        return self

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self, timeout=60):
        """SIGTERM, then the exit status (128 + signal for a signal)."""
        if self.proc is None:
            return self.status
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        return self._finish()

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        return self._finish()

    def _finish(self):
        rc = self.proc.returncode
        self.status = rc if rc >= 0 else 128 - rc
        self.proc.stdout.close()
        self._stderr.close()
        return self.status

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def cpu_seconds(self):
        """User and system time the agent has used so far."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def descriptor_limit(self):
        """(soft, hard) limits of open descriptors in force."""
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        return None

    def resident_kib(self):
        """(current, peak) resident size in KiB."""
        s = proc_status(self.pid)
        return kib(s["VmRSS"]), kib(s["VmHWM"])

    def reset_peak(self):
        """Starts the peak (VmHWM) afresh from the resident size now, so
        that a peak of what came before (the configurations read at start)
        is not counted; returns that size in KiB."""
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")
        return self.resident_kib()[0]

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False


def sanitizer_env(extra):
    """The sanitizer options of the run with extra ones appended."""
    current = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (current + ":" if current else "") + extra}


# --------------------------------------------------------- the local IPC wire

# Request ids and answer words of the local protocol: a request is the id
# (32-bit big-endian), then its fields (32-bit integers, and texts as a
# 32-bit length and the bytes).
AGENT_STATUS = 0x2011
IAM = 0x2012
VIRSTAT_EX = 0x2013
CONFIG = 0x2003
CONFIG_STORE = 0x200E
RESPONSE = 2
RESULT_OK = 1


def int32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return int32(len(data)) + data


def iam_request(app_id=12, name="e2e", pid=None, user="nobody", cmdline="e2e"):
    return int32(IAM) + int32(app_id) + text(name) + int32(pid or os.getpid()) + text(user) + text(cmdline)


def virstat_ex_request(records):
    """records: (object, kind, extra, infection, type, treatment) tuples."""
    parts = [int32(VIRSTAT_EX), int32(len(records))]
    for o, kind, extra, infection, vtype, treatment in records:
        parts.append(text(o) + int32(kind) + text(extra) + text(infection) + int32(vtype) + int32(treatment))
    return b"".join(parts)


def config_request(app, component):
    """Config of one component of an application (no sections named: all)."""
    return int32(CONFIG) + int32(1) + int32(app) + text(component) + int32(0)


def config_store_head(app, component, name, value_size):
    """The start of a ConfigStore (pid 0) of one parameter whose value
    announces value_size bytes; the value's bytes follow it."""
    return (int32(CONFIG_STORE) + int32(app) + text(component) + int32(0) + int32(1) + text(name) +
            int32(value_size))


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise EOFError("the agent closed the connection")
        data += chunk
    return bytes(data)


def read_result(sock):
    """The answer word and result of an answer; anything but OK fails."""
    kind, result = struct.unpack(">II", read_exact(sock, 8))
    if kind != RESPONSE or result != RESULT_OK:
        raise check_failed_t("answer %d, result %d" % (kind, result))
    return result


def read_status(sock):
    """An AgentStatus answer: result, state and code."""
    read_result(sock)
    read_exact(sock, 8)


def read_config(sock):
    """A Config answer: result, then pairs of texts (read and dropped)."""
    read_result(sock)
    count = struct.unpack(">I", read_exact(sock, 4))[0]
    for _ in range(2 * count):
        read_exact(sock, struct.unpack(">I", read_exact(sock, 4))[0])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def dial(address, timeout=30.0):
    """A blocking connection to "tcp:PORT" (loopback) or a local socket path;
    connecting waits at most timeout."""
    if address.startswith("tcp:"):
        s = socket.create_connection(("127.0.0.1", int(address[4:])), timeout)
        s.settimeout(None)
        return s
    return blocking_connect(address, timeout)


def blocking_connect(path, timeout):
    """A connection to a local socket, made as a component makes it: a
    blocking connect waits while the listener's backlog is full (one with a
    timeout in Python would fail at once with EAGAIN), bounded by the send
    timeout."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    seconds = int(timeout)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO,
                 struct.pack("ll", seconds, int((timeout - seconds) * 1e6)))
    try:
        s.connect(path)
    except BaseException:
        s.close()
        raise
    return s


class ipc_connection_t:
    """One connection to the agent's local socket."""

    def __init__(self, path, timeout=30.0):
        self.sock = blocking_connect(path, timeout)
        self.sock.settimeout(timeout)

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the agent closed the connection")
            data += chunk
        return data

    def read_int32s(self, count):
        return struct.unpack(">%dI" % count, self.read_exact(4 * count))

    def agent_status(self):
        """(result, state, code) of one AgentStatus."""
        self.send(int32(AGENT_STATUS))
        kind, result, state, code = self.read_int32s(4)
        if kind != RESPONSE:
            raise check_failed_t("AgentStatus answered with type %d" % kind)
        return result, state, code

    def virstat_ex(self, records):
        self.send(virstat_ex_request(records))
        return self.read_int32s(1)[0]

    def closed_by_peer(self, within):
        """True when the agent ends the connection within that many seconds
        (whatever it sends before is read and dropped)."""
        deadline = time.monotonic() + within
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True

    def hung_up(self, within):
        """True when the agent ends the connection within that many seconds,
        told without reading a byte of what it sent."""
        p = select.poll()
        p.register(self.sock.fileno(), select.POLLRDHUP | select.POLLHUP)
        deadline = time.monotonic() + within
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            for _, events in p.poll(int(left * 1000) + 1):
                if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                    return True

    def close(self):
        self.sock.close()


class status_poller_t:
    """A component double asking for the agent's status every period on a
    connection of its own (a new one for each request, as a component that
    lost its connection would), from a thread; records each answer's delay
    and every failure."""

    def __init__(self, path, period=0.1, limit=60.0):
        self.path = path
        self.period = period
        self.limit = limit
        self.delays = []
        self.failures = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        next_at = time.monotonic()
        while not self._stop.is_set():
            began = time.monotonic()
            try:
                c = ipc_connection_t(self.path, self.limit)
                try:
                    result, _, _ = c.agent_status()
                finally:
                    c.close()
                if result != RESULT_OK:
                    self.failures.append("result %d" % result)
                self.delays.append(time.monotonic() - began)
            except Exception as e:
                self.failures.append("%s after %.2f s: %s" % (type(e).__name__, time.monotonic() - began, e))
            next_at += self.period
            self._stop.wait(max(0.0, next_at - time.monotonic()))
            next_at = max(next_at, time.monotonic() - self.period)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()

    def worst(self):
        return max(self.delays) if self.delays else 0.0


def wait_until(predicate, within, step=0.05):
    deadline = time.monotonic() + within
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def seeded_random(seed):
    return random.Random(seed)
