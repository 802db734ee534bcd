#!/bin/sh
# Opening a store of 300 MiB (MIRV_BENCH_STORE_MIB for another size) through the program's own
# path (the store VFS, its judgement of the file, the quick check) against SQLite's own unix VFS:
# the time to the first answer and to the check's answer, the peak memory of each run's process,
# and the first write after another program wrote and checkpointed the store.
exec "${BUILD:-build}/bench/bench_store_open"
