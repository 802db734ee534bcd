// @vitest-environment happy-dom
// What the main window reads, counted at the database connection (one statement = one bridge
// call in the program), with the build's pages over a real SQLite file: a pane reads nothing
// before it is first shown; a write on Today reads no whole table and nothing for a hidden
// pane; a hidden pane catches up on what changed when it is shown again.
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade } from '../../data/bootstrap';
import { addDays, startOfDay } from '../../data/dates';
import { defaultTask, type Task } from '../../data/task';
import { openTestDb, type TestDb } from '../../data/testing/harness';
import { App } from '../app/App';
import { useActions, type AppActions } from '../app/appContext';
import type { PaneId } from '../app/tabbarConfig';
import { testPorts } from '../app/testing/ports';
import { settle } from '../../ui/testing/settle';
import { loadAllPages } from './index';
import { shellPanes } from './panes';
import { appViews } from './views';

let t: TestDb;
let actions: AppActions | null = null;

/** Stands in for the reschedule menu (drawn from the start): hands the test the root's operations. */
function Probe() {
  actions = useActions();
  return null;
}

// Statements that only a given pane sends.
const OWN: Record<string, RegExp> = {
  stats: /WITH\s+days\(i, at, sod\)/,
  focus: /ORDER BY due_at ASC, id ASC LIMIT \$1/,
  sessions: /FROM focus_sessions/,
  list: /FROM categories c LEFT JOIN tasks|COUNT\(t\.id\)/,
  quadrant: /json_group_array/,
  mine: /COUNT\(\*\) AS cnt FROM tasks/,
};

const sent = () => t.rec.statements();
const sentBy = (pane: keyof typeof OWN) => sent().filter((q) => OWN[pane]!.test(q));
/** A statement that reads every row of the task table. */
const wholeTable = (q: string) => /FROM tasks(\s+ORDER BY[^)]*)?$/.test(q.trim()) || /SELECT \* FROM tasks ORDER BY id/.test(q);

async function show(tab: PaneId) {
  await act(async () => actions!.openTab(tab));
  await settle();
}

async function start() {
  const ports = testPorts({ openRepository: async () => makeRepoFacade(t.repo) });
  const view = render(<App ports={ports} views={{ ...appViews, RescheduleMenu: Probe }} panes={shellPanes} />);
  await settle();
  return view;
}

// The pages' code in, as after the start's prefetch: what a pane reads is counted from its first showing.
beforeAll(() => loadAllPages());

beforeEach(async () => {
  t = await openTestDb();
  actions = null;
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  const now = Date.now();
  const today = startOfDay(now);
  const add = (fields: Partial<Task>) => t.repo.insert({ ...defaultTask(now), ...fields });
  for (let i = 0; i < 12; i++) {
    const id = await add({
      title: `任务 ${i}`,
      dueAt: addDays(today, (i % 5) - 2) + 10 * 3_600_000,
      done: i % 4 === 3,
      doneAt: i % 4 === 3 ? now : 0,
    });
    if (i % 3 === 0) await t.repo.setTaskTags(id, ['工作'], now);
    if (i % 6 === 0) await add({ title: `子任务 ${i}`, parentId: id });
  }
  await add({ title: '今天的事', dueAt: today + 20 * 3_600_000 });
  t.rec.clear();
});

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  await t.close();
});

describe('the main window reads what is shown', () => {
  it('makes a pane, and reads for it, only when it is first shown', async () => {
    const view = await start();
    expect(view.container.querySelector('.tabpane[data-pane="today"] .task-card')).not.toBeNull();
    for (const pane of ['stats', 'focus', 'sessions', 'list', 'quadrant', 'mine'] as const) expect(sentBy(pane)).toEqual([]);
    expect(sent().filter(wholeTable)).toEqual([]);
    expect(view.container.querySelector('.tabpane[data-pane="stats"]')!.childElementCount).toBe(0);

    await show('stats');
    expect(view.container.querySelector('.tabpane[data-pane="stats"] [data-stats-done]')).not.toBeNull();
    expect(sentBy('stats')).toHaveLength(1);
    expect(sentBy('sessions')).toHaveLength(1);
    expect(sent().filter(wholeTable)).toEqual([]);
  });

  it('a check on Today flips its card at once and reads no whole table and nothing for a hidden pane', async () => {
    const view = await start();
    for (const tab of ['stats', 'focus', 'list', 'quadrant', 'calendar', 'mine', 'today'] as const) await show(tab);
    t.rec.clear();

    // A card of a day (an overdue card leaves its group once done).
    const card = view.container.querySelector<HTMLElement>(
      '.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done)',
    )!;
    const id = Number(card.dataset.taskId);
    await act(async () => {
      fireEvent.click(card.querySelector('.task-card__check')!);
    });
    expect(card.classList.contains('task-card--done')).toBe(true);
    await settle();
    expect((await t.repo.queryById(id))!.done).toBe(true);
    // The same element shows the written state.
    expect(view.container.querySelector(`.tabpane[data-pane="today"] .task-card[data-task-id="${id}"]`)).toBe(card);
    expect(card.classList.contains('task-card--done')).toBe(true);

    const after = sent();
    expect(after.filter(wholeTable)).toEqual([]);
    for (const pane of ['stats', 'focus', 'sessions', 'list', 'quadrant', 'mine'] as const) expect(sentBy(pane)).toEqual([]);
    // Today read its lists again with the tags and subtask counts of its cards only; the
    // categories and today's review did not change and were not read.
    expect(after.filter((q) => /FROM task_tags/.test(q)).every((q) => q.includes('IN ('))).toBe(true);
    expect(after.filter((q) => /FROM categories|FROM review_logs/.test(q))).toEqual([]);
    expect(after.length).toBeLessThanOrEqual(16);

    // Shown again, a hidden pane reads what changed while it was hidden, once.
    t.rec.clear();
    await show('stats');
    expect(sentBy('stats')).toHaveLength(1);
    await show('today');
    await show('stats');
    expect(sentBy('stats')).toHaveLength(1);
  });

  it('a change of what a pane does not show reads nothing for it', async () => {
    await start();
    await show('focus');
    await show('today');
    t.rec.clear();
    // A focus session written: Today shows no focus data; the hidden focus page reads it when shown.
    await act(async () => actions!.bump(['focus']));
    await settle();
    expect(sent()).toEqual([]);
    await show('focus');
    expect(sentBy('sessions')).toHaveLength(2);
    expect(sentBy('focus')).toEqual([]);
  });
});
