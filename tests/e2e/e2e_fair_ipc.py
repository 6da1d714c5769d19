#!/usr/bin/env python3
"""The local IPC server shares its memory and descriptors fairly with one
hostile account: clients of uid 65534 against a standalone agent (2
workers, execute timeout 5 s, started with 1,024 descriptors), one agent per
row, while a well-behaved component (root) does IAm + AgentStatus + a small
Config every 100 ms, each cycle on a new connection, and once a second a
1 MiB IAm and a Config with a ~1 MiB answer:

  announce 60 MiB   100 clients announcing a 60 MiB value and stalling
  one byte local    1,100 clients sending one byte of a unit and stalling,
                    on the local socket
  one byte tcp      the same over loopback TCP (the component too)
  slow readers      300 clients reading a ~1 MiB answer a byte a second
  never read        100 clients that never read a ~8 MiB answer

Every client the agent closes is opened again at once (the last row's
excepted). The outcomes checked are those of fair_ipc_rows.py (every request
answered, memory bounded, descriptors and memory given back); the figures
are printed, and bench/fair_ipc_figures.py runs the same rows for longer.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair_ipc_rows as rows  # noqa: E402

# Seconds of attack per row: enough for every client to be opened, refused
# and opened again many times over, short enough for CI.
SECONDS = 5

if __name__ == "__main__":
    sys.exit(rows.ctest_main(rows.single_rows(), SECONDS))
