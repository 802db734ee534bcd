#!/bin/sh
# The list page's search and the quadrant page's load in the real program on a mirv.db of
# 100,000 tasks, against the same SQL run directly with SQLite (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/list_quadrant.bench.mjs
