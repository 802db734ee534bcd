#!/bin/sh
# Import of a 50,000-task backup in the program against read + parse + insert in one
# transaction (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/import.bench.mjs
