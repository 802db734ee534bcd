// @vitest-environment happy-dom
// The statistics page over a real SQLite file.
import { cleanup } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { insertWorkSession } from '../../data/testing/harness';
import { defaultTask, type Task } from '../../data/task';
import { mountPage, type PageHost } from '../app/testing/host';
import { StatsPage } from './StatsPage';

let h: PageHost | null = null;
const at = (d: number, hh = 9, mm = 0) => new Date(2025, 2, d, hh, mm).getTime(); // March 2025

beforeEach(() => {
  vi.useFakeTimers({ now: at(12, 10) }); // Wednesday 12 March 2025
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const attr = (p: PageHost, css: string, name: string) => p.$(css).getAttribute(name);

describe('statistics page', () => {
  it('an empty database: no rate, zeros, seven empty bars and a flat trend', async () => {
    const p = (h = await mountPage(StatsPage));
    expect(p.text('.page-head__title')).toBe('统计复盘');
    expect(p.text('[data-stats-range-text]')).toBe('本周 · 3月10日 – 3月16日');
    expect(attr(p, '[data-stats-rate-ring]', 'data-stats-rate-ring')).toBe('—');
    expect(p.text('[data-stats-done]')).toBe('0');
    expect(p.text('[data-stats-overdue]')).toBe('0');
    expect(p.text('[data-stats-focus]')).toBe('0 分钟');
    expect(p.text('[data-stats-focus-count]')).toBe('0 次');
    expect(p.$$('.focusbars__fill').map((b) => (b as HTMLElement).style.height)).toEqual(Array(7).fill('0%'));
    expect(p.text('[data-stats-focus-peak]')).toBe('峰值 0 分钟');
    expect(p.$$('[data-stats-q-count]').map((e) => e.textContent)).toEqual(Array(4).fill('0 项 · 0%'));
    expect(attr(p, '[data-stats-trend]', 'data-stats-trend')).toBe('7');
    expect(p.text('.trend__peak')).toBe('峰值 0 项');
    expect(p.$$('.trend__dot').every((d) => d.getAttribute('cy') === '116')).toBe(true);
  });

  it('a week and a month with tasks and focus sessions; given-up sessions do not count', async () => {
    const p = (h = await mountPage(StatsPage));
    const now = Date.now();
    const insert = (t: Partial<Task>) => p.db.repo.insert({ ...defaultTask(now), priority: 2, ...t });
    await insert({ title: 'a', done: true, doneAt: at(11), dueAt: at(11, 8) });
    await insert({ title: 'b', done: true, doneAt: at(12), dueAt: at(12, 18) });
    await insert({ title: 'c', dueAt: at(12, 20), priority: 0 });
    await insert({ title: 'd', dueAt: at(3), priority: 1 }); // last week: open in the month only
    const focus = (start: number, minutes: number, completed = true) => insertWorkSession(p.db.repo, start, minutes, completed);
    await focus(at(10, 9), 25);
    await focus(at(12, 9), 45);
    await focus(at(12, 11), 30, false);
    await focus(at(4, 9), 60);
    // A data change elsewhere reloads the page.
    await p.bump();

    // c is due tonight: not overdue yet, so the week has nothing overdue.
    expect(attr(p, '[data-stats-rate-ring]', 'data-stats-rate-ring')).toBe('100%');
    expect(p.text('[data-stats-rate]')).toBe('100%');
    expect(p.text('[data-stats-done]')).toBe('2');
    expect(p.text('[data-stats-overdue]')).toBe('0');
    expect(p.text('[data-stats-focus]')).toBe('1 小时 10 分');
    expect(p.text('[data-stats-focus-count]')).toBe('2 次');
    expect(p.$$('[data-stats-focus-bar]').map((b) => b.getAttribute('data-stats-focus-bar'))).toEqual([
      '25',
      '0',
      '45',
      '0',
      '0',
      '0',
      '0',
    ]);
    expect(p.$$('.focusbars__fill').map((b) => (b as HTMLElement).style.height)).toEqual(['56%', '0%', '100%', '0%', '0%', '0%', '0%']);
    expect(p.text('[data-stats-focus-peak]')).toBe('峰值 45 分钟');
    // Both open tasks are important and urgent (one due today, one overdue).
    expect(attr(p, '[data-stats-q="q1"] [data-stats-q-count]', 'data-stats-q-count')).toBe('2');
    expect(p.text('[data-stats-q="q1"] .qbar__value')).toBe('2 项 · 100%');
    expect(p.text('[data-stats-q="q2"] .qbar__value')).toBe('0 项 · 0%');
    expect(attr(p, '.qbar__fill--q1', 'data-stats-q-ratio')).toBe('100');
    expect((p.$('.qbar__fill--q1') as HTMLElement).style.width).toBe('100%');
    // Seven days, drawn up to today (Wednesday): d, overdue since last week, on each of them.
    expect(attr(p, '[data-stats-trend]', 'data-stats-trend')).toBe('7');
    expect(p.$$('.trend__dot')).toHaveLength(3);
    expect(attr(p, '[data-stats-trend]', 'data-stats-trend-peak')).toBe('1');
    expect(p.text('.settings__note')).toBe('本周在「专注」页记下的时间；色条越长说明这天坐得住。');

    await p.click('[data-stats-range="month"]');
    expect(p.$('[data-stats-range="month"]').getAttribute('aria-pressed')).toBe('true');
    expect(p.text('[data-stats-range-text]')).toBe('本月 · 3月1日 – 3月31日');
    expect(p.$$('[data-stats-focus-bar]')).toHaveLength(31);
    expect(attr(p, '[data-stats-trend]', 'data-stats-trend')).toBe('31');
    expect(p.$$('.trend__dot')).toHaveLength(12);
    expect(p.text('[data-stats-focus]')).toBe('2 小时 10 分');
    expect(p.text('[data-stats-focus-count]')).toBe('3 次');
    expect(p.text('[data-stats-overdue]')).toBe('1');
  });

  it('a failed load says so and keeps the last numbers; the next load clears it', async () => {
    const p = (h = await mountPage(StatsPage));
    p.db.rec.failWhen = (q) => (q.startsWith('SELECT * FROM focus_sessions') ? 'database is locked' : null);
    await p.click('[data-stats-range="month"]');
    expect(console.warn).toHaveBeenCalledWith('[StatsTab] load stats failed: database is locked');
    expect(p.text('[role="alert"]')).toBe('统计数据读取失败，稍后再试。');
    // The old week numbers stay; the line names the month with the month's days.
    expect(p.text('[data-stats-range-text]')).toBe('本月 · 3月1日 – 3月31日');
    expect(p.$$('[data-stats-focus-bar]')).toHaveLength(7);
    p.db.rec.failWhen = null;
    await p.click('[data-stats-range="week"]');
    expect(p.$$('[role="alert"]')).toHaveLength(0);
  });
});
