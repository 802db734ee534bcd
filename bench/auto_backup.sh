#!/bin/sh
# The daily automatic backup's memory in the web process at 10,000 and 100,000 tasks, against the
# same start without a backup (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/auto_backup.bench.mjs
