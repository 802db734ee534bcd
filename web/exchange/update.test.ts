import { describe, expect, it } from 'vitest';
import {
  appUpdater,
  foldUpdateEvent,
  idleUpdateState,
  isUpdateBusy,
  runUpdateFlow,
  toUpdateEvent,
  updateButtonLabel,
  type UpdateEvent,
  type UpdateOffer,
  type UpdateState,
  type UpdaterPort,
} from './update';

function port(offer: UpdateOffer | null | Error): UpdaterPort {
  return {
    check: async () => {
      if (offer instanceof Error) throw offer;
      return offer;
    },
    relaunch: async () => undefined,
  };
}

function offer(events: UpdateEvent[], fail?: Error, notes = '修了几个问题'): UpdateOffer {
  return {
    version: '0.32.0',
    notes,
    async install(onEvent) {
      for (const e of events) onEvent(e);
      if (fail) throw fail;
    },
  };
}

async function labels(p: UpdaterPort) {
  const seen: UpdateState[] = [];
  const result = await runUpdateFlow(p, (s) => seen.push(s));
  return { labels: seen.map(updateButtonLabel), result, seen };
}

describe('runUpdateFlow', () => {
  it('no update: checking, then up to date', async () => {
    const r = await labels(port(null));
    expect(r.labels).toEqual(['检查中…', '已是最新']);
    expect(r.result).toEqual({ state: { ...idleUpdateState, phase: 'uptodate' }, relaunchNow: false });
  });

  it('a failing check ends in the error state with the message', async () => {
    const r = await labels(port(new Error('plugin:updater|check: not supported on this platform')));
    expect(r.labels).toEqual(['检查中…', '检查失败']);
    expect(r.result.state.error).toBe('plugin:updater|check: not supported on this platform');
    expect(r.result.relaunchNow).toBe(false);
  });

  it('a download in chunks rises to 100 % and ends ready with the notes', async () => {
    const chunks: UpdateEvent[] = [{ kind: 'start', total: 10_000_000 }];
    for (let i = 0; i < 4; i++) chunks.push({ kind: 'progress', chunk: 3_000_000 });
    chunks.push({ kind: 'finish' });
    const r = await labels(port(offer(chunks)));
    expect(r.labels).toEqual(['检查中…', '发现 v0.32.0', '下载中 0%', '下载中 30%', '下载中 60%', '下载中 90%', '下载中 100%', '已下载，点此重启']);
    expect(r.result.state).toMatchObject({ phase: 'ready', percent: 100, total: 10_000_000, version: '0.32.0', notes: '修了几个问题' });
    expect(r.result.relaunchNow).toBe(true);
  });

  it.each<[number, number, string]>([
    [1, 3, '下载中 33%'],
    [2, 3, '下载中 67%'],
    [1, 200, '下载中 1%'],
  ])('%i of %i bytes reads %s', async (got, total, label) => {
    const r = await labels(port(offer([{ kind: 'start', total }, { kind: 'progress', chunk: got }])));
    expect(r.labels[3]).toBe(label);
  });

  it('without a size the row reads 下载中… throughout; an install without a finish event still ends ready', async () => {
    const r = await labels(port(offer([{ kind: 'start', total: 0 }, { kind: 'progress', chunk: 5 }, { kind: 'progress', chunk: 5 }])));
    expect(r.labels).toEqual(['检查中…', '发现 v0.32.0', '下载中…', '下载中…', '下载中…', '已下载，点此重启']);
    expect(r.result.state.percent).toBe(100);
  });

  it('a failure during the download ends in the error state', async () => {
    const r = await labels(port(offer([{ kind: 'start', total: 100 }], new Error('signature mismatch'))));
    expect(r.labels).toEqual(['检查中…', '发现 v0.32.0', '下载中 0%', '检查失败']);
    expect(r.result).toEqual({ state: { ...idleUpdateState, phase: 'error', error: 'signature mismatch' }, relaunchNow: false });
  });
});

describe('states, labels and runtime events', () => {
  it('busy while checking, downloading and in the moment between the offer and the download; the idle label is the arrow', () => {
    const phases = ['idle', 'checking', 'uptodate', 'available', 'downloading', 'ready', 'error'] as const;
    expect(phases.filter((phase) => isUpdateBusy({ ...idleUpdateState, phase }))).toEqual(['checking', 'available', 'downloading']);
    expect(updateButtonLabel(idleUpdateState)).toBe('›');
  });

  it('a progress event keeps the total and never passes 100', () => {
    const s = foldUpdateEvent({ ...idleUpdateState, phase: 'downloading', total: 10 }, { kind: 'progress', chunk: 5 }, 50);
    expect(s).toMatchObject({ phase: 'downloading', percent: 100, total: 10 });
  });

  it.each<[unknown, UpdateEvent]>([
    [{ event: 'Started', data: { contentLength: 42 } }, { kind: 'start', total: 42 }],
    [{ event: 'Started', data: {} }, { kind: 'start', total: 0 }],
    [{ event: 'Progress', data: { chunkLength: 7 } }, { kind: 'progress', chunk: 7 }],
    [{ event: 'Progress' }, { kind: 'progress', chunk: 0 }],
    [{ event: 'Finished' }, { kind: 'finish' }],
    [{}, { kind: 'finish' }],
    [null, { kind: 'finish' }],
  ])('runtime event %j', (event, expected) => {
    expect(toUpdateEvent(event)).toEqual(expected);
  });

  it('the runtime updater: the service refuses on this platform, so the flow shows 检查失败', async () => {
    const calls: string[] = [];
    const updater = appUpdater({
      invoke: async (cmd: string) => {
        calls.push(cmd);
        throw 'plugin:updater|check: not supported on this platform';
      },
      events: { listen: async () => () => undefined },
    });
    const r = await labels(updater);
    expect(calls).toEqual(['plugin:updater|check']);
    expect(r.labels).toEqual(['检查中…', '检查失败']);
    expect(r.result.state.error).toBe('plugin:updater|check: not supported on this platform');
  });

  it('the runtime updater: an offer installs through its own event channel and stops listening after', async () => {
    const listeners = new Map<string, (e: { payload: unknown }) => void>();
    const invoked: Array<[string, unknown]> = [];
    const updater = appUpdater({
      invoke: (async (cmd: string, args?: Record<string, unknown>) => {
        invoked.push([cmd, args]);
        if (cmd === 'plugin:updater|check') return { version: '1.0.0', body: null };
        const emit = listeners.get(String(args?.channel))!;
        emit({ payload: { event: 'Started', data: { contentLength: 4 } } });
        emit({ payload: { event: 'Progress', data: { chunkLength: 4 } } });
        emit({ payload: { event: 'Finished' } });
        return null;
      }) as never,
      events: {
        listen: (async (name: string, handler: (e: { payload: unknown }) => void) => {
          listeners.set(name, handler);
          return () => listeners.delete(name);
        }) as never,
      },
    });
    const r = await labels(updater);
    expect(r.labels).toEqual(['检查中…', '发现 v1.0.0', '下载中 0%', '下载中 100%', '已下载，点此重启']);
    expect(r.result.state.notes).toBe('');
    expect(invoked[1][0]).toBe('plugin:updater|download_and_install');
    expect(listeners.size).toBe(0);
  });
});
