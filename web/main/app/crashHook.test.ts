// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { crashContext, cutText, installCrashHook, makeCrashReporter, type CrashPayload } from './crashHook';
import { createRuntime } from '../../runtime/runtime';

function recorder() {
  const sent: CrashPayload[] = [];
  let now = 1_000_000;
  const clock = () => now;
  return {
    sent,
    clock,
    advance: (ms: number) => {
      now += ms;
    },
    send: (p: CrashPayload) => {
      sent.push(p);
    },
  };
}

describe('makeCrashReporter limits', () => {
  it('sends at most 20 reports per page load', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    const answers = Array.from({ length: 25 }, (_, i) => report('js', 'error ' + i, '', 'path:/'));
    expect(answers.filter(Boolean)).toHaveLength(20);
    expect(answers.slice(20)).toEqual([false, false, false, false, false]);
    expect(r.sent).toHaveLength(20);
    r.advance(60_000);
    expect(report('js', 'brand new', '', '')).toBe(false);
  });

  it('the same error every second for a minute gives 12 reports; another message goes through at once', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    let sameSent = 0;
    for (let s = 0; s < 60; s += 1) {
      if (report('js', 'boom', 'stack', 'path:/')) sameSent += 1;
      if (s === 2) expect(report('js', 'other', '', 'path:/')).toBe(true);
      r.advance(1_000);
    }
    expect(sameSent).toBe(12);
    expect(r.sent).toHaveLength(13);
  });

  it('runs into the limit of 20 when the repeats go on long enough', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    for (let s = 0; s < 200; s += 1) {
      report('js', 'boom', '', '');
      r.advance(1_000);
    }
    expect(r.sent).toHaveLength(20);
  });

  it('keys on kind and message; a suppressed repeat does not move the window', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    expect(report('js', 'x', '', '')).toBe(true);
    expect(report('rejection', 'x', '', '')).toBe(true);
    r.advance(4_999);
    expect(report('js', 'x', '', '')).toBe(false);
    r.advance(1);
    expect(report('js', 'x', '', '')).toBe(true);
    expect(r.sent.map((p) => p.kind)).toEqual(['js', 'rejection', 'js']);
  });

  it('a send that throws or rejects still counts and never escapes', async () => {
    let calls = 0;
    const report = makeCrashReporter(
      () => {
        calls += 1;
        if (calls % 2) throw new Error('bridge gone');
        return Promise.reject(new Error('rejected'));
      },
      () => 0,
      3,
    );
    expect(report('js', 'a', '', '')).toBe(true);
    expect(report('js', 'b', '', '')).toBe(true);
    expect(report('js', 'c', '', '')).toBe(true);
    expect(report('js', 'd', '', '')).toBe(false);
    await Promise.resolve();
    expect(calls).toBe(3);
  });
});

describe('text limits', () => {
  it('cuts message, stack and context to 4000, 8000 and 200 code units', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    report('js', 'm'.repeat(5_000), 's'.repeat(9_000), 'c'.repeat(300));
    expect(r.sent[0]!.message).toBe('m'.repeat(4_000));
    expect(r.sent[0]!.stack.length).toBe(8_000);
    expect(r.sent[0]!.context.length).toBe(200);
  });

  it('two messages that differ only after 4000 characters are two keys', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    const base = 'x'.repeat(4_500);
    expect(report('js', base + 'A', '', '')).toBe(true);
    expect(report('js', base + 'B', '', '')).toBe(true);
    expect(r.sent[0]!.message).toBe(r.sent[1]!.message);
  });

  it('never ends a cut text in half of a surrogate pair', () => {
    const r = recorder();
    const report = makeCrashReporter(r.send, r.clock);
    const emoji = '\u{1F600}';
    // The pair straddles each limit: code units limit-1 and limit.
    report('js', 'a'.repeat(3_999) + emoji + 'tail', 'b'.repeat(7_999) + emoji, 'c'.repeat(199) + emoji);
    const p = r.sent[0]!;
    expect(p.message).toBe('a'.repeat(3_999));
    expect(p.stack).toBe('b'.repeat(7_999));
    expect(p.context).toBe('c'.repeat(199));
    // A pair that ends right at the limit stays whole.
    report('js', 'a'.repeat(3_998) + emoji + 'tail', '', '');
    expect(r.sent[1]!.message).toBe('a'.repeat(3_998) + emoji);
    expect(r.sent[1]!.message.length).toBe(4_000);
  });

  it.each<[string, number, string]>([
    ['short', 10, 'short'],
    ['exact', 5, 'exact'],
    ['abcdef', 3, 'abc'],
    ['ab\u{1F600}', 3, 'ab'],
    ['ab\u{1F600}', 4, 'ab\u{1F600}'],
    ['中文字符', 2, '中文'],
    ['abc', 0, ''],
  ])('cutText(%j, %d)', (text, max, expected) => {
    expect(cutText(text, max)).toBe(expected);
  });
});

