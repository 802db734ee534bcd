import { DAY_MS, startOfDay } from './dates';
import { burndownSeries, doneSeries, loadSeries, overduePoint, scatterPoints, type ChartTaskFields } from './quadrant';
import { isOverdue } from './overdue';
import { chartTasksOf, DELETE_ID_BATCH } from './repository';
import { defaultTask, type Task } from './task';
import { local, openTestDb, useTimeZone, type TestDb } from './testing/harness';

useTimeZone('America/New_York');

let t: TestDb;
beforeEach(async () => {
  t = await openTestDb();
});
afterEach(async () => {
  await t.close();
});

const NOW0 = 1_741_000_000_000;
function task(over: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW0), title: 'task', ...over };
}
async function add(over: Partial<Task> = {}): Promise<number> {
  return t.repo.insert(task(over));
}
async function raw(sql: string): Promise<Record<string, unknown>[]> {
  return t.db.select(sql);
}

describe('single-row writes', () => {
  it('answer false and change nothing when no row matches', async () => {
    expect(await t.repo.queryById(99)).toBeNull();
    expect(await t.repo.setDone(99, true, 5)).toBe(false);
    expect(await t.repo.setReminderId(99, 5)).toBe(false);
    expect(await t.repo.update(task({ id: 99 }))).toBe(false);
    expect(await t.repo.deleteTask(99)).toBe(false);
    t.rec.clear();
    expect(await t.repo.update(task({ id: 0 }))).toBe(false);
    expect(t.rec.log).toEqual([]);
  });

  it('insert picks its own id and leaves the older category column at its default', async () => {
    const id = await t.repo.insert(task({ id: 777, category: 'health', categoryId: 3, title: "it's; DROP TABLE tasks; --" }));
    expect(id).toBe(1);
    const [row] = await raw('SELECT id, category, category_id, title FROM tasks');
    expect(row).toEqual({ id: 1, category: 'work', category_id: 3, title: "it's; DROP TABLE tasks; --" });
    const [insert] = t.rec.log.filter((r) => r.query.startsWith('INSERT'));
    expect(insert.query).toBe(
      'INSERT INTO tasks (title, note, due_at, is_all_day, remind_minutes, priority, category_id, done, done_at, created_at, updated_at, reminder_id, parent_id, repeat_rule, nag_minutes, nag_id2, nag_id3, start_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17,$18)',
    );
  });

  it('update leaves the reminder marker, the follow-up columns and the category alone', async () => {
    const id = await add({ reminderId: 11, nagMinutes: 5, nagId2: 7, nagId3: 8 });
    await t.db.execute("UPDATE tasks SET category = 'life' WHERE id = $1", [id]);
    const stored = (await t.repo.queryById(id))!;
    expect(await t.repo.update(stored)).toBe(true);
    const changed = { ...stored, title: 'renamed', reminderId: 99, nagMinutes: 30, nagId2: 1, nagId3: 2, category: 'study', createdAt: 5 };
    expect(await t.repo.update(changed)).toBe(true);
    const after = (await t.repo.queryById(id))!;
    expect(after).toMatchObject({ title: 'renamed', reminderId: 11, nagMinutes: 5, nagId2: 7, nagId3: 8, category: 'life', createdAt: 5 });
    const upd = t.rec.log.filter((r) => r.query.startsWith('UPDATE tasks SET title')).at(-1)!;
    expect(upd.query).toBe(
      'UPDATE tasks SET title = $2, note = $3, due_at = $4, is_all_day = $5, remind_minutes = $6, priority = $7, category_id = $8, done = $9, done_at = $10, created_at = $11, updated_at = $12, parent_id = $13, repeat_rule = $14, start_at = $15 WHERE id = $1',
    );
    expect(upd.values[0]).toBe(id);
  });

  it('upsertFull rewrites the row under its id and keeps its older category text', async () => {
    const id = await add({ reminderId: 3 });
    await t.db.execute("UPDATE tasks SET category = 'life' WHERE id = $1", [id]);
    // The record's own text does not overwrite the stored one: only the agent server sets it.
    expect(await t.repo.upsertFull(task({ id, title: 'again', reminderId: 9, nagId2: 4, category: 'work' }))).toBe(true);
    expect(await raw('SELECT id, title, category, reminder_id, nag_id2 FROM tasks')).toEqual([
      { id, title: 'again', category: 'life', reminder_id: 9, nag_id2: 4 },
    ]);
    // A row that is gone (undo of a delete) comes back with the text its record carries.
    expect(await t.repo.upsertFull(task({ id: 50, title: 'restored', category: '会议' }))).toBe(true);
    expect(await raw('SELECT title, category FROM tasks WHERE id = 50')).toEqual([{ title: 'restored', category: '会议' }]);
  });

  it('setDone writes the flag, done_at and updated_at', async () => {
    const id = await add();
    await t.repo.setDone(id, true, 1234);
    expect(await raw('SELECT done, done_at, updated_at FROM tasks')).toEqual([{ done: 1, done_at: 1234, updated_at: 1234 }]);
    await t.repo.setDone(id, false, 5678);
    expect(await raw('SELECT done, done_at, updated_at FROM tasks')).toEqual([{ done: 0, done_at: 0, updated_at: 5678 }]);
    expect(await t.repo.setReminderId(id, 42)).toBe(true);
    expect((await t.repo.queryById(id))?.reminderId).toBe(42);
  });
});

