#!/bin/sh
# An agent's write (its row inserted in a transaction of its own, then read back) through the
# program's own open of mirv.db (the store VFS and the judgement of the file) against the same
# statements through SQLite's own unix VFS; the first write after another program wrote the file;
# a scan of every task through both.
exec "${BUILD:-build}/bench/bench_store_write"
