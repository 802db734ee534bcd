// @vitest-environment happy-dom
// The daily review over a real SQLite file: its lists, returning a task to undone through the
// cards' toggle, pushing tasks on, and saving (a failed save retried writes its tasks once).
import { cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { replaceFacet } from '../app/testing/host';
import { toggleTaskDone } from '../../data/completion';
import { placeholderReminderPort } from '../../data/reminderPort';
import { local } from '../../data/testing/harness';
import type { Task } from '../../data/task';
import { ReviewFlow } from './ReviewFlow';
import { addTask, heldTaskReads, openFlow, type FlowHost, type FlowHostOptions } from './testing/flowHost';

// Wednesday 12 March 2025, 20:00.
const NOW = local(2025, 3, 12, 20, 0);
const TODAY = local(2025, 3, 12);
const TOMORROW = local(2025, 3, 13);

let h: FlowHost | null = null;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const openWith = async (seed: (h: FlowHost) => Promise<void>, options: FlowHostOptions = {}) =>
  (h = await openFlow(ReviewFlow, seed, options));

const section = (p: FlowHost, row: string) => p.$(`[data-review-row="${row}"]`);
const label = (p: FlowHost, row: string) => section(p, row).querySelector('.review-row__label')!.textContent;
const empty = (p: FlowHost, row: string) => section(p, row).querySelector('.review-row__empty')?.textContent ?? null;
const pushRows = (p: FlowHost) =>
  p
    .$$('[data-review-row="pending"] .review-group, [data-review-row="pending"] .review-item')
    .map((el) =>
      el.classList.contains('review-group')
        ? el.textContent
        : '  ' + el.querySelector('.review-item__title')!.textContent + ' ' + el.querySelector('.review-item__meta')!.textContent,
    );

describe('the lists', () => {
  it('with nothing done and nothing open, both lists say so and ② has no count', async () => {
    const p = await openWith(async () => undefined);
    expect(p.text('.review-flow__title')).toBe('每日复盘');
    expect(p.text('.review-flow__date')).toBe('2025-03-12');
    expect(empty(p, 'done')).toBe('今天还没有勾掉的任务');
    expect(empty(p, 'pending')).toBe('没有没做完的，今天很干净');
    expect(label(p, 'pending')).toBe('② 没做完的');
    expect(label(p, 'tomorrow')).toBe('③ 明天三件事 · 最多 3 条');
    expect(p.$$('[data-review-logged]')).toHaveLength(0);
    expect(p.$$('[data-review-tomorrow]').map((i) => [i.getAttribute('placeholder'), (i as HTMLInputElement).maxLength])).toEqual([
      ['第 1 件（可留空）', 40],
      ['第 2 件（可留空）', 40],
      ['第 3 件（可留空）', 40],
    ]);
  });

  it('lists today’s completions and the open tasks of today and before, in their groups', async () => {
    const p = await openWith(async ({ db }) => {
      await addTask(db, NOW, { title: '晨跑', done: true, doneAt: local(2025, 3, 12, 7, 5) });
      await addTask(db, NOW, { title: '', done: true, doneAt: local(2025, 3, 12, 9, 30) });
      await addTask(db, NOW, { title: '昨天做完的', done: true, doneAt: local(2025, 3, 11, 22, 0) });
      await addTask(db, NOW, { title: '写周报', dueAt: local(2025, 3, 12, 18, 0) });
      await addTask(db, NOW, { title: '每日站会', dueAt: local(2025, 3, 12, 10, 0), repeatRule: 'd:1::0' });
      await addTask(db, NOW, { title: '交电费', dueAt: local(2025, 3, 9) });
      await addTask(db, NOW, { title: '明天的事', dueAt: TOMORROW });
      await addTask(db, NOW, { title: '没有日期', priority: 0 });
      await addTask(db, NOW, { title: '子任务', dueAt: local(2025, 3, 10), parentId: 4 });
    });
    expect(
      p
        .$$('[data-review-done]')
        .map((el) => [el.querySelector('.review-item__title')!.textContent, el.querySelector('.review-item__meta')!.textContent]),
    ).toEqual([
      ['晨跑', '07:05'],
      ['（未命名）', '09:30'],
    ]);
    expect(p.$$('.review-item__check').every((c) => (c as HTMLInputElement).checked)).toBe(true);
    expect(label(p, 'pending')).toBe('② 没做完的 · 3 条');
    expect(pushRows(p)).toEqual(['今天到期 · 2 条', '  每日站会 3月12日', '  写周报 3月12日', '已逾期 · 1 条', '  交电费 3月9日']);
    expect(p.$$('.review-item__tag').map((el) => el.textContent)).toEqual(['重复']);
  });

  it('reads 正在读… in the first two lists until the load is in', async () => {
    const { wrapRepo, release } = heldTaskReads('queryReviewTasks');
    const p = await openWith(
      async ({ db }) => {
        await addTask(db, NOW, { title: '晨跑', done: true, doneAt: local(2025, 3, 12, 7, 0) });
      },
      { wrapRepo },
    );
    expect([empty(p, 'done'), empty(p, 'pending'), label(p, 'pending')]).toEqual(['正在读…', '正在读…', '② 没做完的']);
    release();
    await p.advance();
    expect(p.$$('[data-review-done]')).toHaveLength(1);
    expect(empty(p, 'pending')).toBe('没有没做完的，今天很干净');
  });

  it('a load that fails keeps the lists, says so and stops reading', async () => {
    const wrapRepo = replaceFacet('tasks', () => ({
      queryReviewTasks: () => Promise.reject(new Error('database is locked')),
    }));
    const p = await openWith(async () => undefined, { wrapRepo });
    expect(p.toasts).toEqual(['复盘数据读取失败']);
    expect(empty(p, 'done')).toBe('今天还没有勾掉的任务');
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('[ReviewFlow] load review failed'));
  });
});

