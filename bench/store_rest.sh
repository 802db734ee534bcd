#!/bin/sh
# The first statement after the store rested (the SQL service closed its connection a moment
# after its last statement) against the same statement warm, at 10,000 tasks: the SQL service
# in-process (goal: at most 5 ms more).
cd "$(dirname "$0")/.." && exec "${BUILD:-build}/bench/bench_store_rest" tests/native/agent_server/schema.sql
