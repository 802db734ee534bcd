// @vitest-environment happy-dom
// The focus page over a real SQLite file, with fake timers and a wall clock the tests move.
import { act, cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defaultTask } from '../../data/task';
import { local, useTimeZone, insertWorkSession } from '../../data/testing/harness';
import type { RepoFacade } from '../../data/bootstrap';
import { deferred } from '../../data/testing/deferred';
import { mountPage, type PageHost } from '../app/testing/host';
import { FocusPage } from './FocusPage';

const MIN = 60_000;
let h: PageHost | null = null;

interface SessionRow {
  task_id: number;
  kind: string;
  minutes: number;
  started_at: number;
  ended_at: number;
  created_at: number;
  completed: number;
}

async function open(options: Parameters<typeof mountPage>[1] = {}) {
  h = await mountPage(FocusPage, options);
  return h;
}

function rows(p: PageHost): Promise<SessionRow[]> {
  return p.db.conn.select<SessionRow[]>(
    'SELECT task_id, kind, minutes, started_at, ended_at, created_at, completed FROM focus_sessions ORDER BY id',
  );
}

const remain = (p: PageHost) => p.text('[data-focus-remain]');
const phase = (p: PageHost) => p.$('[data-focus-clock]').getAttribute('data-focus-clock');
const action = (p: PageHost, name: string) => p.$<HTMLButtonElement>(`[data-focus-action="${name}"]`);

/** The facade with `focus.insertFocusSession` replaced. */
function withInsert(insert: (base: RepoFacade['focus'], s: Parameters<RepoFacade['focus']['insertFocusSession']>[0]) => Promise<number>) {
  return (base: RepoFacade): RepoFacade => {
    const focus = Object.create(base.focus) as RepoFacade['focus'];
    focus.insertFocusSession = (s) => insert(base.focus, s);
    return { ...base, focus };
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2025, 2, 12, 9, 0, 0).getTime() });
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the countdown', () => {
  it('ends by itself after the length, records it once and counts it', async () => {
    const p = await open();
    const t0 = Date.now();
    // The pages' own minute clock runs all along; the countdown adds to it only while it runs.
    const idleTimers = vi.getTimerCount();
    expect(remain(p)).toBe('25:00');
    expect(p.text('[data-focus-progress]')).toBe('25 分钟');
    expect(action(p, 'complete').disabled).toBe(true);
    expect(action(p, 'giveup').disabled).toBe(true);

    await p.click('[data-focus-action="start"]');
    expect(phase(p)).toBe('running');
    expect(p.$$('[data-focus-action="start"]')).toHaveLength(0);
    await p.advance(1000);
    expect(remain(p)).toBe('24:59');
    await p.advance(25 * MIN - 2000);
    expect(remain(p)).toBe('00:01');
    expect(p.text('[data-focus-progress]')).toBe('100%');
    expect(await rows(p)).toEqual([]);

    await p.advance(1000);
    expect(await rows(p)).toEqual([
      { task_id: 0, kind: 'work', minutes: 25, started_at: t0, ended_at: t0 + 25 * MIN, created_at: t0 + 25 * MIN, completed: 1 },
    ]);
    expect(p.toasts).toEqual(['已记录专注 · 25 分钟']);
    expect(phase(p)).toBe('idle');
    expect(remain(p)).toBe('25:00');
    expect(p.text('[data-focus-today]')).toBe('今天 1 次 · 25 分钟');
    expect(p.text('[data-focus-week]')).toBe('本周 1 次 · 25 分钟');
    // Nothing keeps ticking once the session is over.
    await p.advance(5 * MIN);
    expect(await rows(p)).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(idleTimers);
  });

  it('follows the wall clock when the web view slows its timers to one tick per 30 s', async () => {
    const p = await open();
    const t0 = Date.now();
    await p.click('[data-focus-action="start"]');
    let ticks = 0;
    const slowTick = async () => {
      // 29 s pass without a timer running, then one tick comes.
      vi.setSystemTime(Date.now() + 29_000);
      await p.advance(1000);
      ticks++;
    };
    for (let i = 0; i < 49; i++) await slowTick();
    expect(Date.now()).toBe(t0 + 24.5 * MIN);
    expect(remain(p)).toBe('00:30');
    expect(await rows(p)).toEqual([]);

    await slowTick();
    expect(ticks).toBe(50);
    const [row] = await rows(p);
    expect(row).toMatchObject({ minutes: 25, started_at: t0, ended_at: t0 + 25 * MIN, created_at: t0 + 25 * MIN, completed: 1 });
    expect(phase(p)).toBe('idle');
  });

  it('catches up at once when the page becomes visible again', async () => {
    const p = await open();
    const t0 = Date.now();
    await p.click('[data-focus-action="start"]');
    vi.setSystemTime(t0 + 10 * MIN + 300);
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(remain(p)).toBe('15:00');
    vi.setSystemTime(t0 + 40 * MIN);
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await p.advance();
    expect(await rows(p)).toMatchObject([{ minutes: 25, started_at: t0, created_at: t0 + 40 * MIN }]);
  });

  it('pauses and resumes: paused time neither counts down nor counts as focus', async () => {
    const p = await open();
    const t0 = Date.now();
    await p.click('[data-focus-action="start"]');
    await p.advance(10 * MIN);
    await p.click('[data-focus-action="pause"]');
    expect(phase(p)).toBe('paused');
    expect(action(p, 'start').textContent).toBe('继续');
    expect(action(p, 'complete').disabled).toBe(false);
    await p.advance(60 * MIN);
    expect(remain(p)).toBe('15:00');
    expect(p.text('[data-focus-progress]')).toBe('40%');
    await p.click('[data-focus-action="start"]');
    await p.advance(15 * MIN);
    expect(await rows(p)).toMatchObject([
      { minutes: 25, started_at: t0, ended_at: t0 + 25 * MIN, created_at: t0 + 85 * MIN, completed: 1 },
    ]);
  });

  it('a session paused for an hour and finished later records only its running time', async () => {
    const p = await open();
    const t0 = Date.now();
    await p.click('[data-focus-action="start"]');
    await p.advance(5.5 * MIN);
    await p.click('[data-focus-action="pause"]');
    await p.advance(60 * MIN);
    await p.click('[data-focus-action="complete"]');
    expect(await rows(p)).toMatchObject([{ minutes: 6, started_at: t0, ended_at: t0 + 6 * MIN, completed: 1 }]);
    expect(p.toasts).toEqual(['已记录专注 · 6 分钟']);
  });

  it('switching the preset during a run keeps the time left and records the new length', async () => {
    const p = await open();
    await p.click('[data-focus-action="start"]');
    await p.advance(1000);
    await p.click('[data-focus-preset="45"]');
    expect(remain(p)).toBe('24:59');
    await p.advance(25 * MIN - 1000);
    expect(await rows(p)).toMatchObject([{ minutes: 45, completed: 1 }]);
    expect(remain(p)).toBe('45:00');
  });
});

