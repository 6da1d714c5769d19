#!/usr/bin/env python3
"""A KS server that sends and does not read cannot take the agent's memory.

A KS-mode agent (uid 65534, compressed traffic, no encryption) logs in to
the KS server double (--serve --control). The double then stops reading the
connection and sends 3,000,000 PINGs in large compressed writes: every PING
is answered with a PONG that cannot leave. The agent must keep its resident
size under its size after the login + 64 MiB, end the connection (logging
the violation once), log in again after the reconnect delay, and give back
what the flood took: after the next login its resident size is within
16 MiB of the start, or within half of the flood's growth (start to peak),
whichever is larger. The sanitizer's allocator keeps some of what was freed
in its caches, more on a loaded machine (12-17 MiB of a growth of some
57 MiB seen): a fixed 16 MiB would fail by chance, while what the test is
about, the flood's buffers kept after the connection ended, would keep
nearly all of the growth. Figures printed: resident KiB at the start, at the
peak and after the next login, the seconds from the first PING to the end of
the connection, and the PINGs written before it.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402

PINGS = 3000000
# Generous for a sanitized build on a loaded machine.
WITHIN = 120
GROWTH_BOUND_KIB = 64 * 1024
RETURN_BOUND_KIB = 16 * 1024
# The share of the flood's growth that may stay after the next login.
KEPT_SHARE = 0.5
# How long the resident size may take to settle or come back.
SETTLE = 30
VIOLATION = "Will disconnect due to violation the peer does not read"


def flood_conf(inst, ks):
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes", "ServerHost": "127.0.0.1", "ServerPort": str(ks.port),
                           "PublicKeyFile": ks.key_file, "CryptTraffic": "no", "CompressTraffic": "yes"},
        "Server": {"Threads": "2", "Timeout": "30"},
        "Logging": {"Level": "info", "IPCLevel": "error", "FileName": inst.log_file},
    }


class peak_sampler_t:
    """The agent's largest resident size, sampled every 20 ms from a thread."""

    def __init__(self, agent):
        self.agent = agent
        self.peak = agent.resident_kib()[0]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, self.agent.resident_kib()[0])
            except (OSError, KeyError):
                return
            self.done.wait(0.02)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def logins(ks):
    return [r["conn"] for r in ks.events("logged in")]


def settled_kib(agent):
    """The resident size once it has stopped falling (a second apart)."""
    last = agent.resident_kib()[0]
    deadline = time.monotonic() + SETTLE
    while time.monotonic() < deadline:
        time.sleep(1)
        now = agent.resident_kib()[0]
        if now >= last:
            return now
        last = now
    return last


def return_bound_kib(start, peak):
    """How far above the start the resident size may stay after the flood."""
    return max(RETURN_BOUND_KIB, int((peak - start) * KEPT_SHARE))


def returned_kib(agent, start, peak):
    """The resident size once it is back within the bound of the start (the
    sanitizer's allocator gives freed pages back every few seconds), or at
    the end of SETTLE; and the seconds that took."""
    began = time.monotonic()
    while True:
        now = agent.resident_kib()[0]
        took = time.monotonic() - began
        if now - start <= return_bound_kib(start, peak) or took >= SETTLE:
            return now, took
        time.sleep(0.5)


def run(inst):
    inst.install()
    ks = kill9.kill9_double_t(os.path.join(inst.state_dir, "ks"))
    results, figures = [], []
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"))
    alive = False
    try:
        inst.write_agent_conf(flood_conf(inst, ks))
        agent.start()
        fx.check(fx.wait_until(lambda: logins(ks), WITHIN, 0.1), "no login; log tail: %s" % inst.log_text()[-2000:])
        rss_start = settled_kib(agent)
        sampler = peak_sampler_t(agent)
        conn = ks.step(do="flood", count=PINGS)["conn"]
        ended = fx.wait_until(lambda: [r for r in ks.records() if r.get("conn") == conn and
                                       r.get("event") in ("flood ended", "flood held")], WITHIN + 10, 0.1)
        relogged = fx.wait_until(lambda: [c for c in logins(ks) if c > conn], WITHIN, 0.1)
        rss_peak = sampler.stop()
        rss_after, after_s = returned_kib(agent, rss_start, rss_peak) if relogged else (agent.resident_kib()[0], 0.0)
        records = [r for r in ks.records() if r.get("conn") == conn]
        end = [r for r in records if r.get("event") == "flood ended"]
        sent = [r for r in records if r.get("event") == "flood sent"]
        bound = return_bound_kib(rss_start, rss_peak)
        figures.append("resident KiB: start %d, peak %d (+%d), after the next login %d (%+d, %.1f s after it; "
                       "bound +%d)" % (rss_start, rss_peak, rss_peak - rss_start, rss_after, rss_after - rss_start,
                                       after_s, bound))
        if end:
            figures.append("connection ended %.2f s after the first PING; %d of %d PINGs written" %
                           (end[0]["seconds"], sent[0]["sent"] if sent else -1, PINGS))
        results.append(("the connection ends", None if end and ended else "records %s" % records))
        results.append(("resident size stays under start + 64 MiB",
                        None if rss_peak < rss_start + GROWTH_BOUND_KIB else "peak +%d KiB" % (rss_peak - rss_start)))
        results.append(("the agent logs in again", None if relogged else "logins %s" % logins(ks)))
        results.append(("the flood's memory is given back after the next login",
                        None if relogged and rss_after - rss_start <= bound else
                        "%+d KiB, bound +%d KiB" % (rss_after - rss_start, bound)))
        violations = inst.log_text().count(VIOLATION)
        results.append(("the violation is logged once", None if violations == 1 else "%d times" % violations))
        alive = agent.alive()
    finally:
        status = agent.stop()
        ks.stop()
    results.append(("the agent stays up and SIGTERM ends it with status 0",
                    None if alive and status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    return fx.report_results(results, figures, inst)


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        return run(inst)


if __name__ == "__main__":
    sys.exit(main())
