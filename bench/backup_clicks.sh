#!/bin/sh
# Clicks in the main window while the daily automatic backup of 100,000 tasks is written, against
# the same clicks once it is written (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/backup_clicks.bench.mjs
