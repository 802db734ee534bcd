// @vitest-environment happy-dom
// The plan-today flow over a real SQLite file: which tasks it offers and in which order, what
// each choice writes, a failing write, and closing.
import { cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { replaceFacet } from '../app/testing/host';
import { local } from '../../data/testing/harness';
import { applyPlanChoice } from '../../data/planReview';
import { BUSY_REFUSAL } from '../../data/store';
import { defaultTask, type Task } from '../../data/task';
import { PlanFlow, planTimeNote } from './PlanFlow';
import { addTask, heldTaskReads, openFlow, type FlowHost, type FlowHostOptions } from './testing/flowHost';

// Wednesday 12 March 2025, 09:00; the week ends on Sunday the 16th.
const NOW = local(2025, 3, 12, 9, 0);
const TODAY = local(2025, 3, 12);
const TOMORROW = local(2025, 3, 13);
const SUNDAY = local(2025, 3, 16);

let h: FlowHost | null = null;

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ now: NOW });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const shown = (p: FlowHost) => p.$$('.plan-flow__task-title')[0]?.textContent ?? null;
const count = (p: FlowHost) => p.text('.plan-flow__count');

const openWith = async (seed: (h: FlowHost) => Promise<void>, options: FlowHostOptions = {}) =>
  (h = await openFlow(PlanFlow, seed, options));

