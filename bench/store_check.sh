#!/bin/sh
# The integrity checks of mirv.db (PRAGMA quick_check at start and PRAGMA integrity_check once a
# day, each on a read-only connection of its own), on stores of 10,000 and 100,000 tasks, and the
# bytes the daily full check reads against the file's size.
exec "${BUILD:-build}/bench/bench_store_check"
