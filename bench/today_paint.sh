#!/bin/sh
# The Today page in the real program: time from program start until its task list is painted,
# on a mirv.db of 10,000 tasks against the same start with an empty database (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/today_paint.bench.mjs
