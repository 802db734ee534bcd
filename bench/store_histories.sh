#!/bin/sh
# Generated histories of mirv.db (tests/native/runtime/store_history_test.cpp), many more than
# `make test` runs: the program's own writes and checkpoints, other SQLite programs' commits,
# checkpoints, VACUUM and .restore, and copies over the file, with quits and starts between them.
# A new seed each run unless MIRV_STORE_HISTORY_SEED is given; the seed of a failing history is
# in the output, and MIRV_STORE_HISTORY_SEED=<seed> MIRV_STORE_HISTORIES=1 runs it again.
# The four lots of the test run side by side.
program="${BUILD:-build}/tests/native/test_runtime"
MIRV_STORE_HISTORIES="${MIRV_STORE_HISTORIES:-120}"
MIRV_STORE_HISTORY_SEED="${MIRV_STORE_HISTORY_SEED:-$(date +%s)}"
export MIRV_STORE_HISTORIES MIRV_STORE_HISTORY_SEED
echo "[store_histories] $MIRV_STORE_HISTORIES histories from seed $MIRV_STORE_HISTORY_SEED"
pids=""
for lot in 0 1 2 3; do
  "$program" --gtest_brief=1 --gtest_filter="lots/store_history.generated_histories_keep_every_promise/$lot" &
  pids="$pids $!"
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
exit $failed