describe('finishing early and giving up', () => {
  it.each([
    { after: 5_000, minutes: 1 },
    { after: 61_000, minutes: 2 },
    { after: 24 * MIN + 10_000, minutes: 25 },
  ])('完成 after $after ms records $minutes minutes', async ({ after, minutes }) => {
    const p = await open();
    const t0 = Date.now();
    await p.click('[data-focus-action="start"]');
    await p.advance(after);
    await p.click('[data-focus-action="complete"]');
    expect(await rows(p)).toMatchObject([{ minutes, started_at: t0, ended_at: t0 + minutes * MIN, created_at: t0 + after, completed: 1 }]);
    expect(p.toasts).toEqual([`已记录专注 · ${minutes} 分钟`]);
    expect(phase(p)).toBe('idle');
  });

  it('完成 before any time has run is refused and leaves the timer running', async () => {
    const p = await open();
    await p.click('[data-focus-action="start"]');
    await act(async () => action(p, 'complete').click());
    await p.advance();
    expect(p.toasts).toEqual(['还没开始计时']);
    expect(phase(p)).toBe('running');
    expect(await rows(p)).toEqual([]);
  });

  it.each([
    { name: '29 s is too short', preset: 25, after: 29_000, row: null, toast: '专注不足 1 分钟，未记录' },
    { name: '90 s record 2 minutes', preset: 25, after: 90_000, row: 2, toast: '已记录 2 分钟 · 未计入统计' },
    {
      name: '40 minutes of a run switched from 45 to 25 record 25',
      preset: 45,
      after: 40 * MIN,
      switchTo: 25,
      row: 25,
      toast: '已记录 25 分钟 · 未计入统计',
    },
  ])('放弃: $name', async ({ preset, after, switchTo, row, toast }) => {
    const p = await open();
    if (preset !== 25) await p.click(`[data-focus-preset="${preset}"]`);
    await p.click('[data-focus-action="start"]');
    if (switchTo) {
      await p.advance(1000);
      await p.click(`[data-focus-preset="${switchTo}"]`);
      await p.advance(after - 1000);
    } else {
      await p.advance(after);
    }
    await p.click('[data-focus-action="giveup"]');
    expect(p.toasts).toEqual([toast]);
    expect(await rows(p)).toMatchObject(row === null ? [] : [{ minutes: row, completed: 0 }]);
    expect(phase(p)).toBe('idle');
    // Given-up sessions never count.
    expect(p.text('[data-focus-today]')).toBe('今天 0 次 · 0 分钟');
    expect(p.text('[data-focus-week]')).toBe('本周还没有专注记录');
  });
});

