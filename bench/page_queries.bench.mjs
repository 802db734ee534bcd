// @ts-check
// Every task query the pages send, on a mirv.db of 100,000 tasks, against its best plan.
//
// The store is opened and migrated by the data layer itself (so it carries exactly the indexes a
// real open makes), then filled. Each case calls the real repository method through a recording
// connection; the statements it sent are then timed straight on the SQLite connection (no driver,
// no row mapping), each against the floor: the same statement as it was written before, with the
// index that serves it best forced by INDEXED BY. The statement as it was written before is timed
// too, for comparison (on the same file: where the new indexes already serve it, it gains too). Prints EXPLAIN QUERY PLAN of every statement, the medians and the ratio
// to the floor with its goal (≤ 1.5×).
//
// The pages read what they show (counts in SQL, first cards, the decorations of those cards):
// the last cases time what one screen sends now against its statements with their indexes forced,
// and print what the page sent for the same screen before, with the rows and JSON of both.
//
// The TypeScript of the data layer is loaded through Vite's module loader.

import { spawnSync } from 'node:child_process';
import { createServer } from 'vite';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TASKS = 100_000;
const GOAL = 1.5;
const DAY = 86_400_000;
const MIN_RUNS = 7;
const BUDGET_MS = 600;

const vite = await createServer({
  configFile: false,
  root,
  logLevel: 'error',
  appType: 'custom',
  server: { middlewareMode: true, hmr: false },
  optimizeDeps: { noDiscovery: true, include: [] },
});

