#!/bin/sh
# 10,000 single-row inserts: the SQL service in-process against the SQLite C API.
exec "${BUILD:-build}/bench/bench_sql_service"