describe('a write that fails', () => {
  it('keeps the record; the retry writes it once, and a new session may run meanwhile', async () => {
    const p = await open();
    const t0 = Date.now();
    p.db.rec.failWhen = (q) => (q.startsWith('INSERT INTO focus_sessions') ? 'disk I/O error' : null);
    await p.click('[data-focus-action="start"]');
    await p.advance(25 * MIN);
    expect(p.toasts).toEqual(['专注记录写入失败']);
    expect(console.warn).toHaveBeenCalledWith('[FocusTab] insert focus session failed: disk I/O error');
    expect(p.text('[data-focus-unsaved]')).toContain('这次专注（25 分钟）还没记上');
    expect(phase(p)).toBe('idle');

    // The next session runs while the first one waits; it is given up and fails as well.
    await p.click('[data-focus-action="start"]');
    await p.advance(90_000);
    await p.click('[data-focus-action="giveup"]');
    expect(p.toasts.at(-1)).toBe('专注记录写入失败');
    expect(console.warn).toHaveBeenCalledWith('[FocusTab] insert abandoned focus session failed: disk I/O error');
    expect(p.$('[data-focus-unsaved]').getAttribute('data-focus-unsaved')).toBe('2');

    // A retry that fails again keeps both.
    await p.click('[data-focus-retry]');
    expect(await rows(p)).toEqual([]);
    expect(p.$('[data-focus-unsaved]').getAttribute('data-focus-unsaved')).toBe('2');

    // Two quick clicks write each record once.
    p.db.rec.failWhen = null;
    const bumps = p.bumps();
    await act(async () => {
      p.$<HTMLButtonElement>('[data-focus-retry]').click();
      p.$<HTMLButtonElement>('[data-focus-retry]').click();
    });
    await p.advance();
    expect(await rows(p)).toMatchObject([
      { minutes: 25, started_at: t0, ended_at: t0 + 25 * MIN, created_at: t0 + 25 * MIN, completed: 1 },
      { minutes: 2, completed: 0 },
    ]);
    expect(p.toasts.at(-1)).toBe('已补记 2 条专注记录');
    expect(p.$$('[data-focus-unsaved]')).toHaveLength(0);
    expect(p.bumps()).toBe(bumps + 1);
    expect(p.text('[data-focus-today]')).toBe('今天 1 次 · 25 分钟');
  });

  it('an insert that answers no id keeps the record too', async () => {
    let answer = 0;
    const p = await open({ wrapRepo: withInsert(async (base, s) => (answer === 0 ? 0 : base.insertFocusSession(s))) });
    await p.click('[data-focus-action="start"]');
    await p.advance(5_000);
    await p.click('[data-focus-action="complete"]');
    expect(p.toasts).toEqual(['专注记录没写进去，请重试']);
    expect(p.bumps()).toBe(0);
    answer = 1;
    await p.click('[data-focus-retry]');
    expect(await rows(p)).toMatchObject([{ minutes: 1, completed: 1 }]);
    expect(p.toasts.at(-1)).toBe('已记录专注 · 1 分钟');
  });

  it('a session is written once even when ticks keep coming while its write is slow', async () => {
    const gate = deferred<void>();
    const calls: number[] = [];
    const p = await open({
      wrapRepo: withInsert(async (base, s) => {
        calls.push(s.startedAt);
        await gate.promise;
        return base.insertFocusSession(s);
      }),
    });
    await p.click('[data-focus-action="start"]');
    await p.advance(25 * MIN);
    expect(calls).toHaveLength(1);
    expect(action(p, 'complete').disabled).toBe(true);
    await p.advance(30_000);
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(calls).toHaveLength(1);
    gate.resolve();
    await p.advance();
    expect(await rows(p)).toHaveLength(1);
  });
});

