#!/bin/sh
# The integrity check of mirv.db at start (PRAGMA quick_check on a read-only connection of its
# own), on stores of 10,000 and 100,000 tasks.
exec "${BUILD:-build}/bench/bench_store_check"