try {
  const { openTestDb } = await vite.ssrLoadModule('/web/data/testing/harness.ts');
  const { startOfDay, endOfDay, addDays } = await vite.ssrLoadModule('/web/data/dates.ts');
  const { PENDING_REMINDERS_SQL } = await vite.ssrLoadModule('/web/data/reminderSource.ts');
  const { STATEMENTS_BEFORE } = await vite.ssrLoadModule('/web/data/testing/statementsBefore.ts');
  const { LOOKAHEAD_MS, CATCH_UP_MS } = await vite.ssrLoadModule('/web/data/reminder.ts');
  const { todayWants, GROUP_STEP } = await vite.ssrLoadModule('/web/main/today/todayData.ts');
  const { quadrantGroup, QUADRANT_STEP } = await vite.ssrLoadModule('/web/main/quadrant/quadrantData.ts');
  const { statsRange } = await vite.ssrLoadModule('/web/data/stats.ts');

  const t = await openTestDb();
  try {
    const raw = t.conn.raw;
    const now = startOfDay(Date.now()) + 14 * 3_600_000;
    const built = fill(raw, now);
    raw.pragma('wal_checkpoint(TRUNCATE)');
    console.log(
      `page queries on ${TASKS.toLocaleString('en')} tasks (${built.children} subtasks, ${built.undated} undated, ` +
        `${built.done} done), SQLite ${raw.prepare('SELECT sqlite_version() AS v').get().v}`,
    );

    const d0 = startOfDay(now);
    const monthStart = new Date(now);
    monthStart.setDate(1);
    const m0 = startOfDay(monthStart.getTime());
    const m1 = startOfDay(new Date(monthStart.getFullYear(), monthStart.getMonth() + 1, 1).getTime());
    const w0 = addDays(d0, -3);
    const w1 = addDays(d0, 4);
    const parentWithChildren = raw.prepare('SELECT parent_id AS p FROM tasks WHERE parent_id > 0 LIMIT 1').get().p;
    const repeated = raw.prepare("SELECT id, title, repeat_rule FROM tasks WHERE repeat_rule <> '' ORDER BY id LIMIT 1").get();

    // name, how the page calls it, and per statement it sends: the floor, and the statement before.
    const cases = [
      {
        name: 'Today: tasks due today',
        run: (r) => r.queryRange(d0, endOfDay(d0)),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_due WHERE due_at >= $1 AND due_at < $2 AND parent_id = 0 ORDER BY due_at ASC'],
        before: STATEMENTS_BEFORE.queryRange,
      },
      {
        name: 'calendar: the month',
        run: (r) => r.queryRange(m0, m1),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_due WHERE due_at >= $1 AND due_at < $2 AND parent_id = 0 ORDER BY due_at ASC'],
        before: STATEMENTS_BEFORE.queryRange,
      },
      {
        name: 'Today: overdue',
        run: (r) => r.queryOverdue(now),
        floors: [
          'SELECT * FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at > 0 AND due_at < $1 AND done = 0 AND parent_id = 0 ORDER BY due_at ASC',
        ],
        before: STATEMENTS_BEFORE.queryOverdue,
      },
      {
        name: 'Today/lists: undated',
        run: (r) => r.queryNoDate(),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at = 0 AND done = 0 AND parent_id = 0'],
        before: STATEMENTS_BEFORE.queryNoDate,
      },
      {
        name: 'timeline: blocks of 7 days',
        run: (r) => r.queryBlocksByStart(w0, w1),
        floors: [
          'SELECT * FROM tasks INDEXED BY idx_tasks_start WHERE start_at >= $1 AND start_at < $2 AND parent_id = 0 ORDER BY start_at ASC',
        ],
        before: STATEMENTS_BEFORE.queryBlocksByStart,
      },
      {
        name: 'cards: child stats',
        run: (r) => r.queryChildStats(),
        floors: [
          'SELECT parent_id AS parent_id, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks INDEXED BY idx_tasks_parent_done WHERE parent_id > 0 GROUP BY parent_id',
        ],
        before: STATEMENTS_BEFORE.queryChildStats,
      },
      {
        name: 'children of one task',
        run: (r) => r.queryChildren(parentWithChildren),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_parent WHERE parent_id = $1 ORDER BY id ASC'],
        before: STATEMENTS_BEFORE.queryChildren,
      },
      {
        name: 'stats: count by category',
        run: (r) => r.countByCategory(),
        floors: [
          'SELECT category AS category, COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt FROM tasks INDEXED BY idx_tasks_category_parent_done WHERE parent_id = 0 GROUP BY category',
        ],
        before: STATEMENTS_BEFORE.countByCategory,
      },
      {
        name: 'mine/stats: count by category id',
        run: (r) => r.countByCategoryId(),
        floors: [countByCategoryIdSql('INDEXED BY idx_tasks_category_id_parent_done')],
        before: STATEMENTS_BEFORE.countByCategoryId,
      },
      {
        name: 'stats: summary (5 counts, 1 read of today)',
        run: (r) => r.countSummary(now),
        floors: [
          'SELECT COUNT(*) AS cnt FROM tasks INDEXED BY idx_tasks_parent_done WHERE parent_id = 0',
          'SELECT COUNT(*) AS cnt FROM tasks INDEXED BY idx_tasks_parent_done WHERE done = 1 AND parent_id = 0',
          'SELECT COUNT(*) AS cnt FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at > 0 AND due_at < $1 AND done = 0 AND parent_id = 0',
          'SELECT * FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at >= $1 AND due_at < $2 AND done = 0 AND parent_id = 0',
          'SELECT COUNT(*) AS cnt FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at >= $1 AND due_at < $2 AND done = 0 AND parent_id = 0',
          'SELECT COUNT(*) AS cnt FROM tasks INDEXED BY idx_tasks_done_due WHERE due_at = 0 AND done = 0 AND parent_id = 0',
        ],
        before: STATEMENTS_BEFORE.countSummary,
      },
      {
        name: 'list: one category (id)',
        run: (r) => r.queryByCategoryId(3),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_category_id_parent_done WHERE category_id = $1 AND parent_id = 0'],
        before: STATEMENTS_BEFORE.queryByCategoryId,
      },
      {
        name: 'list: one category (text)',
        run: (r) => r.queryByCategory('study'),
        floors: ['SELECT * FROM tasks INDEXED BY idx_tasks_category_parent_done WHERE category = $1 AND parent_id = 0'],
        before: STATEMENTS_BEFORE.queryByCategory,
      },
      {
        name: 'search: a common word',
        run: (r) => r.queryByKeyword('会议'),
        floors: [
          'SELECT * FROM tasks INDEXED BY idx_tasks_due WHERE parent_id = 0 AND (title LIKE $1 OR note LIKE $2) ORDER BY due_at ASC LIMIT 100',
        ],
        before: STATEMENTS_BEFORE.queryByKeyword,
      },
      {
        name: 'search: two words',
        run: (r) => r.queryByTokens(['会议', '周']),
        floors: [
          'SELECT * FROM tasks INDEXED BY idx_tasks_due WHERE parent_id = 0 AND (title LIKE $1 OR note LIKE $2) AND (title LIKE $3 OR note LIKE $4) ORDER BY due_at ASC, id ASC LIMIT 101',
        ],
        before: STATEMENTS_BEFORE.queryByTokens,
      },
      {
        name: 'search: a tag',
        run: (r) => r.queryByTagName('标签3'),
        floors: [
          `SELECT k.* FROM tags g CROSS JOIN task_tags tt ON g.id = tt.tag_id CROSS JOIN tasks k ON tt.task_id = k.id
           WHERE g.name_key = $1 AND k.parent_id = 0 ORDER BY k.due_at ASC, k.id ASC LIMIT 101`,
        ],
        before: STATEMENTS_BEFORE.queryByTagName,
      },
      {
        name: 'cards: every task’s tags',
        run: (r) => r.loadAllTaskTags(),
        floors: [
          `SELECT tt.task_id AS task_id, tt.tag_id AS tag_id, g.name AS name, g.color AS color
           FROM task_tags tt INNER JOIN tags g ON g.id = tt.tag_id CROSS JOIN tasks k ON k.id = tt.task_id
           WHERE k.parent_id = 0 ORDER BY tt.task_id ASC, g.name_key ASC`,
        ],
        before: STATEMENTS_BEFORE.loadAllTaskTags,
      },
      {
        name: 'completion: repeat successors',
        run: (r) => r.queryRepeatSuccessors({ id: repeated.id, title: repeated.title, repeatRule: repeated.repeat_rule }),
        floors: [
          'SELECT * FROM tasks NOT INDEXED WHERE id > $1 AND parent_id = 0 AND repeat_rule = $2 AND title = $3 ORDER BY id ASC LIMIT 100',
        ],
        before: STATEMENTS_BEFORE.queryRepeatSuccessors,
      },
      {
        name: 'reminders: pending',
        sql: PENDING_REMINDERS_SQL,
        params: [now + LOOKAHEAD_MS, now - CATCH_UP_MS],
        floors: [PENDING_REMINDERS_SQL.replace('FROM tasks', 'FROM tasks INDEXED BY idx_tasks_remind_at')],
        before: STATEMENTS_BEFORE.pendingReminders,
      },
      // What the pages send since they read what they show: counts in SQL, first cards, the
      // decorations of those cards. "before" is what the page sent for the same screen before.
      {
        name: 'Today: one load (counts, first cards, timeline)',
        run: async (r) => {
          const wants = todayWants(now, d0);
          await r.countGroups([...wants.map((w) => w.group), { kind: 'plan', now, planned: [] }]);
          for (const w of wants) await r.queryGroup(w.group, Math.min(w.limit, 1e9));
        },
        forced: true,
        beforeRun: async (r) => {
          await r.queryOverdueAt(now);
          await r.queryRange(d0, addDays(d0, 7));
          await r.queryNoDate();
          await r.queryBlocksByStart(d0, addDays(d0, 7));
          await r.queryChildStats();
          await r.loadAllTaskTags();
        },
      },
      {
        name: 'Today: a patch after one mark done',
        run: async (r) => {
          const wants = todayWants(now, d0);
          await r.countGroups([...wants.map((w) => w.group), { kind: 'plan', now, planned: [] }]);
          await r.queryByIds([repeated.id]);
        },
        forced: true,
        beforeRun: async (r) => {
          await r.queryOverdueAt(now);
          await r.queryRange(d0, addDays(d0, 7));
          await r.queryNoDate();
          await r.queryBlocksByStart(d0, addDays(d0, 7));
        },
      },
      {
        name: '清单: counts, the undated list open',
        run: async (r) => {
          await r.countGroups([{ kind: 'overdue', now }, { kind: 'due', from: d0, to: addDays(d0, 1), open: true }, { kind: 'undated' }]);
          await r.queryGroup({ kind: 'undated' }, 50);
        },
        forced: true,
        beforeRun: async (r) => {
          await r.queryOverdueAt(now);
          await r.queryRange(d0, addDays(d0, 1));
          await r.queryNoDate();
          await r.queryChildStats();
          await r.loadAllTaskTags();
        },
      },
      {
        name: '清单: a category open',
        run: (r) => r.queryGroup({ kind: 'category', categoryId: 3 }, 50),
        forced: true,
        beforeRun: (r) => r.queryByCategoryId(3),
      },
      {
        name: 'quadrant lists: counts and first cards',
        run: async (r) => {
          const groups = ['q1', 'q2', 'q3', 'q4'].map((k) => quadrantGroup(k, now));
          await r.countGroups(groups);
          for (const g of groups) await r.queryGroup(g, QUADRANT_STEP);
        },
        forced: true,
        beforeRun: async (r) => {
          await r.queryOverdue(now);
          await r.queryRange(d0, addDays(d0, 30));
          await r.queryNoDate();
          await r.queryChildStats();
          await r.loadAllTaskTags();
        },
      },
      {
        name: '我的: the first cards of 全部',
        run: async (r) => {
          await r.countGroups([{ kind: 'top' }]);
          await r.queryGroup({ kind: 'top' }, 50);
        },
        forced: true,
        beforeRun: (r) => r.queryAllForExport(),
      },
      {
        name: 'calendar: the month grid',
        run: (r) =>
          r.queryDayHeads(
            Array.from({ length: 43 }, (_v, i) => startOfDay(addDays(m0, i - 3))),
            2,
          ),
        forced: true,
        beforeRun: (r) => r.queryRange(startOfDay(addDays(m0, -3)), startOfDay(addDays(m0, 39))),
      },
      {
        name: 'tray: its next task',
        run: (r) => r.queryTrayCandidates(now),
        forced: true,
        beforeRun: async (r) => {
          await r.queryRange(d0, endOfDay(d0));
          await r.queryOverdue(now);
        },
      },
      {
        name: 'statistics: the week counted',
        run: (r) => r.queryPeriodFigures('week', now),
        forced: true,
        beforeRun: (r) => r.queryPeriodTasks(statsRange('week', now).start, statsRange('week', now).end),
      },
      {
        name: 'statistics: the month counted',
        run: (r) => r.queryPeriodFigures('month', now),
        forced: true,
        beforeRun: (r) => r.queryPeriodTasks(statsRange('month', now).start, statsRange('month', now).end),
      },
      {
        name: 'palette: the recent tasks',
        run: (r) => r.queryPaletteTasks('', 5),
        forced: true,
        beforeRun: (r) => r.queryAllForExport(),
      },
      {
        name: 'palette: one character typed',
        run: (r) => r.queryPaletteTasks('报', 5),
        forced: true,
        beforeRun: (r) => r.queryAllForExport(),
      },
      {
        name: 'cards: tags and subtask counts of the cards shown',
        run: async (r) => {
          const ids = (await r.queryGroup({ kind: 'due', from: d0, to: addDays(d0, 1) }, GROUP_STEP)).map((t) => t.id);
          await r.queryChildStatsOf(ids);
          await r.loadTaskTagsOf(ids);
        },
        forced: true,
        beforeRun: async (r) => {
          await r.queryRange(d0, addDays(d0, 1));
          await r.queryChildStats();
          await r.loadAllTaskTags();
        },
      },
    ];

    let worst = 0;
    for (const c of cases) {
      let sent;
      if (c.sql) {
        sent = [{ query: c.sql, values: c.params }];
      } else {
        t.rec.clear();
        await /** @type {NonNullable<typeof c.run>} */ (c.run)(t.repo);
        sent = t.rec.log.filter((l) => l.kind === 'select').map((l) => ({ query: l.query, values: l.values }));
      }
      // A case of the pages' newer reads forces, as its floor, the index each of its statements
      // is meant to use; its "before" is what the page sent for the same screen before.
      const floors = c.forced ? sent.map((x) => forcedIndexes(x.query)) : c.floors;
      if (sent.length !== floors.length) throw new Error(`${c.name}: sent ${sent.length} statements, expected ${floors.length}`);
      let befores = null;
      if (c.beforeRun) {
        t.rec.clear();
        await c.beforeRun(t.repo);
        befores = t.rec.log.filter((l) => l.kind === 'select').map((l) => prepared(raw, l.query, l.values));
      }
      const stmts = sent.map((s, i) => ({
        now: prepared(raw, s.query, s.values),
        floor: prepared(raw, floors[i], s.values),
        before: befores ? null : prepared(raw, c.before[i], s.values),
      }));
      // The floor must answer what the statement answers (as a set: the order is the page's).
      for (const [i, s] of stmts.entries()) {
        const a = canonical(s.now.objects());
        const b = canonical(s.floor.objects());
        if (a !== b) throw new Error(`${c.name}: statement ${i + 1} answers differently from its floor`);
      }
      const [nowUs, floorUs, beforeUs] = timeInterleaved([
        stmts.map((s) => s.now),
        stmts.map((s) => s.floor),
        befores ?? stmts.map((s) => s.before),
      ]);
      const ratio = nowUs / floorUs;
      worst = Math.max(worst, ratio);
      console.log('');
      console.log(
        `${c.name.padEnd(34)} now ${ms(nowUs)}   best plan ${ms(floorUs)}   ratio ${ratio.toFixed(2)}x (goal <= ${GOAL}x) ` +
          `${ratio <= GOAL ? 'ok' : 'MISSED'}   before ${ms(beforeUs)} (${(beforeUs / floorUs).toFixed(1)}x)   ` +
          (befores
            ? `rows ${stmts.reduce((n, x) => n + x.now.run().length, 0)} (before ${befores.reduce((n, x) => n + x.run().length, 0)}), ` +
              `JSON ${kb(stmts.reduce((n, x) => n + jsonBytes(x.now.objects()), 0))} (before ${kb(befores.reduce((n, x) => n + jsonBytes(x.objects()), 0))})`
            : `rows ${stmts[0].now.run().length}`),
      );
      for (const [i, s] of stmts.entries()) {
        const plan = s.now.plan();
        for (const line of plan) console.log(`    ${line}`);
        // The program links the system's SQLite, which may be older than the one here.
        const system = systemPlan(t.path, sent[i].query, sent[i].values);
        if (system && system.lines.join('\n') !== plan.join('\n')) {
          console.log(`    in SQLite ${system.version} (the program's):`);
          for (const line of system.lines) console.log(`      ${line}`);
        }
      }
    }
    console.log('');
    console.log(`worst ratio to the best plan: ${worst.toFixed(2)}x (goal <= ${GOAL}x) ${worst <= GOAL ? 'ok' : 'MISSED'}`);
  } finally {
    await t.close();
  }
} finally {
  await vite.close();
}

