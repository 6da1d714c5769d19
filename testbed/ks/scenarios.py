"""The standalone server's scenarios: the demo scenario (--scenario) and the
connection drops played on top of it (--drops)."""
import hashlib
import json
import os
import threading
import time

from ks.codec import frame, log, quote
from ks.handshake import StepError
from ks.modes import ServeError, StandaloneServer

# ---- the demo scenario (--serve --scenario DIR) ----------------------------------

def scenario_file_bytes(name, size):
    """A served file's bytes: its name and a LF repeated up to its size."""
    unit = name.encode("latin-1") + b"\n"
    return (unit * (size // len(unit) + 1))[:size]


def read_scenario_lines(path):
    """The lines of a scenario file without blank and comment (#) lines;
    none when the file does not exist."""
    try:
        with open(path, encoding="latin-1") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return [line.rstrip("\r\n") for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


class DemoScenario:
    """The standalone server's answers from a scenario folder, one printed
    step per answer ({"conn", "event": "step", "step": text} on the output).

    DIR/config/<app>.conf  "Section/Key = value" lines: CONFIG 0 <app> with
                           those pairs (an application without a file gets
                           none)
    DIR/rights.txt         "id value" lines: RIGHTS
    DIR/install.txt        one item a line: INSTALLLIST
    DIR/schedule.txt       "id section parameter type value" lines: SCHEDULE,
                           the records in the server's six-token form. Type
                           0 is text (quoted here; "@NAME" takes the text of
                           the scenario file NAME), 1, 3 and 4 numbers, 2 a
                           flag (0 or 1)
    DIR/schedules.json     a list of SCHEDULE parameter texts sent as they
                           are (latin-1, unquoted: a text may hold bytes no
                           server would send), in place of schedule.txt: the
                           first answers the first GETMYSCHEDULE, the next
                           the next one, the last every later one
    DIR/update.json        {"product": p, "number": n, "piece": bytes,
                           "files": [{"name": f, "size": s}, ...]}: after the
                           first ANF_STATE the product is announced at the
                           revision after the one reported (or "revision"
                           when that is newer), and ARQ_UPDATE is answered
                           with the files its mask asks for, in SRS_UPDATE
                           pieces whose ACK_RANGE answers are checked
    The reports get the default answers (ACCEPTED)."""

    REPORTS = ("VIRUS", "STATISTICS", "BEGIN", "END", "JOBEXECUTED")

    def __init__(self, server, directory):
        self.server = server
        self.dir = directory
        self.lock = threading.Lock()
        self.configs = {}
        config_dir = os.path.join(directory, "config")
        if os.path.isdir(config_dir):
            for name in sorted(os.listdir(config_dir)):
                app, ext = os.path.splitext(name)
                if ext != ".conf":
                    continue
                pairs = []
                for line in read_scenario_lines(os.path.join(config_dir, name)):
                    key, sep, value = line.partition("=")
                    if not sep or not key.strip():
                        raise SystemExit("scenario: config/%s: no key = value in %r" % (name, line))
                    pairs += [key.strip(), value.strip()]
                self.configs[app] = pairs
        self.rights = []
        for line in read_scenario_lines(os.path.join(directory, "rights.txt")):
            words = line.split()
            if len(words) != 2 or not all(w.isdigit() for w in words):
                raise SystemExit("scenario: rights.txt: %r is not \"id value\"" % line)
            self.rights += words
        self.install = [line.strip() for line in read_scenario_lines(os.path.join(directory, "install.txt"))]
        self.schedule = self.read_schedule(os.path.join(directory, "schedule.txt"))
        self.schedules = []
        schedules_path = os.path.join(directory, "schedules.json")
        if os.path.exists(schedules_path):
            with open(schedules_path) as f:
                self.schedules = json.load(f)
        self.update = None
        update_path = os.path.join(directory, "update.json")
        if os.path.exists(update_path):
            with open(update_path) as f:
                self.update = json.load(f)
            self.update["files"] = [(f["name"], scenario_file_bytes(f["name"], int(f["size"])))
                                    for f in self.update.get("files", [])]
        self.announced = None  # (product, revision) once SNF_UPDATE went out

    def read_schedule(self, path):
        records = []
        for line in read_scenario_lines(path):
            words = line.split(None, 4)
            if len(words) != 5 or words[3] not in ("0", "1", "2", "3", "4"):
                raise SystemExit("scenario: schedule.txt: %r is not \"id section parameter type value\"" % line)
            item, section, param, kind, value = words
            if kind == "0":
                if value.startswith("@"):
                    with open(os.path.join(self.dir, value[1:]), encoding="latin-1") as f:
                        value = f.read()
                records.append("%s %s %s 0 %s 0" % (section, param, item, quote(value)))
            else:
                if not value.isdigit() or (kind == "2" and value not in ("0", "1")):
                    raise SystemExit("scenario: schedule.txt: bad value in %r" % line)
                records.append("%s %s %s %s %%Z %s" % (section, param, item, kind, value))
        return "%d%s" % (len(records), "".join(" " + r for r in records))

    def step(self, conn, text):
        self.server.emit({"conn": conn.index, "event": "step", "step": text})

    @staticmethod
    def answered(conn):
        # The request is answered here, not from the reply table.
        with conn.lock:
            conn.awaiting = None

    def answer(self, conn, c):
        """Answers c when the scenario has its own answer (True), else leaves
        it to the reply table."""
        word, p = c["word"], c["params"]
        if word == "GETRIGHTS":
            self.answered(conn)
            conn.send_cmd("RIGHTS", [str(len(self.rights) // 2)] + self.rights)
            self.step(conn, "rights: %d" % (len(self.rights) // 2))
            return True
        if word == "GETCONFIG":
            app = p[0] if p else ""
            pairs = self.configs.get(app, [])
            self.answered(conn)
            conn.send_cmd("CONFIG", ["0", app] + pairs)
            self.step(conn, "configuration of application %s: %d keys" % (app, len(pairs) // 2))
            return True
        if word == "GETINSTALL":
            self.answered(conn)
            conn.send_cmd("INSTALLLIST", self.install)
            self.step(conn, "install list: %d items" % len(self.install))
            return True
        if word == "GETMYSCHEDULE":
            self.answered(conn)
            schedule = self.schedule
            if self.schedules:
                with self.lock:
                    schedule = self.schedules.pop(0) if len(self.schedules) > 1 else self.schedules[0]
            conn.send_raw_text("SCHEDULE " + schedule)
            self.step(conn, "schedule: %s records" % schedule.split(" ", 1)[0])
            return True
        if word == "ANF_STATE":
            self.on_products(conn, c)
            return True
        if word == "ARQ_UPDATE":
            self.on_update_request(conn, c)
            return True
        if word == "ACK_RANGE":
            with conn.lock:
                want = conn.srs_sent.pop(0) if conn.srs_sent else None
            got = p[:2]
            ok = want is not None and got == [str(want[0]), want[1]]
            self.step(conn, "ACK_RANGE %s: %s" % (" ".join(got), "as expected" if ok else
                                                  "expected %s" % (list(map(str, want)) if want else "none")))
            return True
        if word in self.REPORTS:
            self.step(conn, "ACCEPTED to %s" % word)
        return False

    @staticmethod
    def products(params):
        """{name: (revision, state)} of an ANF_STATE's parameters."""
        out, i = {}, 3
        while i + 2 < len(params):
            revision, state = params[i], params[i + 1]
            # A product in another state also names the revision it tried.
            at = i + 2 if state == "S" else i + 3
            if at >= len(params):
                break
            out[params[at]] = (revision, state)
            i = at + 1
        return out

    def on_products(self, conn, c):
        states = self.products(c["params"])
        self.step(conn, "products: %s" % (", ".join("%s %s %s" % (n, r, s) for n, (r, s) in sorted(states.items()))
                                          or "none"))
        if self.update is None:
            return
        product = self.update["product"]
        with self.lock:
            if self.announced is not None:
                if product in states and self.announced[0] == product:
                    revision, state = states[product]
                    self.step(conn, "%s %s at revision %s" % (
                        product, "installed" if (revision, state) == (str(self.announced[1]), "S")
                        else "not installed (%s %s)" % (revision, state), self.announced[1]))
                return
            reported = states.get(product, ("0", "S"))[0]
            revision = max(int(reported) + 1 if reported.isdigit() else 1, int(self.update.get("revision", 0)))
            self.announced = (product, revision)
        files = self.update["files"]
        body = "%d %d\n" % (revision, int(self.update.get("number", 1)))
        body += "".join("%d %s %s\n" % (len(data), hashlib.md5(data).hexdigest(), name) for name, data in files)
        conn.send_cmd("SNF_UPDATE", [product], body.encode("latin-1"))
        self.step(conn, "SNF_UPDATE %s at revision %d: %d files" % (product, revision, len(files)))

    def on_update_request(self, conn, c):
        try:
            revision, _, mask = bytes.fromhex(c["body"]).decode("latin-1").split(" ")[:3]
        except ValueError:
            self.step(conn, "ARQ_UPDATE without a mask: not answered")
            return
        files = self.update["files"] if self.update else []
        data = b"".join(d for (_, d), m in zip(files, mask) if m == "1")
        piece = int(self.update.get("piece", 0)) if self.update else 0
        sent = conn.send_update(data, c["params"][0] if c["params"] else "", piece or len(data) or 1)
        self.step(conn, "ARQ_UPDATE revision %s mask %s: %d bytes in %d SRS_UPDATE" % (
            revision, mask, len(data), len(sent)))


# ---- connection drops (--serve --scenario DIR --drops) ---------------------------
#
# Drop orders come on standard input, one JSON line each:
#   {"point": p, "how": "fin" | "rst"}
# The next time an agent reaches point p, the double ends that connection:
# "fin" shuts it down and closes it, "rst" closes it with SO_LINGER 0 (a
# reset). One order drops once; a later order replaces one not yet taken.
#   handshake   right after the agent's PROTOCOL answer
#   config      after half of the CONFIG line that answers a GETCONFIG
#   statistics  when a STATISTICS arrives, before its ACCEPTED
#   srs         inside the first SRS_UPDATE body that answers an ARQ_UPDATE
#   arq         right after an ARQ_UPDATE, before any SRS_UPDATE
# An order for srs or arq also announces the scenario's product at its next
# revision (files whose bytes differ per revision) on the logged-in
# connection, or at the next ANF_STATE when none is. After a drop at srs or
# arq, every ANF_STATE that shows that revision not installed gets its
# announcement again.
# Events on the output, each with "t" (the double's time.time()):
#   {"event": "armed", "point", "how"}          an order was read
#   {"conn", "event": "open", "others": [...]}  a connection was accepted;
#                                               others: those still open
#   {"conn", "event": "closed", "why"}          it ended
#   {"conn", "event": "drop", "point", "how", "text"}
#                                               the double dropped it there

DROP_POINTS = ("handshake", "config", "statistics", "srs", "arq")


class DropOrders:
    def __init__(self):
        self.lock = threading.Lock()
        self.armed = None  # (point, how)

    def arm(self, point, how):
        with self.lock:
            self.armed = (point, how)

    def take(self, point):
        """The kind of drop ordered at that point (taking the order), or
        None."""
        with self.lock:
            if self.armed is None or self.armed[0] != point:
                return None
            how = self.armed[1]
            self.armed = None
            return how


class DropServer(StandaloneServer):
    def __init__(self, directory, port, out):
        super().__init__(directory, port, out)
        self.drops = DropOrders()
        self.conn_lock = threading.Lock()
        self.open_conns = set()
        self.logged_in = None  # the last connection that logged in

    def emit_at(self, record):
        record["t"] = time.time()
        self.emit(record)

    def drop(self, conn, point, how, text):
        conn.close(how)
        log("connection %d: dropped (%s) at %s", conn.index, how, point)
        self.emit_at({"conn": conn.index, "event": "drop", "point": point, "how": how, "text": text})

    def serve_connection(self, conn):
        with self.conn_lock:
            others = sorted(c.index for c in self.open_conns if not c.closed)
            self.open_conns.add(conn)
        self.emit_at({"conn": conn.index, "event": "open", "others": others})
        try:
            self.serve_one(conn)
        finally:
            conn.wait_closed(10)
            with self.conn_lock:
                self.open_conns.discard(conn)
            self.emit_at({"conn": conn.index, "event": "closed", "why": conn.closed})

    def serve_one(self, conn):
        try:
            self.handshake(conn)
        except (ServeError, StepError) as e:
            log("connection %d: %s", conn.index, e)
            self.emit({"conn": conn.index, "event": "dropped", "why": str(e)})
            conn.close("fin")
            return
        while not conn.wait_closed(self.ping_interval):
            # A slow agent may not have sent its first filtered bytes yet: a
            # PING then waits for a later round, so that no command number
            # is spent on a write that cannot go out.
            if conn.await_filtered and not conn.first_filtered.is_set():
                continue
            try:
                conn.send_cmd("PING", ["p%d" % int(time.time())])
            except StepError:
                break

    def next(self, conn, words):
        c = super().next(conn, words)
        if words == ["PROTOCOL"]:
            how = self.drops.take("handshake")
            if how:
                self.drop(conn, "handshake", how, c["text"])
                raise ServeError("dropped after PROTOCOL")
        return c

    def handshake(self, conn):
        super().handshake(conn)
        with self.conn_lock:
            self.logged_in = conn

    def read_orders(self, stream):
        for line in stream:
            line = line.strip()
            if not line:
                continue
            try:
                order = json.loads(line)
                point, how = order["point"], order.get("how", "fin")
                if point not in DROP_POINTS or how not in ("fin", "rst"):
                    raise ValueError("unknown point or kind")
            except (ValueError, KeyError, TypeError) as e:
                log("drop order %r: %s", line, e)
                continue
            self.drops.arm(point, how)
            self.emit_at({"event": "armed", "point": point, "how": how})
            if point in ("srs", "arq"):
                with self.conn_lock:
                    conn = self.logged_in
                self.scenario.announce_next(conn if conn is not None and not conn.closed else None)


class DropScenario(DemoScenario):
    """The demo scenario with the drop points of DropServer."""

    def __init__(self, server, directory):
        super().__init__(server, directory)
        if self.update is None:
            raise SystemExit("scenario: --drops needs update.json")
        self.reported = {}      # product -> last reported revision
        self.served = {}        # revision -> [(name, bytes)]
        self.pending = False    # announce the next revision at the next ANF_STATE
        self.retry = None       # the revision whose download was broken

    def answer(self, conn, c):
        word, p = c["word"], c["params"]
        drops = self.server.drops
        if word == "GETCONFIG":
            how = drops.take("config")
            if how:
                app = p[0] if p else ""
                with conn.send_lock:
                    n = conn.out_n
                    conn.out_n += 1
                    whole = frame(n, "CONFIG", ["0", app] + self.configs.get(app, []))
                    conn.write(whole[:max(1, len(whole) // 2)])
                self.server.drop(conn, "config", how, c["text"])
                return True
        elif word == "STATISTICS":
            how = drops.take("statistics")
            if how:
                self.server.drop(conn, "statistics", how, c["text"])
                return True
        elif word == "ARQ_UPDATE":
            how = drops.take("arq")
            if how:
                self.retry = self.revision_of(c)
                self.server.drop(conn, "arq", how, c["text"])
                return True
            how = drops.take("srs")
            if how:
                self.retry = self.revision_of(c)
                data, piece = self.update_bytes(c)
                conn.send_update(data, c["params"][0] if c["params"] else "", piece,
                                 cut=max(1, min(piece, len(data)) // 2))
                self.server.drop(conn, "srs", how, c["text"])
                return True
        return super().answer(conn, c)

    @staticmethod
    def revision_of(c):
        try:
            return int(bytes.fromhex(c["body"]).decode("latin-1").split(" ")[0])
        except ValueError:
            return None

    def files_of(self, revision):
        return self.served.get(revision, self.update["files"])

    def announce(self, conn, revision):
        """SNF_UPDATE of the product at that revision, its files' bytes
        particular to the revision."""
        product = self.update["product"]
        files = [(name, scenario_file_bytes("%s r%d" % (name, revision), len(data)))
                 for name, data in self.update["files"]]
        with self.lock:
            self.served.setdefault(revision, files)
            files = self.served[revision]
            self.announced = (product, revision)
        body = "%d %d\n" % (revision, int(self.update.get("number", 1)))
        body += "".join("%d %s %s\n" % (len(data), hashlib.md5(data).hexdigest(), name) for name, data in files)
        conn.send_cmd("SNF_UPDATE", [product], body.encode("latin-1"))
        self.step(conn, "SNF_UPDATE %s at revision %d: %d files" % (product, revision, len(files)))

    def announce_next(self, conn):
        product = self.update["product"]
        with self.lock:
            revision = max(int(self.reported.get(product, "0")) + 1,
                           (self.announced[1] + 1) if self.announced else 1)
            if conn is None:
                self.pending = True
                return
        self.announce(conn, revision)

    def on_products(self, conn, c):
        product = self.update["product"]
        states = self.products(c["params"])
        with self.lock:
            first = self.announced is None
            if product in states and states[product][0].isdigit():
                self.reported[product] = states[product][0]
        super().on_products(conn, c)
        with self.lock:
            if first:
                if self.announced is not None:
                    self.served.setdefault(self.announced[1], self.update["files"])
                return
            pending, self.pending = self.pending, False
            revision = self.retry
            if revision is not None and states.get(product) == (str(revision), "S"):
                self.retry = revision = None
        if pending:
            self.announce_next(conn)
        elif revision is not None:
            self.announce(conn, revision)

    def update_bytes(self, c):
        """The bytes that an ARQ_UPDATE asks for, and the piece size."""
        try:
            revision, _, mask = bytes.fromhex(c["body"]).decode("latin-1").split(" ")[:3]
            files = self.files_of(int(revision))
        except ValueError:
            revision, mask, files = "?", "", []
        data = b"".join(d for (_, d), m in zip(files, mask) if m == "1")
        return data, int(self.update.get("piece", 0)) or len(data) or 1

    def on_update_request(self, conn, c):
        data, piece = self.update_bytes(c)
        sent = conn.send_update(data, c["params"][0] if c["params"] else "", piece)
        body = bytes.fromhex(c["body"]).decode("latin-1").split(" ")
        self.step(conn, "ARQ_UPDATE revision %s mask %s: %d bytes in %d SRS_UPDATE" % (
            body[0], body[2] if len(body) > 2 else "", len(data), len(sent)))
