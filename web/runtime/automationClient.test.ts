// The automation build's script (src/runtime/gtk/automation.js) repeats the pages' own runtime
// interface (core.ts) for the end-to-end tests: both must speak to the native half alike. Each
// runs here against its own recording script-message handler, and the same calls must post the
// same messages, read the same answers and hand events over in the same shape.

import { readFileSync } from 'node:fs';

type Posted = { cmd: string; args?: unknown; bytes?: string };
type Reply = (message: Posted) => unknown;
type Event = { event: string; id: number; payload: unknown };
interface Client {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (e: Event) => void): Promise<() => void>;
  once(event: string, cb: (e: Event) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
}
interface Side {
  client: Client;
  posted: Posted[];
  deliver: (name: string, payloadText: string) => void;
  answer: { reply: Reply };
}

function fakeWindow(posted: Posted[], answer: { reply: Reply }) {
  const handler = {
    postMessage: async (text: string) => {
      const message = JSON.parse(text) as Posted;
      posted.push(message);
      return answer.reply(message);
    },
  };
  return {
    webkit: { messageHandlers: { mirv: handler } },
    setInterval: globalThis.setInterval,
    clearInterval: globalThis.clearInterval,
  } as Record<string, unknown>;
}

const AUTOMATION_JS = readFileSync(new URL('../../src/runtime/gtk/automation.js', import.meta.url), 'utf8');

function automationSide(): Side {
  const posted: Posted[] = [];
  const answer = { reply: (() => 'null') as Reply };
  const win = fakeWindow(posted, answer);
  // (No user-timing observer here: the test has no marks to print.)
  new Function('window', 'PerformanceObserver', AUTOMATION_JS)(win, undefined);
  const client = win.__MIRV_TEST__ as Client;
  return { client, posted, answer, deliver: (n, p) => (win.__MIRV_EVENT__ as Side['deliver'])(n, p) };
}

async function pageSide(): Promise<Side> {
  const posted: Posted[] = [];
  const answer = { reply: (() => 'null') as Reply };
  const win = fakeWindow(posted, answer);
  vi.stubGlobal('window', win);
  vi.resetModules();
  const core = await import('./core');
  const client: Client = {
    invoke: (cmd, args) => core.invoke(cmd, args as Record<string, unknown>),
    listen: core.listen,
    once: core.once,
    emit: core.emit,
    emitTo: core.emitTo,
  };
  return { client, posted, answer, deliver: (n, p) => (win.__MIRV_EVENT__ as Side['deliver'])(n, p) };
}

let sides: [string, Side][];
beforeEach(async () => {
  sides = [
    ['page', await pageSide()],
    ['automation', automationSide()],
  ];
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the automation script and the page runtime', () => {
  it('post the same message for the same call', async () => {
    const calls: [string, (c: Client) => Promise<unknown>][] = [
      ['arguments', (c) => c.invoke('plugin:sql|select', { db: 'sqlite:/d/mirv.db', query: 'SELECT 1', values: [1, 'a'] })],
      ['no arguments', (c) => c.invoke('plugin:app|version')],
      ['bytes', (c) => c.invoke('plugin:fs|write_file', new Uint8Array([0, 1, 0xfe, 0xff]))],
      ['an array buffer', (c) => c.invoke('plugin:fs|write_file', new Uint8Array([7, 8, 9]).buffer)],
      ['a listen', (c) => c.listen('mirv://tasks-changed', () => undefined)],
      ['an emit without payload', (c) => c.emit('mirv://tasks-changed')],
      ['an emit', (c) => c.emit('mirv://tasks-changed', { ids: [1, 2] })],
      ['an emit to one window', (c) => c.emitTo('widget', 'mirv://tasks-changed', 3)],
    ];
    for (const [what, call] of calls) {
      const sent: Posted[][] = [];
      for (const [, side] of sides) {
        side.posted.length = 0;
        await call(side.client);
        sent.push([...side.posted]);
      }
      expect(sent[0], what).toHaveLength(1);
      expect(sent[1], what).toEqual(sent[0]);
    }
    expect(sides[0][1].posted[0]).toEqual({
      cmd: 'plugin:event|emit_to',
      args: { target: 'widget', event: 'mirv://tasks-changed', payload: 3 },
    });
  });

  it('read the same answer and the same failure text', async () => {
    const cases: [string, Reply, { value: unknown } | { error: unknown }][] = [
      ['a JSON text', () => '{"a":[1,null]}', { value: { a: [1, null] } }],
      ['a value not given as text', () => 5, { value: 5 }],
      [
        'a failure',
        () => {
          throw new Error('plugin:fs|read_text_file not allowed');
        },
        { error: 'plugin:fs|read_text_file not allowed' },
      ],
      [
        'a failure as text',
        () => {
          throw 'no such file';
        },
        { error: 'no such file' },
      ],
    ];
    for (const [what, reply, want] of cases) {
      for (const [name, side] of sides) {
        side.answer.reply = reply;
        const got = await side.client.invoke('plugin:fs|read_text_file', { path: '/x' }).then(
          (value) => ({ value }),
          (error: unknown) => ({ error }),
        );
        expect(got, `${what} (${name})`).toEqual(want);
      }
    }
  });

  it('hand an event to its listeners in the same shape, a payload that is no JSON as null', async () => {
    for (const [name, side] of sides) {
      const seen: Event[] = [];
      const onceSeen: Event[] = [];
      await side.client.listen('mirv://settings-changed', (e) => seen.push(e));
      await side.client.once('mirv://settings-changed', (e) => onceSeen.push(e));
      side.deliver('mirv://settings-changed', '{"theme":"dark"}');
      side.deliver('mirv://settings-changed', 'not json');
      side.deliver('mirv://other', '1');
      expect(seen, name).toEqual([
        { event: 'mirv://settings-changed', id: 1, payload: { theme: 'dark' } },
        { event: 'mirv://settings-changed', id: 1, payload: null },
      ]);
      expect(onceSeen, name).toEqual([{ event: 'mirv://settings-changed', id: 2, payload: { theme: 'dark' } }]);
    }
  });
});