describe('deleteTasksByIds', () => {
  it('answers true for an empty list without a statement and for ids that do not exist', async () => {
    expect(await t.repo.deleteTasksByIds([])).toBe(true);
    expect(t.rec.log).toEqual([]);
    expect(await t.repo.deleteByIds([5, 6])).toBe(true);
  });

  it('splits a long id list below the bound-value limit', async () => {
    const n = 40_000;
    const insert = t.conn.raw.prepare('INSERT INTO tasks (title) VALUES (?)');
    t.conn.raw.transaction(() => {
      for (let i = 0; i < n + 5; i++) insert.run('t' + i);
    })();
    const ids = Array.from({ length: n }, (_, i) => i + 1);
    t.rec.clear();
    expect(await t.repo.deleteByIds(ids)).toBe(true);
    expect(t.rec.log).toHaveLength(Math.ceil(n / DELETE_ID_BATCH));
    expect(Math.max(...t.rec.log.map((r) => r.values.length))).toBe(DELETE_ID_BATCH);
    expect(await raw('SELECT COUNT(*) AS n FROM tasks')).toEqual([{ n: 5 }]);
  });
});

describe('range and state queries', () => {
  it('takes a range with its start and without its end, top-level only, by due then id', async () => {
    const from = local(2025, 3, 5);
    const to = from + DAY_MS;
    const a = await add({ dueAt: from + 5 });
    const b = await add({ dueAt: from });
    const c = await add({ dueAt: from + 5, done: true });
    await add({ dueAt: to });
    await add({ dueAt: from + 10, parentId: a });
    expect((await t.repo.queryRange(from, to)).map((x) => x.id)).toEqual([b, a, c]);
    expect(await t.repo.queryRange(from, from)).toEqual([]);
  });

  it('lists the tasks of earlier days apart, and counts as overdue what the overdue rule calls overdue', async () => {
    const now = local(2025, 3, 10, 10); // the day after the spring change
    const earlier = await add({ dueAt: local(2025, 3, 10, 9) });
    const allDayToday = await add({ dueAt: local(2025, 3, 10), isAllDay: true });
    const yesterday = await add({ dueAt: local(2025, 3, 9, 23, 59) });
    const allDayYesterday = await add({ dueAt: local(2025, 3, 9), isAllDay: true });
    await add({ dueAt: local(2025, 3, 10, 11) });
    await add({ dueAt: local(2025, 3, 8), done: true });
    await add({ dueAt: local(2025, 3, 9, 8), parentId: earlier });
    await add({ dueAt: -5 });
    const undated = await add();
    await add({ done: true });
    await add({ parentId: undated });
    // The day groups: earlier days apart from today's range.
    expect((await t.repo.queryOverdue(now)).map((x) => x.id)).toEqual([allDayYesterday, yesterday]);
    expect((await t.repo.queryRange(startOfDay(now), startOfDay(now) + DAY_MS)).map((x) => x.id)).toEqual([
      allDayToday,
      earlier,
      earlier + 4,
    ]);
    expect((await t.repo.queryNoDate()).map((x) => x.id)).toEqual([undated]);
    // Overdue: the timed task of this morning too, not today's all-day task.
    const all = (await t.repo.queryAllForExport()).filter((x) => x.parentId === 0 && isOverdue(x, now));
    expect(all.map((x) => x.id).sort()).toEqual([earlier, yesterday, allDayYesterday].sort());
    expect((await t.repo.queryOverdueAt(now)).map((x) => x.id)).toEqual([allDayYesterday, yesterday, earlier]);
    expect(await t.repo.countSummary(now)).toEqual({ total: 9, done: 2, overdue: 3, today: 3, noDate: 1 });
    expect(await t.repo.countSummary(local(2025, 3, 11))).toMatchObject({ overdue: 5 });
  });

  it('answers zeros on an empty table', async () => {
    expect(await t.repo.countSummary(NOW0)).toEqual({ total: 0, done: 0, overdue: 0, today: 0, noDate: 0 });
    expect(await t.repo.countByCategory()).toEqual([
      { category: 'work', total: 0, done: 0 },
      { category: 'life', total: 0, done: 0 },
      { category: 'study', total: 0, done: 0 },
      { category: 'health', total: 0, done: 0 },
    ]);
  });

  it('counts the older category codes of top-level tasks only, dropping unknown codes', async () => {
    const a = await add();
    await add({ done: true });
    await add({ parentId: a });
    const other = await add();
    await t.db.execute("UPDATE tasks SET category = 'garden' WHERE id = $1", [other]);
    const life = await add();
    await t.db.execute("UPDATE tasks SET category = 'life' WHERE id = $1", [life]);
    expect(await t.repo.countByCategory()).toEqual([
      { category: 'work', total: 2, done: 1 },
      { category: 'life', total: 1, done: 0 },
      { category: 'study', total: 0, done: 0 },
      { category: 'health', total: 0, done: 0 },
    ]);
    expect((await t.repo.queryByCategory('life')).map((x) => x.id)).toEqual([life]);
  });

  it('lists blocks by start in list order and category members sorted', async () => {
    const from = local(2025, 3, 5);
    const doneEarly = await add({ startAt: from + 1, dueAt: from + 100, done: true });
    const late = await add({ startAt: from + 50, dueAt: from + 60, categoryId: 2 });
    const early = await add({ startAt: from + 10, dueAt: from + 70, categoryId: 2 });
    expect((await t.repo.queryBlocksByStart(from, from + DAY_MS)).map((x) => x.id)).toEqual([late, early, doneEarly]);
    expect((await t.repo.queryByCategoryId(2)).map((x) => x.id)).toEqual([late, early]);
  });

  it('lists children by id and counts them per parent', async () => {
    const p = await add();
    const c2 = await add({ parentId: p, done: true });
    const c1 = await add({ parentId: p });
    expect((await t.repo.queryChildren(p)).map((x) => x.id)).toEqual([c2, c1]);
    expect(await t.repo.queryChildStats()).toEqual([{ parentId: p, total: 2, done: 1 }]);
  });
});

