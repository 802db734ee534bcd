#!/bin/sh
# A check box on Today, a tab switch, the editor opening and a search typed, in the real program on
# a mirv.db of 10,000 tasks, against a blank page's same DOM update in the same run (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/interactions.bench.mjs
