// @vitest-environment happy-dom
// Every statement that one check box marked on Today sets off in the main window, on a store of
// 100,000 tasks, as SQLite counts the rows it steps through: the mark itself, Today's reload (its
// counts and the cards it patches), the tray's next task, the reminders' resync, and the 四象限
// tab shown after the change. None reads the task table from end to end: each is narrowed by an
// index (WHOLE_TABLE_ALLOWED names what may be read whole). The widget's refresh after a change
// is tested beside the widget (web/widget/chartReadCost.test.ts).
import { act, fireEvent } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { SqlReminderSource } from '../../data/reminderSource';
import { costStore } from '../../data/testing/costStore';
import { wholeTableReads } from '../../data/testing/statementSteps';
import { TABBAR_KEY } from '../app/tabbarConfig';
import { countedAppTests } from './testing/countedApp';

const app = countedAppTests();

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

    // The reminders' resync after it (the reminder runtime of the tests' ports is a stand-in).
    counting.sent = [];
    await new SqlReminderSource(async () => db).queryPendingRows(Date.now());
    const reminders = counting.sent;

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

    const sent = [...click, ...reminders, ...quadrant].filter((s) => s.query !== 'batch');
    expect(wholeTableReads(db.path, sent, 'one check box on Today and the 四象限 tab after it, 100,000 tasks')).toEqual([]);
  }, 300_000);
});