describe('length, task and day lines', () => {
  it.each([
    { text: '', clock: '01:00', state: '1 分钟', shown: '1' },
    { text: '999', clock: '180:00', state: '180 分钟', shown: '180' },
    { text: '2.5', clock: '03:00', state: '3 分钟', shown: '3' },
    { text: '0.4', clock: '01:00', state: '1 分钟', shown: '1' },
    { text: '0', clock: '01:00', state: '1 分钟', shown: '1' },
    { text: '-5', clock: '01:00', state: '1 分钟', shown: '1' },
    { text: '45', clock: '45:00', state: '45 分钟', shown: '45' },
  ])('custom text "$text" gives $clock and shows $shown once the field is left', async ({ text, clock, state, shown }) => {
    const p = await open();
    await p.click('[data-focus-preset="custom"]');
    expect(remain(p)).toBe('60:00');
    expect(p.text('.focus-custom .muted')).toBe('分钟（1–180）');
    const input = p.$<HTMLInputElement>('[data-focus-custom]');
    await act(async () => {
      fireEvent.input(input, { target: { value: text } });
    });
    expect(remain(p)).toBe(clock);
    expect(p.text('[data-focus-progress]')).toBe(state);
    expect(p.$('[data-focus-preset="custom"]').getAttribute('aria-pressed')).toBe('true');
    await act(async () => {
      fireEvent.blur(input);
    });
    expect(input.value).toBe(shown);
    expect(remain(p)).toBe(clock);
  });

  it('a 1-minute custom session ends after one minute', async () => {
    const p = await open();
    await p.click('[data-focus-preset="custom"]');
    await act(async () => {
      fireEvent.input(p.$('[data-focus-custom]'), { target: { value: '1' } });
    });
    await p.click('[data-focus-action="start"]');
    await p.advance(MIN);
    expect(await rows(p)).toMatchObject([{ minutes: 1, completed: 1 }]);
  });

  it('the picker lists open top-level tasks, undated first, at most 60; the chosen id is written', async () => {
    const p = await open();
    const now = Date.now();
    const insert = (extra: Partial<ReturnType<typeof defaultTask>>) => p.db.repo.insert({ ...defaultTask(now), ...extra });
    for (let i = 0; i < 62; i++) await insert({ title: `任务${i}`, dueAt: now + (i + 1) * MIN });
    const undated = await insert({ title: '没日期' });
    const blank = await insert({ title: '   ', dueAt: now - MIN });
    await insert({ title: '已完成', done: true, doneAt: now });
    await insert({ title: '子任务', parentId: undated });
    // The page reads again on the next data change: a recorded session.
    await p.click('[data-focus-action="start"]');
    await p.advance(MIN);
    await p.click('[data-focus-action="complete"]');
    const options = p.$$('[data-focus-task] option').map((o) => [(o as HTMLOptionElement).value, o.textContent]);
    expect(options).toHaveLength(61);
    expect(options[0]).toEqual(['0', '不挂任务']);
    expect(options[1]).toEqual([String(undated), '没日期']);
    expect(options[2]).toEqual([String(blank), '（未命名）']);
    expect(options[3][1]).toBe('任务0');
    expect(options.some(([, t]) => t === '已完成' || t === '子任务')).toBe(false);

    const select = p.$<HTMLSelectElement>('[data-focus-task]');
    await act(async () => {
      select.value = String(undated);
      fireEvent.change(select);
    });
    await p.click('[data-focus-action="start"]');
    await p.advance(2 * MIN);
    await p.click('[data-focus-action="complete"]');
    expect((await rows(p)).at(-1)).toMatchObject({ task_id: undated, minutes: 2 });
  });

  it('on a Monday the week line counts Monday only; given-up sessions never count; a failed load keeps the lines', async () => {
    vi.setSystemTime(new Date(2025, 2, 10, 10, 0).getTime()); // a Monday
    const p = await open();
    const add = (start: number, minutes: number, completed = true) => insertWorkSession(p.db.repo, start, minutes, completed);
    await add(new Date(2025, 2, 9, 20, 0).getTime(), 30, true); // Sunday
    await add(new Date(2025, 2, 10, 8, 0).getTime(), 25, true);
    await add(new Date(2025, 2, 10, 9, 0).getTime(), 10, false);
    await p.click('[data-focus-action="start"]');
    await p.advance(20_000);
    await p.click('[data-focus-action="giveup"]'); // too short: nothing written, no reload
    expect(p.text('[data-focus-today]')).toBe('今天 0 次 · 0 分钟');
    await p.click('[data-focus-action="start"]');
    await p.advance(95 * MIN); // ends by itself at 25 minutes
    expect(p.text('[data-focus-today]')).toBe('今天 2 次 · 50 分钟');
    expect(p.text('[data-focus-week]')).toBe('本周 2 次 · 50 分钟');

    p.db.rec.failWhen = (q) => (q.startsWith('SELECT * FROM focus_sessions') ? 'database is locked' : null);
    await p.click('[data-focus-action="start"]');
    await p.advance(25 * MIN);
    expect(console.warn).toHaveBeenCalledWith('[FocusTab] load focus stats failed: database is locked');
    expect(p.text('[data-focus-today]')).toBe('今天 2 次 · 50 分钟');
  });
});

