#!/usr/bin/env python3
"""No local account, and no few accounts together, lock the others out of
the IPC server's connections: a standalone agent run by root (2 workers,
execute timeout 15 s, started with 1,024 descriptors, on its local socket
and on loopback TCP), one per row, beside well-behaved components that open
a new connection for every cycle: root asks for the status every 100 ms and
uid 65533 every 200 ms; root and uid 65532 send a 1 MiB IAm and ask for a
~1 MiB Config every second; uid 65528 asks for an ~8 MiB Config every 2 s.

  flood local/tcp      uid 65534 past its part of the connections opens
                       more as fast as it can, from 4 processes (over TCP
                       the components use TCP too)
  two accounts idle    two uids each open their part (471), send one
                       AgentStatus on each, read the answer and stay idle

E2E.fair_ipc_memory has the rows of memory. The outcomes checked are those
of fair_ipc_rows.py (every component's request answered, memory bounded,
descriptors and memory given back); the figures are printed, and
bench/fair_ipc_figures.py runs the same rows for longer.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fair_ipc_rows as rows  # noqa: E402

SECONDS = 5

if __name__ == "__main__":
    sys.exit(rows.ctest_main(rows.connection_rows(), SECONDS))
