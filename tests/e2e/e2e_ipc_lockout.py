#!/usr/bin/env python3
"""No local account locks another out of the agent's memory for requests
and answers: each row is a fresh standalone agent run by root (Timeout 15)
whose components, of one account, ask while other accounts' clients take
the memory, and every one of the components' asks must be answered whole
(the judging of fair_ipc_rows.run_row: none failed, each answered within
its limit, growth within the budget + 64 MiB, descriptors and memory back).

  unread answer reasked   MaxRequestMemory 1 MiB: uid 65533 keeps one
                          connection asking a ~0.3 MiB Config it never
                          reads, opened again at once whenever the agent
                          closes it; root (then uid 65534 beside 3 such
                          connections) asks Configs of 0.5 and 0.99 MiB and
                          reads them at once, a second late, and slowly.
  many small holders      The default 256 MiB: 20 accounts each keep 3
                          connections asking a ~10.7 MB Config they never
                          read; root, which holds nothing, asks a ~15.5 MB
                          Config: each answered within the agent's timeout,
                          not cut at it.
  status beside 14 MiB    8 threads, the agent on one CPU beside a busy
                          loop: accounts keep connections asking ~14 MiB
                          Configs they never read, each process in bytes of
                          its own; uid 65500 asks the status every 0.2 s (6
                          accounts of 4 at 256 MiB; "--full" runs the row at
                          its size: 20 accounts of 15 at 1 GiB, the agent on
                          4 CPUs with 4 busy loops).
  workers' turn           2 threads, 1 GiB: 20 accounts each keep 3
                          connections asking the ~8 MiB Config they never
                          read; root asks its status every 0.1 s, an IAm, a
                          small and a ~1 MiB Config every second: each
                          answered within 3 s, not after a turn of every
                          account's answer.
  workers' turn at 256 MiB
                          2 threads, 256 MiB: 20 accounts in rotation keep
                          15 unread ~8 MiB Configs redialled, 2 streams of
                          20 MiB ConfigStores, 30 slow readers, 10 unread
                          Configs and 20 flooding connections; root keeps 3
                          unread ~8 MiB Configs too. Root asks as above,
                          uid 65533 its status every 0.2 s, uid 65532 an IAm
                          and a small Config every 0.5 s, uid 65528 a ~1 MiB
                          Config every second: each of the three accounts'
                          asks answered within 3 s (root's, past its
                          eighth, only answered).
  clients gone            2 threads, 1 GiB: 20 accounts each keep 15 such
                          connections, all closed at once: from a second
                          after, no answer goes into a broken pipe, the
                          descriptors are back within the timeout, and root's
                          asks meanwhile are answered within 3 s.
  streamed stores         MaxRequestMemory 1 MiB: 3 accounts stream 20 MiB
                          ConfigStores on 2 connections each; root's IAm
                          and uid 65499's ~1 MiB Config are answered and the
                          agent grows by less than the budget + 64 MiB.

The figures of each row (every component's answers, p50, p99 and slowest,
the agent's resident size and CPU) are printed.
  e2e_ipc_lockout.py [--full] [--wide] [--seconds S] (VEXIL_FAIR_ROWS=text,... picks rows)
"--wide" adds the first row at larger budgets: uid 65534 beside 3 at 2 MiB,
and root asking 8.4 and 15 MB beside 3 or 15 unread 10.7 MB answers at 32
MiB.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_config_budget as budget  # noqa: E402
import e2e_fixture as fx  # noqa: E402
import fair_ipc_rows as rows  # noqa: E402

MIB = rows.MIB
TIMEOUT = 15
# Sizes of the Configs the rows ask, in MiB.
SIZES = (0.3, 0.5, 0.99, 1, 10.2, 14, 14.8)
SECONDS = 15
# The row whose clients all go: long enough for their requests to queue.
GONE_SECONDS = 5
# The workers' turn: the first answers of every account are made in it.
TURN_SECONDS = 10
# The answers root asks beside 10 MB unread ones at 32 MiB (--wide): 8.4
# and 15 MB.
WIDE_ASKED = (8.0, 14.3)
# The status row in CI: the full row's shape (each account's part holds
# about one answer in the making, all of them together about the budget),
# scaled down.
STATUS_ACCOUNTS, STATUS_CONNECTIONS, STATUS_MEMORY = 6, 4, 256 * MIB


def config(size):
    return [budget.app_of(size), budget.component_of(size)]


def never_read(size, vary=False):
    """A hostile kind: a Config of that size asked and never read."""
    return "config:%d:%s%s" % (budget.app_of(size), budget.component_of(size), ":v" if vary else "")


def row_unread_reasked(asker, connections, memory=MIB, unread=0.3, asked=(0.5, 0.99)):
    asks = {}
    for size in asked:
        for how in ("whole", "late", "slow"):
            asks["%s MiB %s" % (size, how)] = config(size) + [how]
    name = "unread answer reasked: uid %d asks beside %d of uid 65533" % (asker, connections)
    if memory != MIB:
        name += " of %s MiB at %d MiB" % (unread, memory // MIB)
    return rows.row_t(name, [(asker, "uid %d" % asker, [[1.0, list(asks)]])],
                      [(65533, never_read(unread), connections, 1, True)], timeout=TIMEOUT, memory=memory,
                      requests=asks, apart=True)


def row_many_small_holders():
    return rows.row_t("many small holders: root's 15.5 MB Config beside 20 accounts x 3 of 10.7 MB",
                      [(0, "root", [[1.0, ["15.5 MB Config"]]])],
                      [(65400 + n, never_read(10.2), 3, 1, True) for n in range(20)], timeout=TIMEOUT,
                      requests={"15.5 MB Config": config(14.8) + ["whole"]})


def row_status_beside_answers(accounts, connections, cpus, memory):
    """uid 65500's status while `accounts` accounts each keep `connections`
    14 MiB answers unread, the agent on `cpus` CPUs each with a busy loop."""
    return rows.row_t("status beside 14 MiB: %d accounts x %d, %d busy CPUs, %d MiB" %
                      (accounts, connections, len(cpus), memory // MIB),
                      [(0, "root", [[0.1, ["AgentStatus"]]]), (65500, "uid 65500", [[0.2, ["AgentStatus"]]])],
                      [(65400 + n, "neverread14v", 1, connections, True) for n in range(accounts)],
                      timeout=TIMEOUT, memory=memory, threads=8, cpus=cpus, busy=True)


# What a well-behaved client of root waits at most, whatever other accounts
# do.
WELL_BEHAVED_LIMIT = 3.0
ROOT_ASKS = [(0, "root", [[0.1, ["AgentStatus"]], [1.0, ["IAm", "Config", "1 MiB Config"]]])]


def row_workers_turn():
    return rows.row_t("workers' turn: root beside 20 accounts x 3 unread 8 MiB, 2 threads, 1 GiB", ROOT_ASKS,
                      [(65500 + n, "neverread", 3, 1, True) for n in range(20)], timeout=TIMEOUT,
                      memory=1024 * MIB, threads=2)


# The accounts whose clients all behave, beside root's that do not.
ACCOUNTS_ASKS = [(65533, "uid 65533", [[0.2, ["AgentStatus"]]]), (65532, "uid 65532", [[0.5, ["IAm", "Config"]]]),
                 (65528, "uid 65528", [[1.0, ["1 MiB Config"]]])]


# Twenty accounts' clients in rotation: (kind, how many, opened again when
# the agent closes them).
ROTATION = (("neverread", 15, True), ("store:20", 2, True), ("slowread", 30, True), ("neverread", 10, False),
            ("flood", 20, True))


def rotation(accounts=20, first=65500):
    """The clients of ROTATION, each in turn of the next account, as hostile
    entries of one process for each account and kind."""
    counts = {}
    n = 0
    for kind, many, reopen in ROTATION:
        for _ in range(many):
            key = (first + n % accounts, kind, reopen)
            counts[key] = counts.get(key, 0) + 1
            n += 1
    return [(uid, kind, count, 1, reopen) for (uid, kind, reopen), count in sorted(counts.items())]


def row_workers_turn_256():
    return rows.row_t("workers' turn at 256 MiB: 3 accounts beside 20 accounts' clients in rotation and root's unread "
                      "8 MiB, 2 threads", ROOT_ASKS + ACCOUNTS_ASKS,
                      [(0, "neverread", 3, 1, True)] + rotation(), timeout=TIMEOUT, memory=256 * MIB, threads=2)


def row_clients_gone():
    return rows.row_t("clients gone: 20 accounts x 15 unread 8 MiB closed at once, 2 threads, 1 GiB", ROOT_ASKS,
                      [(65500 + n, "neverread", 15, 1, True) for n in range(20)], timeout=TIMEOUT,
                      memory=1024 * MIB, threads=2)


def within_limit(outcome, limit, but=()):
    """Problems of a row whose every answer must come within `limit` (but
    those of the components named)."""
    for c in outcome.figures.get("clients", []):
        if c["client"].startswith(tuple(name + " " for name in but)):
            continue
        slowest = max(c["max"], c.get("max since", 0.0))
        if slowest >= limit:
            outcome.problem("%s: answered after %.1f s" % (c["client"], slowest))


def after_gone(outcome, row, log_text):
    """Problems of a row whose clients all went at once: answers sent into
    a broken pipe from a second after, descriptors back only past the
    timeout."""
    pipes = 0
    for line in log_text.splitlines():
        if "Broken pipe" in line:
            more = re.search(r"\((\d+) more since the last\)", line)
            pipes += 1 + (int(more.group(1)) if more else 0)
    if pipes:
        outcome.problem("%d answers sent into a broken pipe a second after their clients went" % pipes)
    back = outcome.figures.get("descriptors back s")
    if back is None or back >= row.timeout:
        outcome.problem("descriptors back after %s s, past the timeout" % back)


def row_streamed_stores():
    return rows.row_t("streamed stores: 3 accounts x 2 of 20 MiB ConfigStores",
                      [(0, "root", [[0.2, ["IAm"]]]), (65499, "uid 65499", [[1.0, ["1 MB Config"]]])],
                      [(65400 + n, "store:20", 2, 1, True) for n in range(3)], timeout=TIMEOUT, memory=MIB,
                      requests={"1 MB Config": config(1) + ["whole"]})


# What the agent's log says it did with answers (its lines are throttled:
# " (N more since the last)" counts those left out).
LOG_COUNTS = (("given way", "makes room for another"), ("dropped, not fitting", "does not fit the memory"),
              ("given up at the timeout", "VxSocket::Send: timed out"))


def log_counts(text):
    counts = dict.fromkeys((name for name, _ in LOG_COUNTS), 0)
    for line in text.splitlines():
        for name, mark in LOG_COUNTS:
            if mark in line:
                more = re.search(r"\((\d+) more since the last\)", line)
                counts[name] += 1 + (int(more.group(1)) if more else 0)
                break
    return ", ".join("%d answers %s" % (counts[name], name) for name, _ in LOG_COUNTS)


def within_timeout(outcome, row):
    """Problems of a row whose every answer must come before the agent's
    timeout: one that came at it was locked out until then."""
    for c in outcome.figures.get("clients", []):
        if c["max"] >= row.timeout:
            outcome.problem("%s: answered after %.1f s" % (c["client"], c["max"]))


def main():
    full = "--full" in sys.argv
    seconds = float(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else SECONDS
    cpus = sorted(os.sched_getaffinity(0))
    status_row = (row_status_beside_answers(20, 15, cpus[:4], 1024 * MIB) if full else
                  row_status_beside_answers(STATUS_ACCOUNTS, STATUS_CONNECTIONS, cpus[:1], STATUS_MEMORY))
    holding = [row_unread_reasked(0, 1), row_unread_reasked(fx.NOBODY, 3), row_many_small_holders(), status_row,
               row_workers_turn(), row_workers_turn_256(), row_clients_gone(), row_streamed_stores()]
    sizes = SIZES
    if "--wide" in sys.argv:
        # The first row at larger budgets and answers.
        holding += [row_unread_reasked(fx.NOBODY, 3, 2 * MIB)]
        holding += [row_unread_reasked(0, n, 32 * MIB, 10.2, WIDE_ASKED) for n in (3, 15)]
        sizes += WIDE_ASKED
    chosen = rows.pick(holding, os.environ.get("VEXIL_FAIR_ROWS"))
    build = rows.prepare()
    failed = 0
    with fx.installation_t(build) as inst:
        inst.install()
        budget.install_components(inst, sizes)
        # The ~14 MiB Config asked in the bytes of each process.
        rows.install_configs(inst, answer_apps=True)
        for row in chosen:
            log_from = os.path.getsize(inst.log_file) if os.path.exists(inst.log_file) else 0
            took = (GONE_SECONDS if row.name.startswith("clients gone") else
                    min(seconds, TURN_SECONDS) if row.name.startswith("workers' turn") else seconds)
            o = rows.run_row(inst, row, took)
            with open(inst.log_file, errors="replace") as f:
                f.seek(log_from)
                fx.say("figures: %s: log: %s" % (row.name, log_counts(f.read())))
            if row.name.startswith("many small holders"):
                within_timeout(o, row)
            if row.name.startswith("workers' turn at 256 MiB"):
                # Root keeps answers unread: past its eighth, it is promised
                # no bound but the others'.
                within_limit(o, WELL_BEHAVED_LIMIT, but=("root",))
            elif row.name.startswith(("workers' turn", "clients gone")):
                within_limit(o, WELL_BEHAVED_LIMIT)
            if row.name.startswith("clients gone") and "log after gone" in o.figures:
                with open(inst.log_file, errors="replace") as f:
                    f.seek(o.figures["log after gone"])
                    after_gone(o, row, f.read())
            for line in rows.figure_lines(o.figures):
                fx.say("figures: " + line)
            fx.say("%s row %s (%.0f s)%s" % ("ok" if o.error() is None else "FAILED", o.name, o.took,
                                             "" if o.error() is None else ": " + o.error()))
            if o.problems:
                failed += 1
                fx.say("agent log tail:\n" + inst.log_text()[-3000:])
    fx.say("%d passed, %d failed" % (len(chosen) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