describe('searches', () => {
  it('matches every token in the title or the note, ASCII letters in any case', async () => {
    const both = await add({ title: 'quarterly report', note: 'for finance' });
    await add({ title: 'quarterly plan' });
    expect((await t.repo.queryByTokens(['report', 'finance'])).map((x) => x.id)).toEqual([both]);
    t.rec.clear();
    expect(await t.repo.queryByTokens([])).toEqual([]);
    expect(t.rec.log).toEqual([]);
    expect((await t.repo.queryByKeyword("'")).length).toBe(0);
    expect((await t.repo.queryByKeyword('QUARTERLY')).length).toBe(2);
    const q = t.rec.log.at(-1)!;
    expect(q.values).toEqual(['%QUARTERLY%', '%QUARTERLY%']);
  });

  it('takes "%", "_" and the escape character in a token literally', async () => {
    const ids: Record<string, number> = {};
    for (const title of ['buy 50 stamps', 'rate up 50%', 'a_b', 'axb', 'path\\to', 'pathto', '100% 完成', '下划线_x']) {
      ids[title] = await add({ title });
    }
    const noted = await add({ title: 'plain', note: 'discount 50% off' });
    const cases: [string[], number[]][] = [
      [['50%'], [ids['rate up 50%'], noted]],
      [['%'], [ids['rate up 50%'], ids['100% 完成'], noted]],
      [['_'], [ids['a_b'], ids['下划线_x']]],
      [['a_b'], [ids['a_b']]],
      [['\\'], [ids['path\\to']]],
      [['h\\t'], [ids['path\\to']]],
      [
        ['50', '%'],
        [ids['rate up 50%'], noted],
      ],
      [['%%'], []],
    ];
    for (const [tokens, want] of cases) {
      const found = (await t.repo.queryByTokens(tokens)).map((x) => x.id).sort((a, b) => a - b);
      expect([tokens, found]).toEqual([tokens, [...want].sort((a, b) => a - b)]);
    }
    expect((await t.repo.queryByKeyword('_')).map((x) => x.id).sort((a, b) => a - b)).toEqual([ids['a_b'], ids['下划线_x']]);
  });

  it('keeps the 100 places for undated and earliest tasks', async () => {
    for (let i = 0; i < 105; i++) await add({ title: 'needle', dueAt: i < 5 ? 0 : local(2025, 3, 1) + i });
    const found = await t.repo.queryByTokens(['needle']);
    expect(found).toHaveLength(100);
    expect(found.filter((x) => x.dueAt === 0)).toHaveLength(5);
  });

  it('tells whether more match than a search gives: by words and by tag', async () => {
    // The 101st by due time is an undone all-day task, which the list order would put first:
    // the search gives the first 100 by due time all the same.
    const base = local(2025, 3, 1);
    for (let i = 0; i < 101; i++) {
      const id = await add({ title: 'needle ' + String(i), dueAt: base + i * 60_000, isAllDay: i === 100, done: i < 100 });
      await t.repo.setTaskTags(id, ['家'], 1);
    }
    for (const [limit, shown, more] of [
      [100, 100, true],
      [101, 101, false],
      [200, 101, false],
      [3, 3, true],
    ] as const) {
      const words = await t.repo.searchByTokens(['needle'], limit);
      const tag = await t.repo.searchByTagName('家', limit);
      expect([limit, words.tasks.length, words.more, tag.tasks.length, tag.more]).toEqual([limit, shown, more, shown, more]);
      expect(words.tasks.some((x) => x.title === 'needle 100')).toBe(!more);
      expect(tag.tasks.some((x) => x.title === 'needle 100')).toBe(!more);
    }
    expect(await t.repo.searchByTokens([], 100)).toEqual({ tasks: [], more: false });
    expect(await t.repo.searchByTagName('#', 100)).toEqual({ tasks: [], more: false });
    expect((await t.repo.queryByTokens(['needle'])).map((x) => x.id)).toEqual(
      (await t.repo.searchByTokens(['needle'])).tasks.map((x) => x.id),
    );
  });
});

