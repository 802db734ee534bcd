#!/bin/sh
# The first refresh of hostile calendar subscriptions in the real program: how long the page takes
# to answer while it downloads and reads them, against its answer when idle (under Xvfb).
cd "$(dirname "$0")/.." && exec xvfb-run -a dbus-run-session -- node bench/subscription_refresh.bench.mjs
