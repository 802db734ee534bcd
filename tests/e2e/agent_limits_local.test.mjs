// The agent server against the load that agents on this machine can make, on the standalone
// program build/mirv-agent-serve: agents all come from 127.0.0.1 (one client to the server),
// most never read what they asked for, and those that read are still answered, whether they keep
// their connection or open a new one for each request. Memory is the server process's own
// resident size (VmHWM, its highest since it started).

import { after, before, describe, it } from 'node:test';
import { startAgentServe } from './support/agent_serve.mjs';
import { assertReaderServed, listBatch, listCall, twoHundredLongNotes, underLoad } from './support/agent_load.mjs';

// Agents on this machine all come from 127.0.0.1: to the server they are one client. Three of
// them open 20 connections a second each and pipeline five lists of 200 tasks (about 2.3 MB
// each, small enough for the last sixteenth of the budget) down each without reading, while 50
// connections hold half a header: an agent that reads its answers is still answered every time,
// on the connection it keeps or on a new connection for each list.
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

  it('three agents that open 20 connections a second and pipeline 5 unread lists starve neither kind of reader', async (t) => {
    const run = await underLoad(server, sockets, {
      stallers: ['127.0.0.1', '127.0.0.1', '127.0.0.1'],
      halves: '127.0.0.1',
      perSecond: 20,
      pipelined: 5,
      text: JSON.stringify(listCall(1, 200)),
    });
    assertReaderServed(t, run);
  });

  // Agents that keep a connection for a second, pipeline ten batches of six lists (about 14 MB
  // each) down it without reading, then open the next: a reader that opens a new connection for
  // each list, as curl in a shell loop does, 300 ms after its last answer, is answered every
  // time, and so is one that keeps its connection.
  it('three agents that renew a connection each second and pipeline 10 unread batches of 6 lists starve neither kind of reader', async (t) => {
    const run = await underLoad(server, sockets, {
      stallers: ['127.0.0.1', '127.0.0.1', '127.0.0.1'],
      halves: '127.0.0.1',
      perSecond: 1,
      pipelined: 10,
      text: JSON.stringify(listBatch(6, 200)),
      pace: { kept: { every: 1500 }, fresh: { gap: 300 } },
    });
    assertReaderServed(t, run);
  });

  // Agents that leak their connections: each opens one a second, pauses it before anything is
  // read, sends ten batches of six lists (about 14 MB of answers each) down it 50 ms apart, and
  // keeps it open unread. The first batch comes alone, as a reader's request does; what comes
  // behind it tells. Once they have opened more connections than the server has places, a reader
  // that opens a new connection for each list, as curl in a shell loop does, 300 ms after its last
  // answer, is answered whole every time within the server's bounds, and so is one that keeps its
  // connection.
  it('three agents that leak a connection each second with 10 unread batches of 6 lists sent apart starve neither kind of reader', async (t) => {
    const run = await underLoad(server, sockets, {
      stallers: ['127.0.0.1', '127.0.0.1', '127.0.0.1'],
      halves: '127.0.0.1',
      perSecond: 1,
      pipelined: 10,
      apart: 50,
      warm: 100,
      text: JSON.stringify(listBatch(6, 200)),
      pace: { kept: { every: 1500 }, fresh: { gap: 300 } },
    });
    assertReaderServed(t, run);
  });
});
