#!/bin/sh
# The desktop widget's page with its card shown and hidden: memory, DOM, intervals, CPU and reads
# while idle and after a change (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/widget_page.bench.mjs
