#!/usr/bin/env python3
"""Two optimized builds side by side on the IPC figures, runs interleaved
(NEW OLD, then OLD NEW, ...), so that a busy machine's noise falls on both:

  bench_ipc    every benchmark's real time per iteration and its latency
               counters (the raw-socket and plain ping-pong cases do not
               use the library under test: their ratios show the noise);
  figures      bench/fair_ipc_figures.py on the chosen rows: per client
               p50, p99 and failures, the agent's CPU and growth;
  row3         E2E.ipc_lockout's "status beside 14 MiB" row at its full
               size (--full: 1 GiB, 8 threads, 20 accounts x 15, the agent
               on 4 CPUs each with a busy loop): per client answered,
               failed, p50, p99, max, and the log's counts.

Every part runs this tree's harness against both builds, so only the agent
and libraries differ. Each figure is given as min/median/max over the
rounds and the ratio of the medians NEW/OLD (below 1: NEW is faster).
Builds: Release, VEXIL_BENCH=ON, with -DVEXIL_PREFIX=$(scripts/prefix DIR).
Runs as root. Raw outputs and a summary (summary.md) go to --out.

  bench/ipc_side_by_side.py NEW_BUILD OLD_BUILD [--rounds 3] [--parts bench_ipc,figures,row3]
      [--rows TEXT,...] [--seconds 20] [--row3-seconds 35] [--out DIR]
  bench/ipc_side_by_side.py --summary DIR   (the summary again, from saved runs)
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Rows of fair_ipc_figures.py that take the memory and connections in
# different ways, short enough to be run a few times over.
DEFAULT_ROWS = "never read 4x15,never read 14 MiB varying threads 8,announce 60 MiB + 80x1 MiB,flood local"
ROW3 = "status beside 14 MiB"
CLIENT_LINE = re.compile(r"figures:\s+(.+?)\s+(\d+) answered\s+(\d+) failed\s+p50\s+([\d.]+) s\s+p99\s+([\d.]+) s"
                         r"\s+max\s+([\d.]+) s")
LOG_LINE = re.compile(r"log: (\d+) answers given way, (\d+) answers dropped, not fitting, (\d+) answers given up")


def e2e_env(build):
    env = dict(os.environ)
    env["VEXIL_E2E_BUILD"] = os.path.join(os.path.abspath(build), "tests", "e2e", "e2e_build.json")
    return env


def run_bench_ipc(build, out):
    subprocess.run([os.path.join(build, "bench", "bench_ipc"), "--benchmark_out=" + out + ".json",
                    "--benchmark_out_format=json"], stdout=open(out + ".txt", "w"), stderr=subprocess.STDOUT,
                   check=False)
    with open(out + ".json") as f:
        data = json.load(f)
    figures = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        figures[(b["name"], "real_time " + b["time_unit"])] = b["real_time"]
        for counter in ("p50_us", "p99_us", "other_p50_us", "other_p99_us"):
            if counter in b:
                figures[(b["name"], counter)] = b[counter]
    return figures


def run_figures(build, out, rows, seconds):
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "fair_ipc_figures.py"), "--build", build,
                    "--rows", rows, "--seconds", str(seconds), "--json", out + ".json"],
                   stdout=open(out + ".txt", "w"), stderr=subprocess.STDOUT, check=False)
    figures = {}
    with open(out + ".json") as f:
        for o in json.load(f):
            fig = o["figures"]
            figures[(o["row"], "problems")] = len(o["problems"])
            if not fig:
                continue
            figures[(o["row"], "agent CPU mean %")] = fig["cpu mean %"]
            figures[(o["row"], "growth MiB")] = (fig["resident KiB"][1] - fig["resident KiB"][0]) / 1024.0
            for c in fig["clients"]:
                for metric in ("p50", "p99", "failed"):
                    figures[(o["row"], c["client"] + " " + metric)] = c[metric]
    return figures


def run_row3(build, out, seconds):
    env = e2e_env(build)
    env["VEXIL_FAIR_ROWS"] = ROW3
    with open(out + ".txt", "w") as f:
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "e2e", "e2e_ipc_lockout.py"), "--full",
                        "--seconds", str(seconds)], stdout=f, stderr=subprocess.STDOUT, env=env, check=False)
    return parse_row3(out + ".txt")


def parse_row3(path):
    figures = {}
    with open(path, errors="replace") as f:
        for line in f:
            m = CLIENT_LINE.search(line)
            if m:
                for metric, value in zip(("answered", "failed", "p50", "p99", "max"), m.groups()[1:]):
                    figures[(m.group(1), metric)] = float(value)
            m = LOG_LINE.search(line)
            if m:
                for name, value in zip(("given way", "dropped, not fitting", "given up at the timeout"), m.groups()):
                    figures[("log", "answers " + name)] = int(value)
            m = re.search(r"clients ready in ([\d.]+) s", line)
            if m:
                figures[("row", "clients ready s")] = float(m.group(1))
            m = re.search(r"growth ([\d.]+) MiB", line)
            if m:
                figures[("row", "growth MiB")] = float(m.group(1))
            m = re.search(r"CPU mean ([\d.]+)%", line)
            if m:
                figures[("row", "agent CPU mean %")] = float(m.group(1))
            m = re.search(r"hostile .*'opened': (\d+), 'closed by the agent': (\d+), 'failed': (\d+)", line)
            if m:
                for name, value in zip(("opened", "closed by the agent", "failed"), m.groups()):
                    key = ("hostile connections", name)
                    figures[key] = figures.get(key, 0) + int(value)
            if re.search(r"^(ok|FAILED) row ", line):
                figures[("row", "failed")] = 0 if line.startswith("ok") else 1
    return figures


def spread(values):
    if not values:
        return "-"
    fmt = (lambda v: "%.4g" % v)
    return "%s / %s / %s" % (fmt(min(values)), fmt(statistics.median(values)), fmt(max(values)))


def summary(out_dir):
    with open(os.path.join(out_dir, "runs.json")) as f:
        runs = json.load(f)
    names = runs["builds"]
    lines = ["NEW = %s, OLD = %s; %s" % (names[0], names[1], runs["note"]), ""]
    for part in runs["parts"]:
        samples = {}
        for run in runs["runs"]:
            if run["part"] != part:
                continue
            for key, value in run["figures"]:
                samples.setdefault(tuple(key), {}).setdefault(run["which"], []).append(value)
        lines += ["## " + part, "", "| figure | NEW min / median / max | OLD min / median / max | NEW/OLD |",
                  "|---|---|---|---|"]
        for key in sorted(samples):
            new, old = samples[key].get("new", []), samples[key].get("old", [])
            ratio = "-"
            if new and old and statistics.median(old):
                ratio = "%.2f" % (statistics.median(new) / statistics.median(old))
            name = re.sub(r"(/min_time:[\d.]+)?/real_time$", "", key[0])
            lines.append("| %s : %s | %s | %s | %s |" % (name, key[1], spread(new), spread(old), ratio))
        lines.append("")
    text = "\n".join(lines)
    with open(os.path.join(out_dir, "summary.md"), "w") as f:
        f.write(text + "\n")
    print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="*", help="NEW_BUILD OLD_BUILD")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--parts", default="bench_ipc,figures,row3")
    ap.add_argument("--rows", default=DEFAULT_ROWS, help="fair_ipc_figures.py rows")
    ap.add_argument("--seconds", type=float, default=20.0, help="attack seconds of the figures rows")
    ap.add_argument("--row3-seconds", type=float, default=35.0)
    ap.add_argument("--out", default="/tmp/ipc_side_by_side.%d" % os.getpid())
    ap.add_argument("--summary", help="only print the summary of saved runs in this folder")
    args = ap.parse_args()
    if args.summary:
        return summary(args.summary)
    if len(args.builds) != 2:
        ap.error("give NEW_BUILD OLD_BUILD")
    builds = [os.path.abspath(b) for b in args.builds]
    for b in builds:
        for need in ("bench/bench_ipc", "tests/e2e/e2e_build.json"):
            if not os.path.exists(os.path.join(b, need)):
                sys.exit("%s has no %s (VEXIL_BENCH=ON and VEXIL_PREFIX)" % (b, need))
    os.makedirs(args.out, exist_ok=True)
    parts = [p for p in args.parts.split(",") if p]
    record = {"builds": builds, "parts": parts, "runs": [],
              "note": "%d rounds, interleaved; started %s" % (args.rounds, time.strftime("%F %T %Z"))}
    for part in parts:
        for r in range(args.rounds):
            # NEW OLD, then OLD NEW: neither always runs first.
            for which in (("new", "old") if r % 2 == 0 else ("old", "new")):
                build = builds[0 if which == "new" else 1]
                out = os.path.join(args.out, "%s.%d.%s" % (part, r, which))
                began = time.monotonic()
                if part == "bench_ipc":
                    figures = run_bench_ipc(build, out)
                elif part == "figures":
                    figures = run_figures(build, out, args.rows, args.seconds)
                elif part == "row3":
                    figures = run_row3(build, out, args.row3_seconds)
                else:
                    sys.exit("no part %r" % part)
                print("%s round %d %s: %d figures in %.0f s (load %s)" %
                      (part, r, which, len(figures), time.monotonic() - began,
                       open("/proc/loadavg").read().split()[0]), flush=True)
                record["runs"].append({"part": part, "round": r, "which": which,
                                       "figures": [[list(k), v] for k, v in figures.items()]})
                with open(os.path.join(args.out, "runs.json"), "w") as f:
                    json.dump(record, f, indent=1)
    summary(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