describe('withTx', () => {
  it('hands its function a repository inside the transaction and commits', async () => {
    const id = await t.repo.withTx(async (tx) => {
      const newId = await tx.insert(task({ title: 'in tx' }));
      await tx.setTaskTags(newId, ['a'], 1);
      return newId;
    });
    expect((await t.repo.queryById(id))?.title).toBe('in tx');
    expect(await t.repo.listTagNames(id)).toEqual(['a']);
    await expect(t.repo.cancelReminder(1)).resolves.toBeUndefined();
  });
});

describe('the quadrant chart rows', () => {
  it('give the chart the same points and curves as every row of the table', async () => {
    const now = local(2025, 6, 10, 9, 30);
    const today = startOfDay(now);
    const since = startOfDay(today - 6 * DAY_MS);
    const p = await add({ title: 'parent "引号" \\ \u2028', dueAt: today + 2 * DAY_MS, priority: 0, isAllDay: true, startAt: 5 });
    const specs: Partial<Task>[] = [
      { dueAt: now - 3 * DAY_MS, priority: 1 },
      { dueAt: now + 3_600_000, priority: 0, categoryId: 2 },
      { dueAt: 0, priority: 3 },
      { dueAt: today + 40 * DAY_MS },
      { done: true, doneAt: now - 3_600_000, dueAt: now, priority: 0 },
      { done: true, doneAt: since, priority: 1 },
      { done: true, doneAt: since - 1, priority: 2 },
      { done: true, doneAt: now - 30 * DAY_MS, dueAt: now - 30 * DAY_MS },
      { parentId: p, dueAt: now + DAY_MS },
      { parentId: p, done: true, doneAt: now - DAY_MS, priority: 0 },
      { parentId: p, done: true, doneAt: now - 20 * DAY_MS },
    ];
    for (const s of specs) await add(s);
    const all = await t.repo.queryAllForExport();
    const part = await t.repo.queryChartTasks(since);
    expect(part.length).toBeLessThan(all.length);
    expect(part.map((x) => x.id)).toEqual([...part.map((x) => x.id)].sort((a, b) => a - b));
    const model = (tasks: readonly ChartTaskFields[]) => ({
      points: scatterPoints(tasks, now),
      load: loadSeries(tasks, now, 7),
      burndown: burndownSeries(tasks, now, 14),
      done: doneSeries(tasks, now, 7),
      overdue: overduePoint(tasks, now),
    });
    expect(model(part)).toEqual(model(all));
    expect(model(part).done.reduce((n, d) => n + d.count, 0)).toBe(3);
    // Each row carries what the chart shows of its task.
    const byId = new Map(all.map((x) => [x.id, x]));
    for (const row of part) {
      const full = byId.get(row.id)!;
      expect(row).toEqual({
        id: full.id,
        title: full.title,
        dueAt: full.dueAt,
        startAt: full.startAt,
        isAllDay: full.isAllDay,
        priority: full.priority,
        categoryId: full.categoryId,
        done: full.done,
        doneAt: full.doneAt,
        parentId: full.parentId,
      });
    }
  });

  it('read an empty answer and a damaged text as no rows', async () => {
    expect(await t.repo.queryChartTasks(5)).toEqual([]);
    expect(chartTasksOf('not json')).toEqual([]);
    expect(chartTasksOf('{"a":1}')).toEqual([]);
    expect(chartTasksOf(null)).toEqual([]);
  });

  it('read both parts through an index', async () => {
    await t.repo.queryChartTasks(5);
    const sent = t.rec.log.at(-1)!;
    const plan = await t.db.select('EXPLAIN QUERY PLAN ' + sent.query, sent.values);
    const scans = plan.map((r) => String(r.detail)).filter((d) => /\b(SCAN|SEARCH) tasks\b/.test(d));
    expect(scans).toHaveLength(2);
    for (const d of scans) expect(d).toMatch(/USING (COVERING )?INDEX/);
  });
});

describe('the search statements', () => {
  it('read the top-level tasks through an index', async () => {
    await t.repo.queryByTokens(['周报', '50%']);
    const sent = t.rec.log.at(-1)!;
    const plan = (await t.db.select('EXPLAIN QUERY PLAN ' + sent.query, sent.values)).map((r) => String(r.detail));
    expect(plan[0]).toMatch(/^(SEARCH|SCAN) tasks USING INDEX /);
  });
});
