#!/usr/bin/env python3
"""The agent's main job in KS mode, installed under the prefix and run as
uid 65534 against the KS server double's demo scenario (testbed/ks_scenario):

  first start   the double registers the agent, which keeps "pwd" in its
                cache and logs in;
  login         the login requests, the per-application configurations,
                INSTALLED, ANF_STATE and the status reports; the start report
                (0x20) reaches the monitor; a local component gets the
                configuration and rights the double served;
  update        the double announces a newer revision of the bases product
                after the first ANF_STATE; the agent fetches it in ranged
                pieces, acknowledges each, runs the update script double
                (proceed bytes 0A 00, exit 61) and reports the new revision;
  scan          about a minute after the schedule arrived, the scheduler
                runs the installed vexil-rozad, which runs the scanner
                double with the agent's address; the double's scan run
                reaches the server as BEGIN, VIRUS, STATISTICS and END, each
                sent after the previous one was accepted, and as the notices
                CSTART and CEND, which want no answer; the job goes out as
                JOBEXECUTED, accepted too, when vexil-rozad has ended. The
                client sends nothing while an answer is awaited: CEND and
                JOBEXECUTED come after END's ACCEPTED when the reports before
                END were answered by the time the scan ended, and ahead of
                END otherwise;
  stop, again   SIGTERM ends the agent with status 0 and no pid file; a
                second start logs in with the kept account, without NEWBIE.
"""
import configparser
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import ks_double  # noqa: E402

# Generous for a sanitized build on a loaded machine.
WITHIN = 90
LOGIN_REQUESTS = ["GETRIGHTS", "GETCONFIG 30", "GETINSTALL", "GETMYSCHEDULE"]
STATUS_REPORTS = ["VIRUSBASES", "BASESTATUS", "AGENTSTATUS"]
PRODUCT = "10-vxlbases"
# The schedule's job comes a minute after the schedule: the wait for the
# scan's end is longer than the others.
SCAN_WITHIN = 240
SCANNER_APP = "62"
STAT_REPORTS = ("BEGIN", "VIRUS", "STATISTICS", "END", "JOBEXECUTED")


class ks_road_double_t(ks_double.demo_double_t):
    """The double with the demo scenario, waited on with the road's
    deadline."""

    def wait(self, predicate, what):
        fx.check(fx.wait_until(predicate, WITHIN, 0.1), "%s within %d s; double's lines:\n%s" %
                 (what, WITHIN, "\n".join(json.dumps(r) for r in self.records()[-60:])))


def ks_conf(inst, ks):
    return {
        "EnterpriseMode": {"UseEnterpriseMode": "yes", "ServerHost": "127.0.0.1", "ServerPort": str(ks.port),
                           "PublicKeyFile": ks.key_file},
        "Server": {"Threads": "2", "Timeout": "15"},
        "Logging": {"Level": "debug", "IPCLevel": "error", "FileName": inst.log_file},
    }


def in_order(items, wanted):
    """Whether wanted occurs in items as a subsequence."""
    it = iter(items)
    return all(any(x == w for x in it) for w in wanted)


def answered(seen, word):
    """Whether scan_reports' list holds the report word and an ACCEPTED to
    it after it."""
    words = [w for w, _ in seen]
    return word in words and ("ACCEPTED", word) in seen[words.index(word):]


def scan_ended(seen):
    """Whether the scan's run and job are reported in full: END and
    JOBEXECUTED accepted, CEND sent."""
    return answered(seen, "END") and answered(seen, "JOBEXECUTED") and "CEND" in [w for w, _ in seen]


def scan_in_order(words):
    """Whether the scan's reports came in the order the agent keeps: the
    run's reports one after another, CEND after CSTART, and the job's report
    after the run's BEGIN. JOBEXECUTED is queued when vexil-rozad exits and
    END when the scanner's connection closes; the two race, and JOBEXECUTED
    passes the run's reports still waiting their turn."""
    return (in_order(words, ["BEGIN", "VIRUS", "STATISTICS", "END"]) and in_order(words, ["CSTART", "CEND"]) and
            in_order(words, ["BEGIN", "JOBEXECUTED"]))


