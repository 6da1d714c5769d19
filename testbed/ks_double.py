"""The KS server double (ks_server.py beside this file) as a child process in
its standalone mode (--serve), for the end-to-end tests and the demo: its
records (decoded agent commands, events and scenario steps) are logged to
DIR/lines.json and read back from there, its standard error goes to
DIR/stderr.log.

    with ks_double.demo_double_t(directory) as ks:
        ... ks.port, ks.key_file, ks.events("logged in"), ks.words(conns)
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "ks_server.py")
SCENARIO = os.path.join(HERE, "ks_scenario")


class standalone_double_t:
    """The double started with --serve and args; ready once its start line
    (port and key file) arrived. The key file is made readable for the
    agent, which runs as nobody. Raises RuntimeError when it does not
    start."""

    def __init__(self, directory, args=(), stdin=subprocess.DEVNULL, text=False):
        self.dir = directory
        self.log_path = os.path.join(directory, "lines.json")
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        self.stderr = open(os.path.join(directory, "stderr.log"), "wb")
        self.proc = subprocess.Popen([sys.executable, "-B", SCRIPT, "--dir", directory, "--serve",
                                      "--log", self.log_path] + list(args),
                                     stdin=stdin, stdout=subprocess.PIPE, stderr=self.stderr, text=text)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the double did not start: %s" % self.stderr_text())
        start = json.loads(line)
        os.chmod(start["key_file"], 0o644)
        self.port = start["port"]
        self.key_file = start["key_file"]
        self._read_at = 0
        self._records = []

    def stop(self):
        """Ends the double (SIGTERM) and closes its pipes; safe to call again."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(30)
        for f in (self.proc.stdin, self.proc.stdout, self.stderr):
            if f is not None:
                f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stderr_text(self):
        with open(os.path.join(self.dir, "stderr.log"), errors="replace") as f:
            return f.read()

    def records(self):
        """Every whole record so far; the log is read on from where it was
        left."""
        try:
            with open(self.log_path) as f:
                f.seek(self._read_at)
                while True:
                    line = f.readline()
                    if not line.endswith("\n"):
                        break
                    self._read_at = f.tell()
                    self._records.append(json.loads(line))
        except FileNotFoundError:
            pass
        return list(self._records)

    def events(self, event):
        return [r for r in self.records() if r.get("event") == event]

    def steps(self, conns=None):
        return [r["step"] for r in self.events("step") if conns is None or r["conn"] in conns]

    def commands(self, conns):
        """The agent's commands on those connections as "WORD p0" texts."""
        return [r["word"] + (" " + r["params"][0] if r["params"] else "")
                for r in self.records() if "word" in r and r["conn"] in conns]

    def words(self, conns):
        return [r["word"] for r in self.records() if "word" in r and r["conn"] in conns]

    def lines(self, conns):
        return [r for r in self.records() if "word" in r and r["conn"] in conns]


class demo_double_t(standalone_double_t):
    """The double playing the demo scenario (ks_scenario beside it)."""

    def __init__(self, directory, args=(), stdin=subprocess.DEVNULL):
        super().__init__(directory, ["--scenario", SCENARIO] + list(args), stdin)
