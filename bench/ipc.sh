#!/bin/sh
# IPC round trips through the real program (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/ipc.bench.mjs