/**
 * The statement with each of its reads of `tasks` held to the index its leading terms are written
 * for: the due index for a range of due times, the index of done and due for the open tasks by due
 * time, the category index, the parent index. A read whose terms are an OR of two ranges (the
 * timeline's due or start), a read by id (the row id itself) and the reads of the tag links by
 * task keep the engine's own choice.
 */
function forcedIndexes(query) {
  return query
    .replace(/FROM tasks WHERE \(?done = 0 AND due_at/g, (m) =>
      m.replace('FROM tasks WHERE', 'FROM tasks INDEXED BY idx_tasks_done_due WHERE'),
    )
    .replace(/FROM tasks WHERE due_at >=/g, 'FROM tasks INDEXED BY idx_tasks_due WHERE due_at >=')
    .replace(/FROM tasks WHERE category_id =/g, 'FROM tasks INDEXED BY idx_tasks_category_id_parent_done WHERE category_id =')
    .replace(/FROM tasks WHERE (done = 1 AND )?parent_id = 0/g, (m) =>
      m.replace('FROM tasks WHERE', 'FROM tasks INDEXED BY idx_tasks_parent_done WHERE'),
    )
    .replace(/CROSS JOIN tasks ON/g, 'CROSS JOIN tasks INDEXED BY idx_tasks_due ON');
}

function jsonBytes(rows) {
  return Buffer.byteLength(JSON.stringify(rows, (_k, v) => (typeof v === 'bigint' ? Number(v) : v)));
}

function kb(bytes) {
  return bytes >= 1024 * 1024 ? `${(bytes / 1024 / 1024).toFixed(1)} MB` : `${(bytes / 1024).toFixed(1)} KB`;
}

function countByCategoryIdSql(indexed) {
  return `SELECT c.id AS category_id, c.name AS name, c.color AS color, c.sort AS sort,
     COUNT(t.id) AS total, SUM(CASE WHEN t.done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM categories c LEFT JOIN tasks t ${indexed} ON t.category_id = c.id AND t.parent_id = 0
     GROUP BY c.id
     UNION ALL
     SELECT 0 AS category_id, '' AS name, '' AS color, 0 AS sort,
     COUNT(*) AS total, SUM(CASE WHEN done = 1 THEN 1 ELSE 0 END) AS done_cnt
     FROM tasks ${indexed} WHERE category_id = 0 AND parent_id = 0`;
}

/** Binds as the Node driver does: values[i] to "$<i+1>", integers as integers. */
function prepared(db, query, values = []) {
  const params = {};
  values.forEach((v, i) => {
    params[String(i + 1)] = typeof v === 'number' && Number.isSafeInteger(v) ? BigInt(v) : v;
  });
  const stmt = db.prepare(query);
  const rows = db.prepare(query).raw(true);
  return {
    run: () => rows.all(params),
    objects: () => stmt.all(params),
    plan: () =>
      db
        .prepare('EXPLAIN QUERY PLAN ' + query)
        .all(params)
        .map((r) => r.detail),
  };
}

/** EXPLAIN QUERY PLAN of the statement in the sqlite3 shell of the system, when there is one. */
function systemPlan(file, query, values = []) {
  const version = spawnSync('sqlite3', ['-version'], { encoding: 'utf8' });
  if (version.status !== 0) return null;
  const lines = ['.parameter init'];
  values.forEach((v, i) =>
    lines.push(`.parameter set $${i + 1} ${typeof v === 'number' ? String(v) : "'" + String(v).replaceAll("'", "''") + "'"}`),
  );
  lines.push('EXPLAIN QUERY PLAN ' + query.replace(/\s+/g, ' ') + ';');
  const out = spawnSync('sqlite3', ['-readonly', file], { input: lines.join('\n') + '\n', encoding: 'utf8' });
  if (out.status !== 0) return null;
  const plan = out.stdout
    .split('\n')
    .filter((l) => l.trim() !== '' && l.trim() !== 'QUERY PLAN')
    .map((l) => l.replace(/^[|`\s-]+/, ''));
  return { version: version.stdout.split(' ')[0], lines: plan };
}

function canonical(rows) {
  return rows
    .map((r) => JSON.stringify(r, (_k, v) => (typeof v === 'bigint' ? Number(v) : v)))
    .sort()
    .join('\n');
}

/**
 * Median µs of running each list of statements once. The lists take turns round by round, so
 * that a busy machine slows them alike; after a warm-up, at least MIN_RUNS rounds.
 */
function timeInterleaved(lists) {
  for (let i = 0; i < 3; i++) for (const list of lists) for (const s of list) s.run();
  const times = lists.map(() => []);
  const start = performance.now();
  while (times[0].length < MIN_RUNS || (performance.now() - start < BUDGET_MS && times[0].length < 400)) {
    const order = lists.map((_l, k) => k);
    if (times[0].length % 2 === 1) order.reverse();
    for (const k of order) {
      const t0 = performance.now();
      for (const s of lists[k]) s.run();
      times[k].push((performance.now() - t0) * 1000);
    }
  }
  return times.map((t) => {
    t.sort((a, b) => a - b);
    return t[Math.floor(t.length / 2)];
  });
}

function ms(us) {
  return us >= 1000 ? `${(us / 1000).toFixed(2).padStart(7)} ms` : `${us.toFixed(0).padStart(7)} µs`;
}

// A store that looks lived in: two years of tasks around now, most of the past done, an eighth
// without a date, a fifth of the timed ones with a start time, 5 % subtasks, some repeating, a
// few tags, titles from a small vocabulary.
function fill(db, now) {
  const words = ['会议', '报告', '周报', '买菜', '跑步', '复习', '整理', '电话', '邮件', '阅读', '方案', '评审'];
  const cats = [
    ['work', 1],
    ['life', 2],
    ['study', 3],
    ['health', 4],
    ['travel', 5],
  ];
  let seed = 20261214;
  const rand = (n) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) % n;
  };
  db.prepare("INSERT INTO categories (id, name, color, sort, created_at) VALUES (5, '旅行', '#336699', 5, 0)").run();
  const insert = db.prepare(
    `INSERT INTO tasks (id, title, note, due_at, is_all_day, remind_minutes, priority, category, category_id, done, done_at,
                        created_at, updated_at, parent_id, repeat_rule, start_at)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const tag = db.prepare("INSERT INTO tags (id, name, name_key, color, created_at) VALUES (?, ?, ?, 'brand', 0)");
  const link = db.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, 0)');
  const counts = { children: 0, undated: 0, done: 0 };
  db.transaction(() => {
    for (let g = 1; g <= 20; g++) tag.run(g, `标签${g}`, `标签${g}`);
    for (let i = 1; i <= TASKS; i++) {
      const [category, categoryId] = cats[rand(cats.length)];
      const allDay = rand(3) === 0 ? 1 : 0;
      const offsetDays = rand(730) - 550;
      const due = rand(8) === 0 ? 0 : startOfDayLocal(now + offsetDays * DAY) + (allDay ? 86_340_000 : (6 * 60 + rand(16 * 60)) * 60_000);
      const done = (due > 0 && due < now ? rand(10) < 9 : rand(5) === 0) ? 1 : 0;
      const created = (due || now) - rand(30) * DAY;
      const parent = i > 100 && rand(20) === 0 ? 1 + rand(i - 1) : 0;
      const start = due && !allDay && rand(5) === 0 ? due - 3_600_000 : 0;
      const title = `${words[rand(words.length)]} ${words[rand(words.length)]} ${i}`;
      const note = rand(3) === 0 ? `备注 ${words[rand(words.length)]}` : '';
      insert.run(
        i,
        title,
        note,
        due,
        allDay,
        rand(4) === 0 ? 15 : -1,
        rand(4),
        category,
        categoryId,
        done,
        done ? created + DAY : 0,
        created,
        created,
        parent,
        rand(40) === 0 ? 'daily' : '',
        start,
      );
      if (rand(5) === 0) link.run(i, 1 + rand(20));
      if (parent) counts.children++;
      if (!due) counts.undated++;
      if (done) counts.done++;
    }
  })();
  return counts;
}

function startOfDayLocal(t) {
  const d = new Date(t);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}
