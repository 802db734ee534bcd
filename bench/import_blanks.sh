#!/bin/sh
# Peak memory of the web process importing a backup with 200 MB of blanks between its records,
# against the same backup without them (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/import_blanks.bench.mjs