describe('installCrashHook', () => {
  afterEach(() => {
    history.replaceState(null, '', '/');
  });

  it('reports uncaught errors and unhandled rejections with their context', () => {
    history.replaceState(null, '', '/index.html#today');
    const sent: CrashPayload[] = [];
    const remove = installCrashHook({ bridge: true, send: (p) => void sent.push(p), clock: () => 0 });
    const err = new Error('bad thing');
    window.dispatchEvent(new ErrorEvent('error', { message: 'Uncaught Error: bad thing', error: err }));
    const reject = (reason: unknown) => {
      const ev = new Event('unhandledrejection') as Event & { reason?: unknown };
      ev.reason = reason;
      window.dispatchEvent(ev);
    };
    reject('plain text reason');
    reject(new TypeError('typed'));
    reject({ code: 7 });
    remove();
    window.dispatchEvent(new ErrorEvent('error', { message: 'after removal' }));

    expect(sent).toHaveLength(4);
    expect(sent[0]).toMatchObject({ kind: 'js', message: 'Uncaught Error: bad thing', context: 'hash:today' });
    expect(sent[0]!.stack).toContain('bad thing');
    expect(sent[1]).toEqual({ kind: 'rejection', message: 'plain text reason', stack: '', context: 'hash:today' });
    expect(sent[2]).toMatchObject({ kind: 'rejection', message: 'typed' });
    expect(sent[2]!.stack).not.toBe('');
    expect(sent[3]).toMatchObject({ kind: 'rejection', message: '[object Object]', stack: '' });
  });

  it("keeps the engine's ResizeObserver lines out of the crash log, and real errors in", () => {
    const sent: CrashPayload[] = [];
    const remove = installCrashHook({ bridge: true, send: (p) => void sent.push(p), clock: () => 0 });
    const cases: Array<[message: string, error: unknown, recorded: boolean]> = [
      ['ResizeObserver loop completed with undelivered notifications', null, false],
      ['ResizeObserver loop completed with undelivered notifications.', null, false],
      ['ResizeObserver loop limit exceeded', undefined, false],
      [' ResizeObserver loop limit exceeded ', null, false],
      // A script's own error with the same words, and lines that only begin alike, are faults.
      ['ResizeObserver loop limit exceeded', new Error('ResizeObserver loop limit exceeded'), true],
      ['ResizeObserver loop completed with undelivered notifications: and then some', null, true],
      ['Uncaught TypeError: ResizeObserver loop limit exceeded', null, true],
    ];
    for (const [message, error] of cases) window.dispatchEvent(new ErrorEvent('error', { message, error }));
    remove();
    expect(sent.map((p) => p.message)).toEqual(cases.filter((c) => c[2]).map((c) => c[0]));
  });

  it('installs nothing without the desktop bridge', () => {
    const send = vi.fn();
    const remove = installCrashHook({ bridge: false, send });
    window.dispatchEvent(new ErrorEvent('error', { message: 'x' }));
    remove();
    expect(send).not.toHaveBeenCalled();
  });

  it('sends through log_crash with the four keys when the bridge is present', async () => {
    const posted: string[] = [];
    const w = window as unknown as { webkit?: unknown };
    w.webkit = { messageHandlers: { mirv: { postMessage: (t: string) => (posted.push(t), Promise.reject('no app data dir')) } } };
    try {
      const runtime = createRuntime();
      const remove = installCrashHook({ bridge: runtime.bridge, invoke: runtime.invoke });
      window.dispatchEvent(new ErrorEvent('error', { message: 'via bridge' }));
      remove();
      await new Promise((r) => setTimeout(r, 0));
      expect(posted).toHaveLength(1);
      expect(JSON.parse(posted[0]!)).toEqual({
        cmd: 'log_crash',
        args: { kind: 'js', message: 'via bridge', stack: '', context: 'path:/' },
      });
    } finally {
      delete w.webkit;
    }
  });

  it('crashContext names the fragment, else the path', () => {
    history.replaceState(null, '', '/index.html');
    expect(crashContext()).toBe('path:/index.html');
    history.replaceState(null, '', '/index.html#/edit/3');
    expect(crashContext()).toBe('hash:/edit/3');
  });
});
