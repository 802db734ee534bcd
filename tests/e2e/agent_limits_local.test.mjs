// The agent server against the load that agents on this machine can make, on the standalone
// program build/mirv-agent-serve: agents all come from 127.0.0.1 (one client to the server),
// most never read what they asked for, and those that read are still answered, whether they keep
// their connection or open a new one for each request. Memory is the server process's own
// resident size (VmHWM, its highest since it started).

import { after, before, describe, it } from 'node:test';
import { startAgentServe } from './support/agent_serve.mjs';
import { assertReaderServed, listBatch, listCall, twoHundredLongNotes, underLoad } from './support/agent_load.mjs';

// Agents on this machine all come from 127.0.0.1: to the server they are one client. Three of
// them never read what they ask for, while 50 connections hold half a header: an agent that reads
// its answers is still answered whole every time, within the server's bounds, on the connection it
// keeps or on a new connection for each list (as curl in a shell loop does: 300 ms after its last
// answer, where the shape says so).
describe('agents on this machine that never read, and two that do', () => {
  let server;
  const sockets = [];
  before(async () => {
    server = await startAgentServe({ fill: twoHundredLongNotes });
  });
  after(async () => {
    for (const s of sockets) s.destroy();
    await server?.stop();
  });

  const batchOfSix = JSON.stringify(listBatch(6, 200));
  for (const shape of [
    // 20 connections a second each, with five lists of 200 tasks (about 2.3 MB each, small enough
    // for the last sixteenth of the budget) pipelined down each.
    {
      what: 'open 20 connections a second and pipeline 5 unread lists',
      perSecond: 20,
      pipelined: 5,
      text: JSON.stringify(listCall(1, 200)),
    },
    // A connection kept for a second, ten batches of six lists (about 14 MB each) pipelined down it
    // at once, then the next.
    {
      what: 'renew a connection each second and pipeline 10 unread batches of 6 lists',
      perSecond: 1,
      pipelined: 10,
      text: batchOfSix,
      pace: { kept: { every: 1500 }, fresh: { gap: 300 } },
    },
    // Connections leaked: one a second, paused before anything is read, ten batches of six lists
    // sent down it 50 ms apart, kept open unread. The first batch comes alone, as a reader's
    // request does; what comes behind it tells. The readers begin once the agents have opened more
    // connections than the server has places.
    {
      what: 'leak a connection each second with 10 unread batches of 6 lists sent apart',
      perSecond: 1,
      pipelined: 10,
      apart: 50,
      warm: 100,
      text: batchOfSix,
      pace: { kept: { every: 1500 }, fresh: { gap: 300 } },
    },
  ]) {
    it(`three agents that ${shape.what} starve neither kind of reader`, async (t) => {
      const { what, ...load } = shape;
      const run = await underLoad(server, sockets, { stallers: ['127.0.0.1', '127.0.0.1', '127.0.0.1'], halves: '127.0.0.1', ...load });
      assertReaderServed(t, run);
    });
  }
});