describe('returning a completed task to undone', () => {
  it('goes through the cards’ toggle: the task is undone, the next instance of its series stays', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '每日站会', dueAt: local(2025, 3, 12, 10, 0), repeatRule: 'd:1::0' });
    });
    // Completed from a card this morning: the series continues tomorrow.
    vi.setSystemTime(local(2025, 3, 12, 10, 30));
    const done = await toggleTaskDone({ tasks: p.repo.tasks, tags: p.repo.tags, reminder: placeholderReminderPort() }, id, Date.now());
    expect(done.newTaskId).toBeGreaterThan(0);
    vi.setSystemTime(NOW);
    await p.setOpen(false);
    await p.setOpen(true);

    fireEvent.click(p.$(`[data-review-done="${id}"] .review-item__check`));
    await p.advance();
    expect(p.toggled).toEqual([id]);
    const row = (await p.row(id)) as Task;
    expect([row.done, row.doneAt, row.dueAt]).toEqual([false, 0, local(2025, 3, 12, 10, 0)]);
    expect((await p.row(done.newTaskId))?.dueAt).toBe(local(2025, 3, 13, 10, 0));
    expect(p.toasts).toEqual(['已退回未完成']);
    // After the reload it is open again, under today.
    expect(p.$$('[data-review-done]')).toHaveLength(0);
    expect(pushRows(p)).toEqual(['今天到期 · 1 条', '  每日站会 3月12日']);
  });

  it('a task undone elsewhere meanwhile is not completed again', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '晨跑', done: true, doneAt: local(2025, 3, 12, 7, 0) });
    });
    await p.db.repo.setDone(id, false, NOW);
    fireEvent.click(p.$(`[data-review-done="${id}"] .review-item__check`));
    await p.advance();
    expect(p.toggled).toEqual([]);
    expect((await p.row(id))?.done).toBe(false);
    expect(p.$$('[data-review-done]')).toHaveLength(0);
  });

  it('a toggle that fails says 改判失败，请重试 and keeps the row ticked', async () => {
    let id = 0;
    const wrapRepo = replaceFacet('tasks', () => ({
      setDone: () => Promise.reject(new Error('disk I/O error')),
    }));
    const p = await openWith(
      async ({ db }) => {
        id = await addTask(db, NOW, { title: '晨跑', done: true, doneAt: local(2025, 3, 12, 7, 0) });
      },
      { wrapRepo },
    );
    fireEvent.click(p.$(`[data-review-done="${id}"] .review-item__check`));
    await p.advance();
    expect(p.toasts).toEqual(['改判失败，请重试']);
    expect(p.$<HTMLInputElement>(`[data-review-done="${id}"] .review-item__check`).checked).toBe(true);
    expect(p.$<HTMLInputElement>(`[data-review-done="${id}"] .review-item__check`).disabled).toBe(false);
    expect((await p.row(id))?.done).toBe(true);
  });
});

describe('pushing open tasks on', () => {
  it('→ 明天 makes an overdue timed task all-day tomorrow; the lists reload', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '交电费', dueAt: local(2025, 3, 10, 15, 0), startAt: local(2025, 3, 10, 14, 0) });
    });
    await p.click(`[data-review-push="${id}"] [data-review-to="tomorrow"]`);
    const row = (await p.row(id)) as Task;
    expect([row.dueAt, row.isAllDay, row.startAt, row.updatedAt]).toEqual([TOMORROW, true, 0, NOW]);
    expect(p.toasts).toEqual(['已推到明天 · 3月13日']);
    expect(p.bumps()).toBe(1);
    expect(empty(p, 'pending')).toBe('没有没做完的，今天很干净');
  });

  it('→ 本周 on a Sunday moves an overdue task to that day, under 今天到期', async () => {
    vi.setSystemTime(local(2025, 3, 16, 21, 0));
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '周计划', dueAt: local(2025, 3, 14, 9, 0) });
    });
    await p.click(`[data-review-push="${id}"] [data-review-to="week"]`);
    expect((await p.row(id))?.dueAt).toBe(local(2025, 3, 16));
    expect(p.toasts).toEqual(['已推到本周 · 3月16日']);
    expect(pushRows(p)).toEqual(['今天到期 · 1 条', '  周计划 3月16日']);
  });

  it('a repeating task is refused without a write', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '每日站会', dueAt: local(2025, 3, 12, 10, 0), repeatRule: 'd:1::0' });
    });
    await p.click(`[data-review-push="${id}"] [data-review-to="week"]`);
    expect(p.toasts).toEqual(['重复任务请按系列修改']);
    expect((await p.row(id))?.dueAt).toBe(local(2025, 3, 12, 10, 0));
    expect(p.bumps()).toBe(0);
  });

  it('a write that fails says 改期失败，请重试 and changes nothing', async () => {
    let id = 0;
    const wrapRepo = replaceFacet('tasks', () => ({
      update: async () => false,
    }));
    const p = await openWith(
      async ({ db }) => {
        id = await addTask(db, NOW, { title: '交电费', dueAt: local(2025, 3, 10) });
      },
      { wrapRepo },
    );
    await p.click(`[data-review-push="${id}"] [data-review-to="tomorrow"]`);
    expect(p.toasts).toEqual(['改期失败，请重试']);
    expect(p.bumps()).toBe(0);
    expect(p.$$('[data-review-to]:disabled')).toHaveLength(0);
  });
});

