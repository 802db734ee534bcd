#!/bin/sh
# What a person feels, from real input to the frame on screen (XTEST, X DAMAGE), at 0, 1k, 10k and
# 100k tasks, against a bare WebKitGTK window and the blank page's own changes (under Xvfb, on a
# 1920 x 1080 screen of 24-bit colour, where the main window and the widget's card do not overlap).
cd "$(dirname "$0")/.." || exit 1
if [ ! -x build/bench/bench_x11_probe ]; then
  echo "[bench] on_screen: build/bench/bench_x11_probe is missing (install libxtst-dev and libxdamage-dev, then build)"
  exit 1
fi
BENCH_SCREEN="1920x1080x24" exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- node bench/on_screen.bench.mjs
