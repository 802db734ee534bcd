#!/bin/sh
# Start to the painted Today list (10,000 tasks) and idle PSS of the process tree, against a bare
# WebKitGTK window (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/start_memory.bench.mjs
