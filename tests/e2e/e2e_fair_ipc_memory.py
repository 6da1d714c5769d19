#!/usr/bin/env python3
"""No local account, and no few accounts together, take the IPC server's
memory from the others: the agent and the well-behaved components of
E2E.fair_ipc_accounts, with these hostile clients, one row each:

  never read 4x15/2x15 four (two) uids, 15 clients each that never read an
                       ~8 MiB answer, asking again when closed
  never read 6 MiB tcp four uids, 15 clients each over loopback TCP that
                       never read a ~6 MiB answer
  announce             uid 65534 announces one 60 MiB value, uid 65531 80
                       values of 1 MiB; all stall after 10 bytes and are
                       opened again when closed
  one byte 4 accounts  four uids, 200 clients each sending one byte and
                       stalling (with a timeout of 5 s here: each is closed
                       and opened again twice)

The outcomes checked are those of fair_ipc_rows.py (every component's
request answered, memory bounded, descriptors and memory given back); the
figures are printed, and bench/fair_ipc_figures.py runs the same rows for
longer.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair_ipc_rows as rows  # noqa: E402

SECONDS = 5

if __name__ == "__main__":
    sys.exit(rows.ctest_main(rows.memory_rows(), SECONDS))
