import { beforeAll, describe, expect, it, vi } from 'vitest';
import { type RepoFacade } from '../../data/bootstrap';
import { defaultTask, type Task } from '../../data/task';
import { local, useTimeZone, type TestDb } from '../../data/testing/harness';
import { eachTestDb } from '../../data/testing/facadeDb';
import { notePlannedToday } from '../model/plannedToday';
import { loadToday, readTodayAhead, takeTodayAhead, todayView } from './todayData';

let db: TestDb;
let repo: RepoFacade;
eachTestDb(
  (d, r) => {
    db = d;
    repo = r;
  },
  { keepErrors: true },
);

async function add(title: string, extra: Partial<Task>): Promise<number> {
  return db.repo.insert({ ...defaultTask(1), title, ...extra });
}

for (const zone of ['Asia/Shanghai', 'America/New_York']) {
  describe(`the Today page's load in ${zone}`, () => {
    useTimeZone(zone);
    // Saturday before the spring clock change in New York; the strip runs to Friday the 14th.
    // Taken once the zone is in force (10:00 there, not in the zone the file was read in).
    let now = 0;
    beforeAll(() => {
      now = local(2025, 3, 8, 10, 0);
    });

    it('shows nothing to do when only undated tasks exist', async () => {
      await add('someday', { dueAt: 0, priority: 0 });
      await add('far away', { dueAt: local(2025, 3, 15) });
      const view = todayView(await loadToday(repo, now));
      expect(view.groups).toEqual([]);
      expect(view.planCount).toBe(1);
    });

    it('groups what the overdue rule calls overdue first (earlier days, today’s passed times), then each day of the week; an all-day task of today is not overdue', async () => {
      const old = await add('old', { dueAt: local(2025, 3, 6, 9) });
      await add('old done', { dueAt: local(2025, 3, 7, 9), done: true, doneAt: local(2025, 3, 7, 10) });
      const allDay = await add('today all day', { dueAt: local(2025, 3, 8), isAllDay: true });
      const earlier = await add('earlier today', { dueAt: local(2025, 3, 8, 8) });
      const doneToday = await add('done today', { dueAt: local(2025, 3, 8, 7), done: true, doneAt: now });
      const dst = await add('on the change', { dueAt: local(2025, 3, 9, 3, 30) });
      const sub = await add('subtask', { dueAt: local(2025, 3, 9, 4), parentId: dst });
      const last = await add('last day', { dueAt: local(2025, 3, 14, 23, 59) });
      await add('next week', { dueAt: local(2025, 3, 15) });
      await add('urgent undated', { dueAt: 0, priority: 1 });
      await add('plain undated', { dueAt: 0, priority: 2 });
      const data = await loadToday(repo, now);
      const view = todayView(data);
      expect(view.groups.map((g) => [g.dayStart, g.tasks.map((t) => t.id)])).toEqual([
        [0, [old, earlier]],
        [local(2025, 3, 8), [allDay, doneToday]],
        [local(2025, 3, 9), [dst]],
        [local(2025, 3, 14), [last]],
      ]);
      expect(view.visibleIds).toEqual([old, earlier, allDay, doneToday, dst, last]);
      expect(view.marked).toEqual([local(2025, 3, 8), local(2025, 3, 9), local(2025, 3, 14)]);
      // Overdue 1, today 2 undone, undated P1 1.
      expect(view.planCount).toBe(4);
      expect(view.visibleIds).not.toContain(sub);
      // What the plan flow has put on today waits no more; a record of yesterday counts for nothing.
      const planned = async (day: number) =>
        todayView(await loadToday(repo, now, undefined, undefined, { planned: { day, ids: [allDay, earlier] } }));
      expect((await planned(local(2025, 3, 8))).planCount).toBe(2);
      expect((await planned(local(2025, 3, 7))).planCount).toBe(4);
    });

    it('reads the tasks the plan flow has put on today from web storage', async () => {
      const id = await add('planned', { dueAt: local(2025, 3, 8, 9) });
      const store = new Map<string, string>();
      vi.stubGlobal('localStorage', {
        getItem: (k: string) => store.get(k) ?? null,
        setItem: (k: string, v: string) => void store.set(k, v),
      });
      try {
        expect(todayView(await loadToday(repo, now)).planCount).toBe(1);
        notePlannedToday(id, now);
        expect(todayView(await loadToday(repo, now)).planCount).toBe(0);
      } finally {
        vi.unstubAllGlobals();
      }
    });

    it('gives the timeline the tasks due or starting on its day, each once', async () => {
      const listed = await add('listed block', { startAt: local(2025, 3, 9, 14), dueAt: local(2025, 3, 9, 15) });
      const spills = await add('spills over', { startAt: local(2025, 3, 14, 23), dueAt: local(2025, 3, 15, 1) });
      const tray = await add('no time yet', { dueAt: local(2025, 3, 14, 18) });
      const view = todayView(await loadToday(repo, now, undefined, undefined, { day: local(2025, 3, 9) }));
      expect(view.visibleIds).toEqual([listed, tray]);
      expect(view.timelineTasks.map((t) => t.id)).toEqual([listed]);
      const last = todayView(await loadToday(repo, now, undefined, undefined, { day: local(2025, 3, 14) }));
      expect(last.timelineTasks.map((t) => t.id)).toEqual([tray, spills]);
    });

    it('keeps the card details it had when one of their reads fails', async () => {
      const id = await add('tagged', { dueAt: local(2025, 3, 8, 18), categoryId: 2 });
      await db.repo.setTaskTags(id, ['家'], now);
      await db.repo.insertReviewLog({ id: 0, day: local(2025, 3, 8), note: 'n', createdAt: now });
      const first = await loadToday(repo, now);
      expect(first.tagRows.map((r) => r.name)).toEqual(['家']);
      expect(first.categories.length).toBeGreaterThan(0);
      expect(first.reviewed).toBe(true);
      db.rec.failWhen = (q) => (q.includes('FROM task_tags tt') ? 'database is locked' : null);
      const second = await loadToday(repo, now, first);
      expect(second.tagRows).toEqual(first.tagRows);
      expect(todayView(second).visibleIds).toEqual([id]);
      db.rec.failWhen = (q) =>
        q.startsWith('SELECT * FROM tasks WHERE id IN (SELECT id FROM tasks WHERE due_at >= $1') ? 'database is locked' : null;
      await expect(loadToday(repo, now, first)).rejects.toBe('database is locked');
    });

    it('reads again only the parts whose key moved, and retries a part whose read failed', async () => {
      const id = await add('tagged', { dueAt: local(2025, 3, 8, 18) });
      await db.repo.setTaskTags(id, ['家'], now);
      const keys = { lists: 'a', categories: 'c', review: 'r' };
      const first = await loadToday(repo, now, undefined, keys);
      db.rec.clear();
      expect(await loadToday(repo, now, first, keys)).toMatchObject({ windows: first.windows, categories: first.categories });
      expect(db.rec.log).toHaveLength(0);

      const second = await loadToday(repo, now, first, { ...keys, categories: 'c2' });
      expect(db.rec.statements()).toEqual([expect.stringContaining('FROM categories')]);
      expect(second.windows).toBe(first.windows);

      db.rec.clear();
      db.rec.failWhen = (q) => (q.includes('FROM task_tags tt') ? 'database is locked' : null);
      const third = await loadToday(repo, now, second, { ...second.keys!, lists: 'b' });
      expect(third.tagRows).toEqual(second.tagRows);
      db.rec.failWhen = null;
      db.rec.clear();
      // The failed part was not read for 'b': the next load with the same keys reads the lists again.
      const fourth = await loadToday(repo, now, third, { ...second.keys!, lists: 'b' });
      expect(db.rec.statements().some((q) => q.includes('FROM task_tags tt'))).toBe(true);
      expect(fourth.tagRows.map((r) => r.name)).toEqual(['家']);
    });
  });
}