describe('the queue', () => {
  it('offers overdue, then today, then undated P0/P1 tasks, and nothing else', async () => {
    const ids: Record<string, number> = {};
    const p = await openWith(async ({ db }) => {
      const add = async (title: string, fields: Parameters<typeof addTask>[2]) =>
        (ids[title] = await addTask(db, NOW, { title, ...fields }));
      await add('今天晚上', { dueAt: local(2025, 3, 12, 23, 59) });
      await add('无日期 P1', { priority: 1 });
      await add('昨天深夜', { dueAt: local(2025, 3, 11, 23, 59) });
      await add('明天零点', { dueAt: TOMORROW }); // later days are not planned here
      await add('无日期 P2', { priority: 2 });
      await add('无日期 P0', { priority: 0 });
      await add('已完成', { dueAt: local(2025, 3, 10), done: true, doneAt: NOW });
      await add('今天早上', { dueAt: local(2025, 3, 12, 8, 0), priority: 3 });
      await add('子任务', { dueAt: local(2025, 3, 11), parentId: 1 });
    });
    expect(count(p)).toBe('还剩 5 条');
    const seen: string[] = [];
    const meta: string[] = [];
    while (p.$$('.plan-flow__task-title').length > 0) {
      seen.push(shown(p)!);
      meta.push(p.text('.plan-flow__meta'));
      await p.click('[data-plan-choice="week"]');
    }
    expect(seen).toEqual(['昨天深夜', '今天早上', '今天晚上', '无日期 P0', '无日期 P1']);
    expect(meta).toEqual(['已逾期普通3月11日 23:59', '今天低08:00', '今天普通23:59', '无日期紧急无日期', '无日期高无日期']);
    expect(p.text('.plan-flow__done-text')).toBe('都安排好了');
    expect(count(p)).toBe('还剩 0 条');
  });

  it('shows the bucket, priority and tag chips of the card', async () => {
    const p = await openWith(async ({ db }) => {
      const id = await addTask(db, NOW, { title: '交季度报告', dueAt: local(2025, 3, 10, 18, 0), priority: 0 });
      await db.repo.setTaskTags(id, ['工作', '季度', '汇报', '紧急'], NOW);
    });
    expect(p.$('.plan-flow__bucket').className).toBe('plan-flow__bucket plan-flow__bucket--overdue');
    expect(p.$('.plan-flow__prio').className).toBe('plan-flow__prio plan-flow__prio--high');
    expect(p.text('.plan-flow__tags')).toMatch(/^#\S+ #\S+ #\S+ …$/); // three of the four, then the ellipsis
    expect(p.$$('.plan-flow__btn').map((b) => [b.textContent, b.className])).toEqual([
      ['今天', 'btn btn--primary plan-flow__btn'],
      ['明天', 'btn plan-flow__btn plan-flow__btn--plain'],
      ['本周', 'btn plan-flow__btn plan-flow__btn--plain'],
      ['暂不安排', 'btn btn--ghost plan-flow__btn'],
    ]);
  });

  it('an empty queue opens straight on 都安排好了; its button closes', async () => {
    const p = await openWith(async () => undefined);
    expect(count(p)).toBe('还剩 0 条');
    expect(p.text('.plan-flow__done-text')).toBe('都安排好了');
    expect(p.$$('.plan-flow__btn')).toHaveLength(0);
    await p.click('.plan-flow__done-btn');
    expect(p.closes()).toBe(1);
    expect(p.$$('.plan-flow')).toHaveLength(0);
  });
});

describe('choosing', () => {
  it('明天, 本周 and 今天 move the three tasks as all-day tasks; the one put on today waits no more', async () => {
    const ids: number[] = [];
    const p = await openWith(async ({ db }) => {
      ids.push(await addTask(db, NOW, { title: 'A', dueAt: local(2025, 3, 10, 14, 0), startAt: local(2025, 3, 10, 13, 0) }));
      ids.push(await addTask(db, NOW, { title: 'B', dueAt: local(2025, 3, 12, 18, 0) }));
      ids.push(await addTask(db, NOW, { title: 'C', priority: 1 }));
    });
    await p.click('[data-plan-choice="tomorrow"]');
    expect(count(p)).toBe('还剩 2 条');
    await p.click('[data-plan-choice="week"]');
    vi.setSystemTime(NOW + 60_000);
    await p.click('[data-plan-choice="today"]');
    expect(count(p)).toBe('还剩 0 条');
    expect(p.text('.plan-flow__done-text')).toBe('都安排好了');
    expect(document.activeElement).toBe(p.$('.plan-flow__done-btn')); // the keyboard is not lost with the last card
    expect(p.bumps()).toBe(3);
    const rows = await Promise.all(ids.map((id) => p.row(id)));
    expect(rows.map((r) => [r!.dueAt, r!.isAllDay, r!.startAt])).toEqual([
      [TOMORROW, true, 0],
      [SUNDAY, true, 0],
      [TODAY, true, 0],
    ]);
    expect(rows[2]!.updatedAt).toBe(NOW + 60_000);

    fireEvent.keyDown(window, { key: 'Escape' });
    await p.advance();
    expect(p.closes()).toBe(1);
    await p.setOpen(true);
    expect(count(p)).toBe('还剩 0 条');
    expect(p.text('.plan-flow__done-text')).toBe('都安排好了');
  });

  it('今天 keeps the due instant, all-day flag and start of a task already due today', async () => {
    const ids: number[] = [];
    const p = await openWith(async ({ db }) => {
      ids.push(await addTask(db, NOW, { title: '晨会', dueAt: local(2025, 3, 12, 8, 0), startAt: local(2025, 3, 12, 7, 30) }));
      ids.push(await addTask(db, NOW, { title: '午饭', dueAt: local(2025, 3, 12, 13, 0), startAt: local(2025, 3, 12, 12, 0) }));
      ids.push(await addTask(db, NOW, { title: '全天', dueAt: TODAY, isAllDay: true }));
      ids.push(await addTask(db, NOW, { title: '昨天的', dueAt: local(2025, 3, 11, 9, 0), startAt: local(2025, 3, 11, 8, 0) }));
    });
    expect(count(p)).toBe('还剩 4 条');
    for (let i = 0; i < 4; i++) await p.click('[data-plan-choice="today"]');
    expect(count(p)).toBe('还剩 0 条');
    const rows = await Promise.all(ids.map((id) => p.row(id)));
    expect(rows.map((r) => [r!.dueAt, r!.isAllDay, r!.startAt])).toEqual([
      [local(2025, 3, 12, 8, 0), false, local(2025, 3, 12, 7, 30)],
      [local(2025, 3, 12, 13, 0), false, local(2025, 3, 12, 12, 0)],
      [TODAY, true, 0],
      [TODAY, true, 0],
    ]);
    // Reopened the same day, none of the four waits.
    fireEvent.keyDown(window, { key: 'Escape' });
    await p.advance();
    await p.setOpen(true);
    expect(count(p)).toBe('还剩 0 条');
  });

  it('暂不安排 on an overdue task stores no date with the all-day flag; a P2 task leaves the queue', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '旧账', dueAt: local(2025, 3, 1, 10, 0) });
    });
    await p.click('[data-plan-choice="defer"]');
    const row = await p.row(id);
    expect([row!.dueAt, row!.isAllDay, row!.startAt]).toEqual([0, true, 0]);
    await p.setOpen(false);
    await p.setOpen(true);
    expect(count(p)).toBe('还剩 0 条');
  });

  it('a write that fails keeps the card and says 安排失败, with the store’s reason when it refused; choosing again works', async () => {
    const failures = [new Error('database is locked'), new Error(`execute failed: ${BUSY_REFUSAL}: database is locked`)];
    const wrapRepo = replaceFacet('tasks', (base) => ({
      update: async (task) => {
        const failure = failures.shift();
        if (failure) throw failure;
        return base.update(task);
      },
    }));
    let id = 0;
    const p = await openWith(
      async ({ db }) => {
        id = await addTask(db, NOW, { title: '写周报', dueAt: local(2025, 3, 11) });
      },
      { wrapRepo },
    );
    await p.click('[data-plan-choice="today"]');
    await p.click('[data-plan-choice="today"]');
    expect(p.toasts).toEqual(['安排失败', '安排失败：' + BUSY_REFUSAL]);
    expect(shown(p)).toBe('写周报');
    expect(count(p)).toBe('还剩 1 条');
    expect(p.$$('.plan-flow__btn:disabled')).toHaveLength(0);
    expect(p.bumps()).toBe(0);
    await p.click('[data-plan-choice="today"]');
    expect((await p.row(id))!.dueAt).toBe(TODAY);
    expect(p.text('.plan-flow__done-text')).toBe('都安排好了');
  });

  it('a task completed elsewhere while the flow was open stays completed when it is planned', async () => {
    let id = 0;
    const p = await openWith(async ({ db }) => {
      id = await addTask(db, NOW, { title: '交电费', dueAt: local(2025, 3, 11) });
    });
    await p.db.repo.setDone(id, true, NOW); // the widget's check, say
    await p.click('[data-plan-choice="tomorrow"]');
    const row = await p.row(id);
    expect([row!.done, row!.doneAt, row!.dueAt]).toEqual([true, NOW, TOMORROW]);
  });
});

