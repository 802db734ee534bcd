#!/bin/sh
# The 四象限 tab and the editor over the tabs at 10,000 and 100,000 tasks: the editor before and
# after the tab was shown, the tab after a change against a blank page's change, from real input
# to the frame on screen and in the page (under Xvfb, on a 1920 x 1080 screen of 24-bit colour).
cd "$(dirname "$0")/.." || exit 1
if [ ! -x build/bench/bench_x11_probe ]; then
  echo "[bench] quadrant_tab: build/bench/bench_x11_probe is missing (install libxtst-dev and libxdamage-dev, then build)"
  exit 1
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/quadrant_tab.bench.mjs
