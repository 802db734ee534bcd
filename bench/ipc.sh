#!/bin/sh
# IPC round trips through the real program against the bare script-message round trip, and
# inserts against the SQLite C API (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/ipc.bench.mjs