describe('across a clock change (America/New_York)', () => {
  useTimeZone('America/New_York');

  it('today runs to the next local midnight on the 25-hour day', async () => {
    vi.setSystemTime(local(2025, 11, 2, 23, 45));
    const p = await open();
    const add = (start: number, minutes: number, completed = true) => insertWorkSession(p.db.repo, start, minutes, completed);
    await add(local(2025, 11, 2, 0, 30), 20);
    await add(local(2025, 11, 2, 23, 10), 30);
    await p.click('[data-focus-action="start"]');
    await p.advance(10_000);
    await p.click('[data-focus-action="complete"]');
    expect(p.text('[data-focus-today]')).toBe('今天 3 次 · 51 分钟');
    expect(p.text('[data-focus-week]')).toBe('本周 3 次 · 51 分钟');
  });
});

describe('the noise card', () => {
  it('shows the stored choice without playing; a click stores and shows it, also without audio support', async () => {
    localStorage.setItem('mirv.focus.noise', '{"type":"pink","volume":0.3}');
    const p = await open();
    const pressed = () => p.$$('[data-noise][aria-pressed="true"]').map((b) => b.getAttribute('data-noise'));
    expect(pressed()).toEqual(['pink']);
    expect(p.$$('[data-noise]').map((b) => b.textContent)).toEqual(['关', '白噪音', '粉噪音', '棕噪音']);
    expect(p.$<HTMLInputElement>('[data-noise-volume]').value).toBe('30');
    expect(p.text('[data-noise-volume-row]')).toContain('30%');
    // The note says the choice is kept, not under which storage key.
    const note = p
      .$$('.focus-card .settings__note')
      .map((e) => e.textContent ?? '')
      .find((t) => t.startsWith('三种噪声'));
    expect(note).toBe('三种噪声都在本机实时合成（不联网、不带音频文件）；你的选择会记住，重启后保持。');
    expect(document.body.textContent).not.toContain('mirv.focus.noise');

    await p.click('[data-noise="brown"]');
    expect(pressed()).toEqual(['brown']);
    expect(localStorage.getItem('mirv.focus.noise')).toBe('{"type":"brown","volume":0.3}');
    await act(async () => {
      fireEvent.input(p.$('[data-noise-volume]'), { target: { value: '80' } });
    });
    expect(localStorage.getItem('mirv.focus.noise')).toBe('{"type":"brown","volume":0.8}');
    expect(p.text('[data-noise-volume-row]')).toContain('80%');
    expect(p.toasts).toEqual([]);
  });
});
