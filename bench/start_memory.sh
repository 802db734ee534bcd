#!/bin/sh
# Start to the painted Today list (10,000 and 100,000 tasks) and idle PSS of the process tree,
# against Today's own page saved from the program and drawn alone in a bare WebKitGTK window, and
# against a blank page (under Xvfb). BENCH_ROUNDS sets the number of rounds (5).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/start_memory.bench.mjs