def conns_of(ks, event, id_):
    return {r["conn"] for r in ks.events(event) if r.get("id") == id_}


def install_road(inst):
    """Installs the suite for the road: the update script double proceeds
    (0A 00) and exits 61, and the scanner double plays a scan that finds one
    infection and records its arguments and settings. Gives the scanner's
    record folder and the agent's environment for it (the launcher and the
    scanner inherit it)."""
    inst.install(update_scenario={"answer": "vxltoday.upd\nvxlebase.upd\ntimestamp", "check": True, "exit": 61})
    # The update script double, run by the agent as nobody, writes its
    # record beside itself.
    os.chown(os.path.dirname(inst.build.path("UPDATE_SCRIPT")), fx.NOBODY, fx.NOBODY)
    record = os.path.join(inst.state_dir, "scanner")
    fx._make_dirs(record, 0o755, fx.NOBODY)
    return record, {"VEXIL_SCANNER_MODE": "report", "VEXIL_SCANNER_RECORD": record}


def scan_reports(ks, conns):
    """The reports and the double's ACCEPTED steps on those connections, in
    the order the double saw them, from the scanner run's first report on
    (its BEGIN, queued first, or its CSTART, sent beside the queue): ("WORD",
    record) for a command, ("ACCEPTED", word) for a step."""
    out, started = [], False
    for r in ks.records():
        if r.get("conn") not in conns:
            continue
        if "word" in r:
            p = r["params"]
            if (r["word"] == "CSTART" and p[3:4] == [SCANNER_APP]) or (r["word"] == "BEGIN" and p[2:3] == [SCANNER_APP]):
                started = True
            if started:
                out.append((r["word"], r))
        elif started and r.get("event") == "step" and r["step"].startswith("ACCEPTED to "):
            out.append(("ACCEPTED", r["step"][len("ACCEPTED to "):]))
    return out


def check_scan(build, ks, conns, record_dir):
    """The road's scan step, once the run and the job were reported."""
    seen = scan_reports(ks, conns)
    words = [w for w, _ in seen]
    fx.check(scan_in_order(words), "scan reports: %s" % words)
    # One report at a time: each after the previous one's ACCEPTED.
    reports = [(w, r) for w, r in seen if w in STAT_REPORTS or w == "ACCEPTED"]
    pending = None
    for w, r in reports:
        if w == "ACCEPTED":
            fx.check(pending == r, "ACCEPTED to %s while %s was pending: %s" % (r, pending, words))
            pending = None
        else:
            fx.check(pending is None, "%s sent before %s was accepted: %s" % (w, pending, words))
            pending = w
    begin = next(r for w, r in seen if w == "BEGIN")
    cstart = next(r for w, r in seen if w == "CSTART")
    cend = next(r for w, r in seen if w == "CEND")
    fx.check(cend["params"][:1] == cstart["params"][1:2], "CSTART %s, CEND %s" % (cstart["text"], cend["text"]))
    end = next(r for w, r in seen if w == "END")
    fx.check(begin["params"][1:3] == end["params"][1:3], "BEGIN %s, END %s" % (begin["text"], end["text"]))
    virus = [r for w, r in seen if w == "VIRUS"]
    fx.check(len(virus) == 1 and "EICAR-Test-File" in virus[0]["params"] and
             any(p.endswith("/eicar.com") for p in virus[0]["params"]), "VIRUS: %s" % [r["text"] for r in virus])
    jobs = [r for w, r in seen if w == "JOBEXECUTED"]
    # Succeeded, the job, its stamp, no message.
    fx.check(len(jobs) == 1 and len(jobs[0]["params"]) == 4 and jobs[0]["params"][0] == "1" and
             jobs[0]["params"][1] and jobs[0]["params"][2].isdigit() and jobs[0]["params"][3] == "" and
             jobs[0]["text"].endswith(" %Z"), "JOBEXECUTED: %s" % [r["text"] for r in jobs])
    errors = [(r["text"], r["errors"]) for w, r in seen if w != "ACCEPTED" and r["errors"]]
    fx.check(not errors, "the double found faults: %s" % errors)

    # The scanner was started by the launcher with the launcher's arguments
    # and the agent's own address, and read the settings the launcher wrote.
    with open(os.path.join(record_dir, "argv"), "rb") as f:
        argv = f.read().decode().split("\0")[:-1]
    config = build.path("ROZAD_CONFIG")
    fx.check(argv == [config, "-ini=" + config, "-a=local:" + os.path.join(build.path("IPC_DIR"), ".agent"),
                      "-path=/tmp"], "scanner argv: %s" % argv)
    ini = configparser.ConfigParser(interpolation=None)
    ini.optionxform = str
    with open(os.path.join(record_dir, "ini")) as f:
        ini.read_file(f)
    fx.check(dict(ini["Scanner"]).items() >= {
        "EnginePath": build.path("ENGINE_FILE"), "VirusBase": build.path("VDB_GLOB"),
        "TempPath": build.path("VXS_DIR"), "MoveFilesTo": build.path("INFECTED_DIR"),
        "InfectedFiles": "Report", "CheckArchives": "yes", "ExcludePaths": ""}.items(),
        "scanner settings: %s" % dict(ini["Scanner"]))


