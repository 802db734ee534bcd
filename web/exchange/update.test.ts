import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  appUpdater,
  foldUpdateEvent,
  idleUpdateState,
  isUpdateBusy,
  runUpdateFlow,
  toUpdateEvent,
  updateButtonLabel,
  updateFailureText,
  type UpdateEvent,
  type UpdateOffer,
  type UpdateState,
  type UpdaterPort,
} from './update';
import { PATIENCE } from '../testing/patience';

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

let warnings: string[] = [];
beforeEach(() => {
  warnings = [];
  vi.spyOn(console, 'warn').mockImplementation((line: unknown) => void warnings.push(String(line)));
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('runUpdateFlow', () => {
  it('no update: checking, then up to date', async () => {
    const r = await labels(port(null));
    expect(r.labels).toEqual(['检查中…', '已是最新']);
    expect(r.result).toEqual({ state: { ...idleUpdateState, phase: 'uptodate' }, relaunchNow: false });
  });

  it('a failing check ends in the error state with a Chinese message; the runtime text goes to the log', async () => {
    const detail = 'the update server cannot be reached: Could not resolve host: releases.volenix.com';
    const r = await labels(port(new Error(detail)));
    expect(r.labels).toEqual(['检查中…', '检查失败']);
    expect(r.result.state.error).toBe('无法连接更新服务器，请检查网络后重试');
    expect(r.result.relaunchNow).toBe(false);
    expect(warnings).toEqual(['updater check failed: ' + detail]);
  });

  it('a download in chunks rises to 100 % and ends ready with the notes', async () => {
    const chunks: UpdateEvent[] = [{ kind: 'start', total: 10_000_000 }];
    for (let i = 0; i < 4; i++) chunks.push({ kind: 'progress', chunk: 3_000_000 });
    chunks.push({ kind: 'finish' });
    const r = await labels(port(offer(chunks)));
    expect(r.labels).toEqual([
      '检查中…',
      '发现 v0.32.0',
      '下载中 0%',
      '下载中 30%',
      '下载中 60%',
      '下载中 90%',
      '下载中 100%',
      '下载中 100%',
      '已下载，点此重启',
    ]);
    expect(r.result.state).toMatchObject({ phase: 'ready', percent: 100, total: 10_000_000, version: '0.32.0', notes: '修了几个问题' });
    expect(r.result.relaunchNow).toBe(true);
  });

  it.each<[number, number, string]>([
    [1, 3, '下载中 33%'],
    [2, 3, '下载中 67%'],
    [1, 200, '下载中 1%'],
  ])('%i of %i bytes reads %s', async (got, total, label) => {
    const r = await labels(
      port(
        offer([
          { kind: 'start', total },
          { kind: 'progress', chunk: got },
        ]),
      ),
    );
    expect(r.labels[3]).toBe(label);
  });

  it('without a size the row reads 下载中… throughout; an install without a finish event still ends ready', async () => {
    const r = await labels(
      port(
        offer([
          { kind: 'start', total: 0 },
          { kind: 'progress', chunk: 5 },
          { kind: 'progress', chunk: 5 },
        ]),
      ),
    );
    expect(r.labels).toEqual(['检查中…', '发现 v0.32.0', '下载中…', '下载中…', '下载中…', '已下载，点此重启']);
    expect(r.result.state.percent).toBe(100);
  });

  it('a failure during the download ends in the error state', async () => {
    const detail = 'the update was refused: its signature does not verify (the signature does not match the file)';
    const r = await labels(port(offer([{ kind: 'start', total: 100 }], new Error(detail))));
    expect(r.labels).toEqual(['检查中…', '发现 v0.32.0', '下载中 0%', '检查失败']);
    expect(r.result).toEqual({
      state: { ...idleUpdateState, phase: 'error', error: '更新包未通过签名校验，已拒绝安装' },
      relaunchNow: false,
    });
    expect(warnings).toEqual(['updater install failed: ' + detail]);
  });

  it('the ready label waits for the install to settle, not for the last download event', async () => {
    let settle!: () => void;
    let fail!: (e: Error) => void;
    const seen: string[] = [];
    const flow = (events: UpdateEvent[]) =>
      runUpdateFlow(
        port({
          version: '0.32.0',
          notes: '',
          install: (onEvent) => {
            for (const e of events) onEvent(e);
            return new Promise<void>((resolve, reject) => {
              settle = resolve;
              fail = reject;
            });
          },
        }),
        (st) => seen.push(updateButtonLabel(st)),
      );
    const events: UpdateEvent[] = [{ kind: 'start', total: 4 }, { kind: 'progress', chunk: 4 }, { kind: 'finish' }];
    const installed = flow(events);
    await vi.waitFor(() => expect(settle).toBeTypeOf('function'), PATIENCE);
    // Downloaded, while the signature check and the swap still run.
    expect(seen).toEqual(['检查中…', '发现 v0.32.0', '下载中 0%', '下载中 100%', '下载中 100%']);
    settle();
    expect((await installed).state.phase).toBe('ready');
    expect(seen.at(-1)).toBe('已下载，点此重启');

    // A swap that fails after the download never showed the ready label.
    seen.length = 0;
    const refused = flow(events);
    await vi.waitFor(() => expect(seen).toHaveLength(5), PATIENCE);
    fail(new Error("the update cannot be installed: the program's executable /opt/mirv cannot be replaced (Permission denied)"));
    expect((await refused).state).toMatchObject({ phase: 'error', error: '更新无法安装，当前版本保持不变' });
    expect(seen).not.toContain('已下载，点此重启');
  });

  it('a copy that the package manager updates is offered the version, installs nothing and frees the row', async () => {
    let installs = 0;
    const r = await labels(
      port({
        version: '0.31.2',
        notes: '修了几个问题',
        managed: true,
        install: async () => void installs++,
      }),
    );
    expect(r.labels).toEqual(['检查中…', '发现 v0.31.2']);
    expect(r.result).toEqual({
      state: { ...idleUpdateState, phase: 'available', version: '0.31.2', notes: '修了几个问题', managed: true },
      relaunchNow: false,
    });
    expect(isUpdateBusy(r.result.state)).toBe(false);
    expect(installs).toBe(0);
  });
});

describe('updateFailureText', () => {
  // The runtime updater's texts (as its native tests and the end-to-end test meet them).
  it.each<[string, string]>([
    ['the update server cannot be reached: Could not resolve host: releases.volenix.com', '无法连接更新服务器，请检查网络后重试'],
    ['the update server answered HTTP 404', '更新服务器暂时无法提供更新（HTTP 404）'],
    ['the update address is not an HTTPS address: http://x/latest.json', '更新地址无效，无法检查更新'],
    ['the update manifest cannot be read: it is not a JSON object', '更新信息无法读取，请稍后再试'],
    ['the update manifest is longer than 1048576 bytes', '更新信息无法读取，请稍后再试'],
    ['the update 0.32.0 has no package for this system (linux-x86_64)', '新版本没有适用于本系统的安装包'],
    ['the update was refused: the package is larger than 536870912 bytes', '更新包过大，已拒绝下载'],
    ['the update was refused: its signature is for "mirv 0.1.0", not for "mirv 99.0.0"', '更新包未通过签名校验，已拒绝安装'],
    [
      'the update was refused: its signature does not verify (signed with another key: key id A instead of B)',
      '更新包未通过签名校验，已拒绝安装',
    ],
    [
      "the update cannot be installed: the program's folder /usr/bin is read-only for this user (the package manager updates this copy)",
      '此副本由软件包管理器安装，请通过软件包管理器更新。',
    ],
    [
      "the update cannot be installed: the program's folder /opt/m is read-only for this user (Permission denied)",
      '此副本由软件包管理器安装，请通过软件包管理器更新。',
    ],
    ['the update cannot be written beside the program in /opt/m: No space left on device', '更新无法安装，当前版本保持不变'],
    ['the previous executable /opt/m/mirv.old cannot be replaced: Is a directory', '更新无法安装，当前版本保持不变'],
    ['the download of the update was canceled', '下载已取消'],
    ['the update is already being downloaded', '更新正在下载中'],
    ['there is no update to download: check for updates first', '请重新检查更新'],
    ["the program's update key cannot be read: malformed public key: not Base64", '更新设置有误，无法检查更新'],
    ['plugin:updater|check: not supported on this platform', '检查更新失败，请稍后再试'],
    ['', '检查更新失败，请稍后再试'],
  ])('%s', (native, shown) => {
    expect(updateFailureText(new Error(native))).toBe(shown);
    expect(updateFailureText(native)).toBe(shown);
  });

  it('every text is Chinese', () => {
    for (const native of ['the update server answered HTTP 503', 'x', 'the update was refused: y'])
      expect(updateFailureText(native)).toMatch(/[\u4e00-\u9fff]/);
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
    [
      { event: 'Started', data: { contentLength: 42 } },
      { kind: 'start', total: 42 },
    ],
    [
      { event: 'Started', data: {} },
      { kind: 'start', total: 0 },
    ],
    [
      { event: 'Progress', data: { chunkLength: 7 } },
      { kind: 'progress', chunk: 7 },
    ],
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
    expect(r.result.state.error).toBe('检查更新失败，请稍后再试');
  });

  it('the runtime updater: a copy that cannot replace itself says so in its answer', async () => {
    const updater = appUpdater({
      invoke: (async () => ({ version: '1.0.0', body: null, installable: false })) as never,
      events: { listen: async () => () => undefined },
    });
    expect(await updater.check()).toMatchObject({ version: '1.0.0', managed: true });
    const installable = appUpdater({
      invoke: (async () => ({ version: '1.0.0', body: null, installable: true })) as never,
      events: { listen: async () => () => undefined },
    });
    expect(await installable.check()).toMatchObject({ managed: false });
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
    expect(r.labels).toEqual(['检查中…', '发现 v1.0.0', '下载中 0%', '下载中 100%', '下载中 100%', '已下载，点此重启']);
    expect(r.result.state.notes).toBe('');
    expect(invoked[1][0]).toBe('plugin:updater|download_and_install');
    expect(listeners.size).toBe(0);
  });
});