describe('what a choice does to the time', () => {
  it('the note names, choice by choice, what the choice writes', () => {
    const t = (fields: Partial<Task>): Task => ({ ...defaultTask(NOW), id: 1, title: 'x', ...fields });
    const cases: Array<[string, Task, string]> = [
      [
        'a block due today: 今天 keeps it',
        t({ dueAt: local(2025, 3, 12, 16), startAt: local(2025, 3, 12, 15) }),
        '「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间段 15:00–16:00）；「今天」保留这个时间段。',
      ],
      [
        'a time due today: 今天 keeps it',
        t({ dueAt: local(2025, 3, 12, 18, 30) }),
        '「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间 18:30）；「今天」保留这个时间。',
      ],
      [
        'an overdue block: every day chosen is all-day',
        t({ dueAt: local(2025, 3, 11, 21), startAt: local(2025, 3, 11, 20) }),
        '「今天」= 今天 0 点、「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间段 20:00–21:00）。',
      ],
      [
        'a start at or after the due time is no block',
        t({ dueAt: local(2025, 3, 10, 9), startAt: local(2025, 3, 10, 9) }),
        '「今天」= 今天 0 点、「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间 09:00）。',
      ],
      ['an all-day task: no time to lose', t({ dueAt: TODAY, isAllDay: true }), ''],
      ['no date', t({ priority: 0 }), ''],
    ];
    for (const [what, task, note] of cases) expect(planTimeNote(task, NOW), what).toBe(note);
    // What the note says 今天 keeps, 今天 writes; what it says goes, goes.
    const block = cases[0]![1];
    const today = applyPlanChoice(block, 'today', NOW);
    expect([today.dueAt, today.startAt, today.isAllDay]).toEqual([block.dueAt, block.startAt, false]);
    const tomorrow = applyPlanChoice(block, 'tomorrow', NOW);
    expect([tomorrow.dueAt, tomorrow.startAt, tomorrow.isAllDay]).toEqual([TOMORROW, 0, true]);
  });

  it('shows the note beside the dated choices of a timed card; the rows then hold what it said', async () => {
    let block = 0;
    let overdue = 0;
    const p = await openWith(async ({ db }) => {
      block = await addTask(db, NOW, { title: '评审会', dueAt: local(2025, 3, 12, 16), startAt: local(2025, 3, 12, 15) });
      overdue = await addTask(db, NOW, { title: '交材料', dueAt: local(2025, 3, 11, 18, 30) });
      await addTask(db, NOW, { title: '整天的事', dueAt: TODAY, isAllDay: true, priority: 3 });
    });
    const note = () => (p.$$('[data-plan-time-note]')[0]?.textContent ?? null) as string | null;
    const described = (choice: string) => {
      const id = p.$(`[data-plan-choice="${choice}"]`).getAttribute('aria-describedby');
      return id ? (document.getElementById(id)?.textContent ?? null) : null;
    };
    // Overdue first, then today's all-day task, then the block.
    expect(shown(p)).toBe('交材料');
    expect(note()).toBe('「今天」= 今天 0 点、「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间 18:30）。');
    await p.click('[data-plan-choice="today"]');
    expect(shown(p)).toBe('整天的事');
    expect(note()).toBeNull();
    await p.click('[data-plan-choice="today"]');
    expect(shown(p)).toBe('评审会');
    expect(note()).toBe(
      '「明天」= 次日 0 点、「本周」= 本周日 0 点（都是全天任务，会清掉原来的时间段 15:00–16:00）；「今天」保留这个时间段。',
    );
    for (const choice of ['today', 'tomorrow', 'week']) expect(described(choice)).toBe(note());
    expect(described('defer')).toBeNull();
    await p.click('[data-plan-choice="today"]');
    const kept = await p.row(block);
    expect([kept!.dueAt, kept!.startAt, kept!.isAllDay]).toEqual([local(2025, 3, 12, 16), local(2025, 3, 12, 15), false]);
    const moved = await p.row(overdue);
    expect([moved!.dueAt, moved!.startAt, moved!.isAllDay]).toEqual([TODAY, 0, true]);
  });
});

