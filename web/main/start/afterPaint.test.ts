import type { Exchange } from '../../exchange/exchange';
import { afterFirstPaint, afterMark, backupAfterPaint, sayDrawnAfterPaint } from './afterPaint';

/** A window whose animation frames and idle callbacks run only when the test says so. */
function frames(withIdle: boolean) {
  const rafs: (() => void)[] = [];
  const idles: (() => void)[] = [];
  const win = {
    requestAnimationFrame: (cb: FrameRequestCallback) => rafs.push(() => cb(0)),
    ...(withIdle ? { requestIdleCallback: (cb: () => void) => idles.push(cb) } : {}),
  };
  const step = (list: (() => void)[]) => list.splice(0).forEach((f) => f());
  return { win, frame: () => step(rafs), idle: () => step(idles) };
}

describe('afterFirstPaint', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('settles after two frames and then an idle moment', async () => {
    const f = frames(true);
    let settled = false;
    void afterFirstPaint(f.win, 5000).then(() => (settled = true));
    f.frame();
    f.idle();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    f.frame();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    f.idle();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
  });

  it('without idle callbacks it settles right after the second frame; a window drawing no frames settles at the limit', async () => {
    const f = frames(false);
    let settled = false;
    void afterFirstPaint(f.win, 5000).then(() => (settled = true));
    f.frame();
    f.frame();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);

    const hidden = frames(true);
    let late = false;
    void afterFirstPaint(hidden.win, 5000).then(() => (late = true));
    await vi.advanceTimersByTimeAsync(4999);
    expect(late).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(late).toBe(true);
  });
});

describe('afterMark', () => {
  afterEach(() => {
    performance.clearMarks();
    vi.useRealTimers();
  });

  it('settles when the mark is set after the call, at once when it was set before, and at the limit when it never comes', async () => {
    let seen = false;
    const waiting = afterMark('list-painted-later').then(() => (seen = true));
    await Promise.resolve();
    expect(seen).toBe(false);
    performance.mark('other-mark');
    performance.mark('list-painted-later');
    await waiting;
    expect(seen).toBe(true);

    performance.mark('list-painted-before');
    await afterMark('list-painted-before');

    vi.useFakeTimers();
    let late = false;
    void afterMark('never-set', performance, 5000).then(() => (late = true));
    await vi.advanceTimersByTimeAsync(4999);
    expect(late).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(late).toBe(true);
  });
});

describe('backupAfterPaint', () => {
  it('starts the automatic backup only once the wait is over, with the time it was given', async () => {
    const runAutoBackup = vi.fn(async () => ({ count: 1, lastAt: 5, text: '已保留 1 份' }));
    const other = vi.fn();
    let release!: () => void;
    const wait = new Promise<void>((r) => (release = r));
    const exchange = backupAfterPaint({ runAutoBackup, autoBackupStatus: other } as unknown as Exchange, 'list-painted', () => wait);
    const pending = exchange.runAutoBackup({} as never, 123);
    await Promise.resolve();
    expect(runAutoBackup).not.toHaveBeenCalled();
    expect(exchange.autoBackupStatus).toBe(other);
    release();
    expect(await pending).toEqual({ count: 1, lastAt: 5, text: '已保留 1 份' });
    expect(runAutoBackup).toHaveBeenCalledWith({}, 123);
  });

  it('says the start is at rest once the backup is over, written or failed', async () => {
    const rest = vi.fn(async () => null);
    const failing = vi.fn(async () => Promise.reject(new Error('disk full')));
    const exchange = backupAfterPaint({ runAutoBackup: failing } as unknown as Exchange, 'list-painted', async () => undefined, rest);
    await expect(exchange.runAutoBackup({} as never, 1)).rejects.toThrow('disk full');
    expect(rest).toHaveBeenCalledTimes(1);
  });
});

describe('sayDrawnAfterPaint', () => {
  it('tells the native half once the wait is over, and only logs a refusal', async () => {
    const invoke = vi.fn(async (_cmd: string): Promise<unknown> => null);
    let release!: () => void;
    const wait = new Promise<void>((r) => (release = r));
    const said = sayDrawnAfterPaint(invoke, 'list-painted', () => wait);
    await Promise.resolve();
    expect(invoke).not.toHaveBeenCalled();
    release();
    await said;
    expect(invoke.mock.calls).toEqual([['main_page_drawn']]);

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const refused = vi.fn(async () => Promise.reject(new Error('main_page_drawn refused')));
    await expect(sayDrawnAfterPaint(refused, 'list-painted', async () => undefined)).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });
});