describe('saving', () => {
  const fill = async (p: FlowHost, lines: string[]) => {
    for (let i = 0; i < lines.length; i++) await p.type(`[data-review-tomorrow="${i + 1}"]`, lines[i]!);
  };
  const counts = async (p: FlowHost) => ({
    tasks: (await p.db.conn.select<{ n: number }[]>('SELECT COUNT(*) AS n FROM tasks'))[0]!.n,
    logs: (await p.db.conn.select<{ n: number }[]>('SELECT COUNT(*) AS n FROM review_logs'))[0]!.n,
  });

  it('the same text twice and a blank make one task for tomorrow, then the flow closes', async () => {
    const p = await openWith(async () => undefined);
    await fill(p, ['交房租', '交房租', '']);
    await p.click('[data-review-save]');
    expect(p.toasts).toEqual(['今日复盘已记录 · 明天 1 件事']);
    expect(p.closes()).toBe(1);
    const tasks = await p.db.repo.queryAllForExport();
    expect(tasks.map((t) => [t.title, t.dueAt, t.isAllDay, t.startAt])).toEqual([['交房租', TOMORROW, true, 0]]);
    expect(await p.db.repo.latestReviewLog(TODAY)).toMatchObject({ day: TODAY, note: '明天三件事：交房租', createdAt: NOW });
  });

  it('a save whose log write fails stays open; saving again writes each task once', async () => {
    let fail = true;
    const p = await openWith(async () => undefined);
    p.db.rec.failWhen = (q) => (fail && q.startsWith('INSERT INTO review_logs') ? 'disk I/O error' : null);
    await fill(p, ['交房租', '写周报', '买菜']);
    await p.click('[data-review-save]');
    expect(p.toasts).toEqual(['复盘写入失败，请重试']);
    expect(p.closes()).toBe(0);
    expect(p.bumps()).toBe(0);
    expect(await counts(p)).toEqual({ tasks: 0, logs: 0 });
    expect(p.$<HTMLButtonElement>('[data-review-save]').disabled).toBe(false);
    expect(p.$<HTMLInputElement>('[data-review-tomorrow="2"]').value).toBe('写周报');

    fail = false;
    await p.click('[data-review-save]');
    expect(p.toasts).toEqual(['复盘写入失败，请重试', '今日复盘已记录 · 明天 3 件事']);
    expect(await counts(p)).toEqual({ tasks: 3, logs: 1 });
    expect(p.closes()).toBe(1);
  });

  it('a second save of the day shows the newer log when the flow opens again; the fields start empty', async () => {
    const p = await openWith(async () => undefined);
    await fill(p, ['交房租']);
    await p.click('[data-review-save]');
    vi.setSystemTime(NOW + 30 * 60_000);
    await p.setOpen(true);
    expect(p.text('[data-review-logged]')).toBe('今日已复盘 · 20:00 · 明天三件事：交房租');
    expect(p.$<HTMLInputElement>('[data-review-tomorrow="1"]').value).toBe('');
    await p.click('[data-review-save]');
    expect(p.toasts.at(-1)).toBe('今日复盘已记录');
    await p.setOpen(true);
    expect(p.text('[data-review-logged]')).toBe('今日已复盘 · 20:30 · 今日复盘（未列明天三件事）');
    expect(await counts(p)).toEqual({ tasks: 1, logs: 2 });
  });

  it('Escape closes the flow and stops the key there', async () => {
    const p = await openWith(async () => undefined);
    const below = vi.fn();
    window.addEventListener('keydown', below);
    fireEvent.keyDown(window, { key: 'Escape' });
    await p.advance();
    window.removeEventListener('keydown', below);
    expect(below).not.toHaveBeenCalled();
    expect(p.closes()).toBe(1);
    expect(p.$$('[data-review-flow]')).toHaveLength(0);
  });
});