describe('closing', () => {
  it('Escape and the scrim close the flow without reaching the page; a click in the box does not', async () => {
    const p = await openWith(async ({ db }) => {
      await addTask(db, NOW, { title: '写周报', dueAt: TODAY });
    });
    const below = vi.fn();
    window.addEventListener('keydown', below);
    fireEvent.keyDown(window, { key: 'Escape' });
    await p.advance();
    window.removeEventListener('keydown', below);
    expect(below).not.toHaveBeenCalled();
    expect(p.closes()).toBe(1);
    expect(p.bumps()).toBe(1);

    await p.setOpen(true);
    await p.click('.plan-flow__box');
    expect(p.closes()).toBe(1);
    await p.click('.plan-flow');
    expect(p.closes()).toBe(2);
  });

  it('a load that ends after closing is dropped', async () => {
    const { wrapRepo, release } = heldTaskReads('queryGroup');
    const p = await openWith(
      async ({ db }) => {
        await addTask(db, NOW, { title: '写周报', dueAt: TODAY });
      },
      { wrapRepo },
    );
    expect(count(p)).toBe('还剩 0 条'); // the first opening shows the empty queue until the load ends
    await p.setOpen(false);
    release();
    await p.advance();
    await p.setOpen(true);
    expect(count(p)).toBe('还剩 0 条'); // the late answer of the closed opening was not taken
    release();
    await p.advance();
    expect(count(p)).toBe('还剩 1 条');
  });
});
