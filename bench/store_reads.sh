#!/bin/sh
# What a growing store costs the real program, 10,000 against 100,000 tasks in one run: bytes read
# per check box on Today, the 四象限 tab after a change, an idle minute, and the memory with and
# without the sized page caches (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/store_reads.bench.mjs
