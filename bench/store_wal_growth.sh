#!/bin/sh
# The WAL of mirv.db beside another program that inserts a row every 20 ms (SQLite's defaults),
# while the real program has the store open under Xvfb: at rest, then adding a task every second;
# against the same writer on a control store the program does not have open (goal <= 1.5x).
# MIRV_BENCH_WAL_SECONDS sets each phase's length (default 300); MIRV_BENCH_STORE_WRITER=agent
# has the agent server add the tasks instead of the page.
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/store_neighbour.bench.mjs wal
