#!/usr/bin/env python3
"""E2E.kill9 against a KS server double that never sends EXPIRATION, as a
server need not: every start of the agent finds no stored expiry and drops
the server's data (rights, configurations, schedules), but not the reports.
The same seeded batches and kill points (VEXIL_KILL9_SEED replays them);
every acknowledged infection report must reach the double once it accepts.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_fixture as fx  # noqa: E402
import e2e_kill9 as kill9  # noqa: E402


def test_kill9_no_expiry():
    kill9.kill9_run(None)


if __name__ == "__main__":
    fx.run_checks(test_kill9_no_expiry)
