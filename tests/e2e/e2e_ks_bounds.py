#!/usr/bin/env python3
"""What a component is told was taken reaches the KS server; what never
could is refused at the door.

A KS-mode agent (uid 65534) is set up for the KS server double, which is
down while a component files over the local socket:
  - ConfigStore of application 12 with six values of 2,000,000 bytes of
    0xE9 (36 MB once quoted), then one with a value of 40 MB of ASCII: both
    answered "not taken", each with a log line naming the SAVECONFIG of
    application 12 and the bound of one report's line;
  - ConfigStore of application 12 with a value of 3.5 MB: taken;
  - VIRUS reports with 1 MiB paths in VirstatEx batches until the stat
    queue stops taking them at its bound in bytes: that batch is answered
    "not taken" and a log line gives the bound. The agent runs in a UTF-8
    locale, so every path goes through the code page converter; its peak
    resident size (VmHWM) with the queue full stays within its size when
    idle plus three times the queue's bound.
The agent is then killed (SIGKILL), the double comes back on its port, and
the agent is started again: the stored queues, far above 16 MiB, load, and
every report taken arrives once: 0 lost, 0 duplicated; the agent's VmHWM
once they have arrived stays within the same bound.

Figures printed: reports taken, the refusals, resident KiB at the peak,
sessions, the agent's CPU seconds, the drain time, and the VmHWM KiB when
idle, before the reports, after each batch, with the queue full and after
the restart.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402
import e2e_ks_flood as flood  # noqa: E402

# Generous for a sanitized build on a loaded machine.
WITHIN = 120
CONFIG_STORE = 0x200E
APP, COMPONENT = 12, "filter"
REPORT_LINE_BOUND = 4194304
QUEUE_BOUND = 64 << 20
PATH_BYTES = 1 << 20
BATCH = 20
NOT_TAKEN_LINE = "SAVECONFIG report of application %d refused: its line has at least" % APP
# The paths are converted from the local code page to UTF-8 as on most
# hosts (the C locale passes them through unconverted).
LOCALE = {"LC_MESSAGES": "C.UTF-8", "LANG": "C.UTF-8"}


def peak_bound_kib(build, idle_kib):
    """What the agent may reach while the queue fills, and after a restart
    that loaded it: its size when idle and three times the queue's bound.
    Filling, that is the queued texts once (a converted path holds its own
    length, and the queue is stored a piece at a time as its archive is
    made, never held whole beside it) and the request being filed, which the
    local connection, the decoded request and its records each hold once.
    Loading, it is the stored text and the reports read from it. A sanitized
    build also keeps the shadow of that memory (an eighth). A path that kept
    the room of its largest growth, or a queue stored through whole copies
    of its text (the text, the text behind its digest, the ciphertext),
    would each add more than the bound."""
    bound = 3 * QUEUE_BOUND // 1024
    if build.sanitized:
        bound += bound // 8
    return idle_kib + bound


def config_store(pairs):
    body = b"".join(fx.text(k) + fx.int32(len(v)) + v for k, v in pairs)
    return (fx.int32(CONFIG_STORE) + fx.int32(APP) + fx.text(COMPONENT) + fx.int32(os.getpid()) +
            fx.int32(len(pairs)) + body)


def component(path):
    c = fx.ipc_connection_t(path, WITHIN)
    c.send(fx.iam_request(APP, COMPONENT))
    kind, result = c.read_int32s(2)
    fx.check(kind == fx.RESPONSE and result == fx.RESULT_OK, "IAm answered %d/%d" % (kind, result))
    return c


def store(c, pairs):
    c.send(config_store(pairs))
    kind, result = c.read_int32s(2)
    fx.check(kind == fx.RESPONSE, "ConfigStore answered with type %d" % kind)
    return result == fx.RESULT_OK


def object_name(i):
    head = "/srv/bounds/%06d/" % i
    return head + "p" * (PATH_BYTES - len(head))


def bounds_conf(inst, port, key_file):
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes", "ServerHost": "127.0.0.1", "ServerPort": str(port),
                           "PublicKeyFile": key_file, "SendQueueLimit": str(8 << 20)},
        "Server": {"Threads": "2", "Timeout": "60"},
        "Logging": {"Level": "info", "IPCLevel": "error", "FileName": inst.log_file},
    }


def test_ks_bounds():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        inst.install()
        ks_dir = os.path.join(inst.state_dir, "ks")
        # The double makes its port and key, and is down while the component
        # files.
        ks = kill9.kill9_double_t(ks_dir)
        port, key_file = ks.port, ks.key_file
        ks.stop()
        inst.write_agent_conf(bounds_conf(inst, port, key_file))
        # Resident sizes without the sanitizer's quarantine of freed blocks.
        env = fx.sanitizer_env("quarantine_size_mb=0")
        env.update(LOCALE)
        agent = kill9.kill9_agent_t(inst, env=env).start()
        cpu = 0.0
        peak = 0
        idle_hwm = before = full_hwm = restart_hwm = 0
        batch_hwm = []
        try:
            idle_hwm = agent.resident_kib()[1]
            sampler = flood.peak_sampler_t(agent)
            c = component(inst.agent_address())
            quoted = store(c, [(b"K%d" % i, b"\xe9" * 2000000) for i in range(6)])
            ascii_40 = store(c, [(b"Rules", b"r" * (40 << 20))])
            fitting = b"f" * (3500 << 10)
            fits = store(c, [(b"Fits", fitting)])
            fx.check(not quoted and not ascii_40 and fits,
                     "ConfigStore taken: 36 MB quoted %s, 40 MB %s, 3.5 MB %s" % (quoted, ascii_40, fits))
            refusals = inst.log_text().count(NOT_TAKEN_LINE)
            fx.check(refusals == 2 and "above the bound of %d bytes for one report" % REPORT_LINE_BOUND
                     in inst.log_text(), "%d refusal lines naming the bound; log: %s" %
                     (refusals, inst.log_text()[-3000:]))

            before = agent.reset_peak()
            taken, refused_batch = [], False
            for b in range(2 * QUEUE_BOUND // (PATH_BYTES * BATCH) + 1):
                names = [object_name(b * BATCH + i) for i in range(BATCH)]
                result = c.virstat_ex([(n, 2, "bounds", "EICAR-Test-File", 1, 0) for n in names])
                if result != fx.RESULT_OK:
                    refused_batch = True
                    break
                taken.extend(names)
                batch_hwm.append(agent.resident_kib()[1])
            c.close()
            full_hwm = agent.resident_kib()[1]
            log = inst.log_text()
            fx.check(refused_batch and "its bound is %d bytes" % QUEUE_BOUND in log,
                     "the stat queue took %d reports without a refusal at its bound" % len(taken))
            fx.check(len(taken) * PATH_BYTES > 48 << 20, "refused at %d reports" % len(taken))
            fx.check(full_hwm <= peak_bound_kib(build, idle_hwm),
                     "VmHWM %d KiB with the queue full, above %d KiB (%d KiB idle, %d KiB before the reports); "
                     "after each batch of %d: %s" % (full_hwm, peak_bound_kib(build, idle_hwm), idle_hwm, before,
                                                     BATCH, batch_hwm))

            # Killed between filing and delivery: the stored queues load,
            # and the server is there from the new start on.
            agent.kill()
            peak = sampler.stop()
            ks = kill9.kill9_double_t(ks_dir, ["--port", str(port)])
            released = time.monotonic()
            agent = kill9.kill9_agent_t(inst, env=env).start()
            sampler = flood.peak_sampler_t(agent)

            def delivered():
                seen = {r["params"][7] for r in ks.viruses() if len(r["params"]) > 7}
                return set(taken) <= seen
            arrived = fx.wait_until(delivered, WITHIN * 2, 0.5)
            drain = time.monotonic() - released
            restart_hwm = agent.resident_kib()[1]
            fx.check(fx.wait_until(lambda: [r for r in ks.records() if r.get("word") == "SAVECONFIG"],
                                   WITHIN, 0.2), "no SAVECONFIG arrived")
            confs = [r for r in ks.records() if r.get("word") == "SAVECONFIG"]
            cpu = agent.cpu_seconds()
            peak = max(peak, sampler.stop())
            fx.check(agent.stop() == 0, "exit status %s; stderr: %s" % (agent.status, agent.stderr_text()[-3000:]))
        finally:
            agent.kill()
            ks.stop()

        viruses = [r["params"][7] for r in ks.viruses() if len(r["params"]) > 7]
        lost = set(taken) - set(viruses)
        duplicated = len(viruses) - len(set(viruses))
        sessions = len(ks.events("logged in"))
        fx.say("taken: %d VIRUS reports (%d MiB of paths), 1 of 3 configurations; refused: 2 configurations, "
               "1 batch; after the restart: delivered %d, lost %d, duplicated %d, SAVECONFIG %d; drain %.1f s, "
               "sessions %d, resident KiB at the peak %d, agent CPU after the restart %.1f s; VmHWM KiB idle %d, "
               "before the reports %d, after each batch of %d %s, with the queue full %d, after the restart "
               "(loaded and delivered) %d" % (
                   len(taken), len(taken) * PATH_BYTES >> 20, len(set(viruses) & set(taken)), len(lost),
                   duplicated, len(confs), drain, sessions, peak, cpu, idle_hwm, before, BATCH, batch_hwm,
                   full_hwm, restart_hwm))
        fx.check(arrived and not lost, "%d reports lost" % len(lost))
        fx.check(restart_hwm <= peak_bound_kib(build, idle_hwm),
                 "VmHWM %d KiB after the restart, above %d KiB" % (restart_hwm, peak_bound_kib(build, idle_hwm)))
        fx.check(duplicated == 0, "%d reports arrived twice" % duplicated)
        fx.check(len(confs) == 1 and confs[0]["params"][0] == str(APP) and "Fits" in confs[0]["params"] and
                 fitting.decode() in confs[0]["params"], "SAVECONFIG arrived %d times" % len(confs))


if __name__ == "__main__":
    fx.run_checks(test_ks_bounds)
