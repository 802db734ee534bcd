#!/bin/sh
# The agent server on 127.0.0.1 over keep-alive: tools/call list_tasks on a store of 10,000 tasks
# beside the unauthenticated ping route (the floor), from a bare keep-alive socket with TCP_NODELAY;
# then create_task on four connections at once against one.
cd "$(dirname "$0")/.." && BUILD="${BUILD:-build}" exec node bench/agent_server.bench.mjs
