#!/bin/sh
# Another program's PRAGMA wal_checkpoint(TRUNCATE) (5 s busy timeout, 20 times) on mirv.db while
# the real program has it open under Xvfb: at rest (busy answers, goal 0 of 20; the longest wait
# against a control store's), and while it adds a task every second (the longest wait against the
# program's longest statement). MIRV_BENCH_STORE_WRITER=agent has the agent server write.
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/store_neighbour.bench.mjs checkpoint