describe("Today's read ahead of the page's first drawing", () => {
  it('is taken once, and only for the same store and day with nothing written since the page started', async () => {
    const now = local(2025, 3, 8, 10, 0);
    const id = await add('today', { dueAt: local(2025, 3, 8, 12) });
    const day = local(2025, 3, 8);
    const other = { ...repo } as RepoFacade;
    const cases: [string, RepoFacade, number, number, boolean][] = [
      ['another store', other, day, 0, false],
      ['another day', repo, local(2025, 3, 9), 0, false],
      ['a write since', repo, day, 1, false],
      ['the same', repo, day, 0, true],
    ];
    for (const [what, r, d, tick, taken] of cases) {
      await readTodayAhead(repo, now);
      const data = takeTodayAhead(r, d, tick);
      expect(data !== undefined, what).toBe(taken);
      if (data) expect(todayView(data).visibleIds, what).toEqual([id]);
      expect(takeTodayAhead(repo, day, 0), what + ', taken again').toBeUndefined();
    }
  });

  it('leaves nothing to take when the read fails', async () => {
    const failing = { ...repo, tasks: { ...repo.tasks, countGroups: () => Promise.reject(new Error('disk I/O error')) } } as never;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await readTodayAhead(failing, local(2025, 3, 8, 10));
    warn.mockRestore();
    expect(takeTodayAhead(failing, local(2025, 3, 8), 0)).toBeUndefined();
  });
});
