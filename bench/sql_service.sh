#!/bin/sh
# 10,000 single-row inserts, and the import's 50,000 task rows: the SQL service in-process
# against the SQLite C API.
cd "$(dirname "$0")/.." && exec "${BUILD:-build}/bench/bench_sql_service" tests/native/agent_server/schema.sql
