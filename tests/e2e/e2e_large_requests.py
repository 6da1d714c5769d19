#!/usr/bin/env python3
"""Large requests against a standalone agent whose request bounds are set
(Server/MaxRequestSize 8 MiB, Server/MaxRequestMemory 32 MiB): eight
ConfigStore requests at the size bound at once, ten rounds. The agent's
resident size grows by less than the memory bound while they are served,
and after every round it is within a tenth of where it was after the first.
A request one byte past the bound is refused at once, and a component is
served afterwards.

The figures of every round are printed.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402

REQUEST_SIZE = 8 << 20
REQUEST_MEMORY = 32 << 20
AT_ONCE = 8
ROUNDS = 10
CONFIG_STORE = 0x200E
# An application the agent does not know: the request is read whole and its
# handler refuses it before keeping anything.
UNKNOWN_APP = 99
# What a request is measured by: its texts' bytes and 16 for each text and
# list element. Here: the component, the count with its one pair, the name
# and the value.
COMPONENT, NAME = "e2e", "_MIME_RULES"
OVERHEAD = (len(COMPONENT) + 16) + (16 + 16) + (len(NAME) + 16) + 16


def config_store(value_size):
    return (fx.int32(CONFIG_STORE) + fx.int32(UNKNOWN_APP) + fx.text(COMPONENT) + fx.int32(os.getpid()) +
            fx.int32(1) + fx.text(NAME) + fx.int32(value_size) + b"m" * value_size)


def send_all_at_once(path, request, count):
    """Sends the request on `count` connections at once; the answers' result
    codes ("closed" when the agent closed the connection instead)."""
    outcomes = [None] * count

    def one(i):
        try:
            c = fx.ipc_connection_t(path, 120.0)
            try:
                c.send(request)
                kind, result = c.read_int32s(2)
                outcomes[i] = "answered %d" % result if kind == fx.RESPONSE else "type %d" % kind
            finally:
                c.close()
        except (EOFError, OSError) as e:
            outcomes[i] = "closed (%s)" % type(e).__name__

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


def main():
    build = fx.build_t.load()
    with fx.installation_t(build) as inst:
        return run(inst)


def run(inst):
    inst.install()
    conf = fx.standalone_conf(inst, threads=2, timeout=15)
    conf["Server"]["MaxRequestSize"] = str(REQUEST_SIZE)
    conf["Server"]["MaxRequestMemory"] = str(REQUEST_MEMORY)
    inst.write_agent_conf(conf)
    agent = fx.agent_t(inst, env=fx.sanitizer_env("quarantine_size_mb=0"))
    agent.start()
    path = inst.agent_address()
    results = []
    figures = []
    at_bound = config_store(REQUEST_SIZE - OVERHEAD)
    alive = False
    try:
        c = fx.ipc_connection_t(path)
        fx.check(c.agent_status()[0] == fx.RESULT_OK, "the agent's status before the requests")
        c.close()
        rss_start = agent.resident_kib()[0]
        first_after = None
        worst_growth = 0
        for n in range(ROUNDS):
            rss_before = agent.resident_kib()[0]
            peak = [rss_before]
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak[0] = max(peak[0], agent.resident_kib()[0])
                    done.wait(0.05)

            sampler = threading.Thread(target=sample, daemon=True)
            sampler.start()
            began = time.monotonic()
            outcomes = send_all_at_once(path, at_bound, AT_ONCE)
            took = time.monotonic() - began
            done.set()
            sampler.join()
            # What the round took is given back once its requests are done.
            time.sleep(0.5)
            rss_after = agent.resident_kib()[0]
            if first_after is None:
                first_after = rss_after
            growth = peak[0] - rss_before
            worst_growth = max(worst_growth, growth)
            answered = sum(1 for o in outcomes if o == "answered 2")
            figures.append("round %d: %d of %d answered (refused by their handler: result 2) in %.1f s; resident "
                           "KiB before %d, peak %d (+%d), after %d" %
                           (n + 1, answered, AT_ONCE, took, rss_before, peak[0], growth, rss_after))
            problems = []
            if growth * 1024 >= REQUEST_MEMORY:
                problems.append("resident size grew by %d KiB" % growth)
            if abs(rss_after - first_after) > first_after / 10:
                problems.append("resident KiB %d after the first round, %d now" % (first_after, rss_after))
            if answered != AT_ONCE:
                problems.append("outcomes %s" % ", ".join(sorted(set(o for o in outcomes if o != "answered 2"))))
            results.append(("round %d" % (n + 1), "; ".join(problems) or None))
            if not agent.alive():
                break
        figures.append("resident KiB at the start %d; largest growth in a round %d KiB (bound %d KiB)" %
                       (rss_start, worst_growth, REQUEST_MEMORY // 1024))

        # One byte past the bound: refused before its bytes are read.
        c = fx.ipc_connection_t(path)
        began = time.monotonic()
        c.send(config_store(REQUEST_SIZE - OVERHEAD + 1)[:64 * 1024])
        closed = c.closed_by_peer(10)
        c.close()
        results.append(("a request past the bound is refused at once",
                        None if closed else "the agent kept the connection"))
        figures.append("past the bound: closed after %.2f s" % (time.monotonic() - began))
        status, out = inst.run_component("iam=12", "status")
        results.append(("a component is served afterwards",
                        None if status == 0 and "status: result 1" in out else "status %d: %s" % (status, out)))
        alive = agent.alive()
    finally:
        status = agent.stop()
    results.append(("the agent stays up and SIGTERM ends it with status 0",
                    None if alive and status == 0 else "status %s; stderr: %s" % (status, agent.stderr_text()[-3000:])))
    return fx.report_results(results, figures, inst)


if __name__ == "__main__":
    sys.exit(main())