def test_ks_road():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        record_dir, env = install_road(inst)
        with ks_road_double_t(os.path.join(inst.state_dir, "ks")) as ks:
            inst.write_agent_conf(ks_conf(inst, ks))
            pid_file = build.path("PID_FILE")

            # First start: registration, the account kept, login; the start
            # report (0x20) is read by agent_t as the monitor reads it.
            with fx.agent_t(inst, env=env, ready_within=WITHIN) as agent:
                ks.wait(lambda: ks.events("logged in"), "a login")
                registered = ks.events("registered")
                fx.check(len(registered) == 1, "registrations: %s" % registered)
                account = registered[0]["id"]
                fx.check(os.path.exists(os.path.join(build.path("CACHE_DIR"), "pwd")), "no \"pwd\" in the cache")
                first = conns_of(ks, "logged in", account)
                fx.check(first, "no login with the granted account %s" % account)

                # The login's requests, then a configuration per application,
                # the installation and product reports, the status reports.
                # The login's own requests and the data holder's run side by
                # side: each keeps its own order.
                ks.wait(lambda: all(w in ks.words(first) for w in STATUS_REPORTS + ["GETMYSCHEDULE"]) and
                        "GETCONFIG 12" in ks.commands(first), "the login requests and the status reports")
                sent = ks.commands(first)
                fx.check(in_order(ks.words(first), ["NEWBIE", "LOGIN", "OFFLINEDONE"]), "handshake: %s" % sent)
                fx.check(in_order(sent, LOGIN_REQUESTS) and in_order(sent, ["GETRIGHTS", "GETCONFIG 10", "GETCONFIG 12"]),
                         "login requests out of order: %s" % sent)
                for word in ["INSTALLED", "ANF_STATE"] + STATUS_REPORTS:
                    fx.check(word in ks.words(first), "no %s: %s" % (word, sent))
                errors = [(r["text"], r["errors"]) for r in ks.lines(first) if r["errors"]]
                fx.check(not errors, "the double found faults: %s" % errors)

                # A local component gets what the double served; its
                # infection report reaches the double, which accepts it.
                rc, out = inst.run_component("iam=12", "config=12:filter", "rights=5", "virstatex")
                fx.check(rc == 0 and "Filter/Level = 8" in out and "Notify/Admin = security@example.org" in out
                         and "rights: result 1\n  5 = 1" in out and "virstatex: result 1" in out,
                         "component: exit %d: %s" % (rc, out))
                ks.wait(lambda: "ACCEPTED to VIRUS" in ks.steps(first), "the infection report accepted")

                # The update: announced after the first ANF_STATE, fetched in
                # acknowledged pieces, installed by the script, reported.
                ks.wait(lambda: any(s.startswith(PRODUCT + " installed") for s in ks.steps()),
                        "the new revision reported installed")
                steps = ks.steps()
                announced = [s for s in steps if s.startswith("SNF_UPDATE")]
                fx.check(len(announced) == 1, "announcements: %s" % announced)
                revision = announced[0].split(" ")[4].rstrip(":")
                acks = [s for s in steps if s.startswith("ACK_RANGE")]
                fx.check(len(acks) == 3 and all(s.endswith("as expected") for s in acks),
                         "acknowledgements: %s" % acks)
                fx.check(in_order([s.split(" ")[0] for s in steps], ["SNF_UPDATE", "ARQ_UPDATE", "ACK_RANGE",
                                                                      "ACK_RANGE", "ACK_RANGE", PRODUCT]),
                         "update steps out of order: %s" % steps)
                sent = ks.commands(first)
                states = [r for r in ks.lines(first) if r["word"] == "ANF_STATE"]
                fx.check(states and (" %s S %s" % (revision, PRODUCT)) in states[-1]["text"],
                         "last ANF_STATE: %s" % (states[-1]["text"] if states else None))
                # The bases are checked and reported again after the update.
                fetched_at = sent.index("ARQ_UPDATE " + PRODUCT)
                ks.wait(lambda: "VIRUSBASES" in ks.words(first)[fetched_at:],
                        "VIRUSBASES after the update")
                record = inst.update_record()
                fx.check(record and record.get("stdin") == "0a00" and record.get("files_ok") and
                         record.get("timestamp"), "update script record: %s" % record)

                # The scheduled scan, a minute after the schedule.
                fx.check(fx.wait_until(lambda: "JOBEXECUTED" in ks.words(first), SCAN_WITHIN, 0.2),
                         "no JOBEXECUTED within %d s; double's lines:\n%s\nlog tail:\n%s" % (
                             SCAN_WITHIN, "\n".join(json.dumps(r) for r in ks.records()[-40:]),
                             inst.log_text()[-4000:]))
                # The scanner's disconnect, which ends the run, may come
                # after the launcher's exit.
                ks.wait(lambda: scan_ended(scan_reports(ks, first)),
                        "the scan's END and JOBEXECUTED accepted and its CEND")
                check_scan(build, ks, first, record_dir)

                fx.check(agent.stop() == 0, "exit status %s; stderr: %s; log: %s" % (
                    agent.status, agent.stderr_text()[-6000:], inst.log_text()[-3000:]))
            fx.check(not os.path.exists(pid_file), "pid file left behind")

            # Second start: the kept account logs in, no NEWBIE.
            with fx.agent_t(inst, ready_within=WITHIN) as agent:
                ks.wait(lambda: len(conns_of(ks, "logged in", account)) > len(first), "a second login")
                second = conns_of(ks, "logged in", account) - first
                ks.wait(lambda: "AGENTSTATUS" in ks.words(second), "the status reports after the restart")
                fx.check("LOGIN" in ks.words(second) and "NEWBIE" not in ks.words(second),
                         "NEWBIE after the restart: %s" % ks.commands(second))
                fx.check(len(ks.events("registered")) == 1, "registered again")
                # The report accepted before the stop is not sent again.
                fx.check("VIRUS" not in ks.words(second), "a report repeated: %s" % ks.commands(second))
                fx.check(agent.stop() == 0, "second exit status %s" % agent.status)
            fx.check(not os.path.exists(pid_file), "pid file left behind after the second run")
            log = inst.log_text()
            fx.check("is not part of this build yet" not in log, "a placeholder subsystem ran")


if __name__ == "__main__":
    fx.run_checks(test_ks_road)
