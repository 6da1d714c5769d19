#!/usr/bin/env python3
"""Figures of the fair IPC rows (the rows of E2E.fair_ipc,
E2E.fair_ipc_accounts and E2E.fair_ipc_memory, run for longer, and the rows
too long for CI, "never read root x40", "stall 60 MiB", the "never read
N MiB" rows of four accounts (root among them) at 2 and 8 threads, and at a
budget of 64 MiB the "NUL-named 10 MiB" rows of six accounts at 4 and 8
threads and the "differences after the file shrank" row): per client and
request, p50, p99 and the slowest answer during the attack (and p99 before
it); the agent's CPU, log bytes a minute, resident size, its growth against
the memory budget + 64 MiB, and descriptors (and, for "stall 60 MiB", the
resident size 60 s after the clients went).
Each row is set against the targets on a quiet machine: small requests
p99 < 1 s, 1 MiB requests and answers p99 < 3 s, log < 1 MB a minute.

Runs as root against a build configured with a prefix (scripts/prefix), as
the end-to-end tests do, and empties that prefix like them:

  bench/fair_ipc_figures.py [--build build/test] [--seconds 30] [--rows TEXT,...] [--runs N]
  bench/fair_ipc_figures.py --attack 65534:neverread:15 --attack 65531:byte:300:2 [--tcp]

--attack UID:KIND:COUNT[:PROCESSES] makes a row of one's own (beside the
account rows' components); KIND is one of flood, idle, neverread, slowread,
byte, announce60, announce1, stall60 (a 60 MiB ConfigStore sent whole but
for its last byte), neverread6 and neverread14 (a Config of 6 or 14 MiB not
read; with a "v" after it, its bytes name the process's pid), nulname10 (the
~10 MiB Config under a name holding a NUL byte, not read).
"""
import argparse
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import fair_ipc_rows as rows  # noqa: E402

SMALL = ("AgentStatus", "IAm", "Config")
SMALL_P99, LARGE_P99, LOG_PER_MINUTE = 1.0, 3.0, 1000 * 1000


def against_targets(fig):
    """Which targets a row missed."""
    missed = []
    for c in fig["clients"]:
        limit = SMALL_P99 if c["request"] in SMALL else LARGE_P99 if "1 MiB" in c["request"] else None
        if limit is not None and (c["p99"] >= limit or c["failed"]):
            missed.append("%s p99 %.3f s, %d failed" % (c["client"], c["p99"], c["failed"]))
    if fig["log bytes/min"] >= LOG_PER_MINUTE:
        missed.append("log %d bytes a minute" % fig["log bytes/min"])
    return missed


def custom_row(attacks, tcp):
    hostile = []
    for a in attacks:
        fields = a.split(":")
        if len(fields) not in (3, 4):
            sys.exit("--attack UID:KIND:COUNT[:PROCESSES], not %r" % a)
        hostile.append((int(fields[0]), fields[1], int(fields[2]), int(fields[3]) if len(fields) == 4 else 1,
                        True))
    return rows.row_t("custom" + (" tcp" if tcp else ""), rows.ACCOUNT_COMPONENTS, hostile, tcp=tcp)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "test"), help="the build folder")
    ap.add_argument("--seconds", type=float, default=30.0, help="seconds of attack per row")
    ap.add_argument("--baseline", type=float, default=5.0, help="quiet seconds before the attack")
    ap.add_argument("--rows", default="", help="only the rows whose name holds one of these texts")
    ap.add_argument("--part", type=int, default=471, help="an account's part of the connections")
    ap.add_argument("--attack", action="append", default=[], help="UID:KIND:COUNT[:PROCESSES]")
    ap.add_argument("--tcp", action="store_true", help="the --attack row over loopback TCP")
    ap.add_argument("--runs", type=int, default=1, help="runs of the chosen rows, one after another")
    ap.add_argument("--json", help="also write the figures there")
    args = ap.parse_args()
    os.environ["VEXIL_E2E_BUILD"] = os.path.join(os.path.abspath(args.build), "tests", "e2e", "e2e_build.json")
    if args.attack:
        chosen = [custom_row(args.attack, args.tcp)]
    else:
        chosen = rows.pick(rows.single_rows() + rows.account_rows(args.part) + rows.figure_only_rows() +
                           rows.answer_rows() + rows.bound_rows(), args.rows)
    chosen = chosen * max(1, args.runs)

    def report(o):
        for line in rows.figure_lines(o.figures):
            print(line)
        if o.figures:
            missed = against_targets(o.figures)
            print("  targets: " + ("met" if not missed else "missed: " + "; ".join(missed)))
        if o.problems:
            print("  outcome FAILED: " + o.error())
        sys.stdout.flush()

    outcomes = rows.run_rows(chosen, args.seconds, args.baseline, on_row=report)
    if args.json:
        with open(args.json, "w") as f:
            json.dump([{"row": o.name, "problems": o.problems, "figures": o.figures} for o in outcomes], f, indent=1)
    return 1 if any(o.problems for o in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main())
