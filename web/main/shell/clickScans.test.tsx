// @vitest-environment happy-dom
// Every statement that one check box marked on Today sets off, on a store of 100,000 tasks, as
// SQLite counts the rows it steps through: the mark itself, Today's reload (its counts and the
// cards it patches), the tray's next task, the widget's refresh (its card with every module,
// charts included), the reminders' resync, and the 四象限 tab shown after the change. None
// reads the task table from end to end: each is narrowed by an index. Only the categories, a
// handful of rows the user made, are read whole.
import { act, fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { SqlReminderSource } from '../../data/reminderSource';
import { costStore } from '../../data/testing/costStore';
import { statementSteps } from '../../data/testing/statementSteps';
import { loadChartStats, loadWidgetData, ROW_LIMIT_WITH_BLOCKS } from '../../widget/widgetData';
import { TABBAR_KEY } from '../app/tabbarConfig';
import { countedAppTests } from './testing/countedApp';

const app = countedAppTests();

/** Statements allowed to read a whole table, and why. */
const WHOLE_TABLE_ALLOWED: ReadonlyArray<[RegExp, string]> = [
  [/^SELECT \* FROM categories ORDER BY sort ASC, id ASC$/, 'the categories: a handful of rows, all shown'],
];

describe('one check box on Today at 100,000 tasks', () => {
  it('makes no statement read the task table from end to end', async () => {
    localStorage.setItem(TABBAR_KEY, JSON.stringify({ slot4: 'quadrant', slot5: 'stats' }));
    const { counting, db, repo } = await costStore(app.driver(), app.dir(), 100_000);
    const view = await app.mount(counting, repo);
    // The 四象限 tab has been shown before (its first showing reads every row it draws).
    const showTab = async (tab: string) => {
      await act(async () => {
        fireEvent.click(view.container.querySelector(`.tabbar__item[data-tab="${tab}"]`)!);
      });
      await app.settle(counting);
    };
    await showTab('quadrant');
    await showTab('today');
    const check = view.container.querySelector('.tabpane[data-pane="today"] .day-group .task-card:not(.task-card--done) .task-card__check');
    expect(check).not.toBeNull();

    counting.sent = [];
    await act(async () => {
      fireEvent.click(check!);
    });
    await app.settle(counting);
    const click = counting.sent;

    // What the other windows and timers read after it: the widget (every module shown) and the reminders.
    counting.sent = [];
    const now = Date.now();
    await loadWidgetData(db, now, { wantSnapshot: true, wantRows: true, withUpcoming: true, rowLimit: ROW_LIMIT_WITH_BLOCKS });
    for (const mode of ['load', 'burndown', 'done'] as const) await loadChartStats(db, now, mode);
    await new SqlReminderSource(async () => db).queryPendingRows(now);
    const others = counting.sent;

    counting.sent = [];
    await showTab('quadrant');
    const quadrant = counting.sent;
    view.unmount();

    // The mark, Today's counts and the tray's candidates were among them.
    expect(click.some((s) => /^UPDATE tasks SET done = /.test(s.query))).toBe(true);
    expect(click.some((s) => /^SELECT \(SELECT COUNT\(\*\) FROM tasks/.test(s.query))).toBe(true);
    expect(click.some((s) => /is_all_day <> 1/.test(s.query))).toBe(true);
    // The chart reads the written row only.
    expect(quadrant.filter((s) => /\btasks\b/.test(s.query)).map((s) => s.values[1])).toEqual([
      JSON.stringify([Number(check!.closest('[data-task-id]')!.getAttribute('data-task-id'))]),
    ]);

    const sent = [...click, ...others, ...quadrant].filter((s) => s.query !== 'batch');
    const steps = statementSteps(db.path, sent);
    const lines = sent.map(
      (s, i) =>
        `${String(steps[i]!.fullScan).padStart(6)} ${String(steps[i]!.vm).padStart(8)}  ${s.query.replace(/\s+/g, ' ').slice(0, 140)}`,
    );
    console.info(`full-scan steps, VM steps, statement (100,000 tasks):\n${lines.join('\n')}`);
    const whole = sent.filter((s, i) => steps[i]!.fullScan > 0 && !WHOLE_TABLE_ALLOWED.some(([re]) => re.test(s.query)));
    expect(whole.map((s) => s.query)).toEqual([]);
  }, 300_000);
});
