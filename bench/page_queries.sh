#!/bin/sh
# Every task query of the pages on a mirv.db of 100,000 tasks against its best plan (the same
# statement with the index that serves it forced), with EXPLAIN QUERY PLAN.
cd "$(dirname "$0")/.." && exec node bench/page_queries.bench.mjs
