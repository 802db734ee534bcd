#!/bin/sh
# The agent server on 127.0.0.1 over keep-alive: tools/call list_tasks on a store of 10,000 tasks
# beside the unauthenticated ping route (the floor), from a bare keep-alive socket with TCP_NODELAY;
# then create_task on four connections at once against one; then a reader that opens a connection
# per request, alone and beside clients that send one request each and never read (15 and 60 new
# connections a second).
cd "$(dirname "$0")/.." && BUILD="${BUILD:-build}" exec node bench/agent_server.bench.mjs
