// The daily automatic backup of a store of 100,000 tasks at a start: written a page of rows at a
// time to a temporary file beside its name while the page keeps answering. Clicks that open and
// close a sub-page of 我的 are sent over and over while the backup is under way. The page counts
// the backup's reads of the store (each asks for one page of rows at most) and, for each click,
// how many of them had been made when the click was handled (its handlers and the page's update
// after them had run): clicks are handled between two reads of the backup, while its temporary
// file stands, not after it. The backup that then appears is a complete document of the store.
// (How long a click waits while the backup is written is measured by `make bench`:
// bench/backup_clicks.sh.)
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { backupName } from './support/dates.mjs';
import { databaseReady, freshHome, startApp, waitFor } from './support/harness.mjs';
import { write } from './support/db.mjs';

const TASKS = 100_000;
const LINKS = 20_000;
// The rows a read of the backup asks for at most (EXPORT_PAGE_ROWS of web/data/exportPages.ts).
const PAGE_ROWS = 1000;
const DAY = 86_400_000;
const BACKUP = /^mirv-backup-\d{8}-\d{6}\.json$/;

/**
 * What the page saw so far: the backup's reads of the store (`reads`: the rows each asked for at
 * most) and, for each click, how many of those reads had been made once it was handled (its
 * handlers and the page's update after them had run: the next task).
 */
const MEASURE = `
  if (!window.__seen) {
    const seen = { reads: [], clicks: [] };
    window.__seen = seen;
    const bridge = window.webkit.messageHandlers.mirv;
    const post = bridge.postMessage.bind(bridge);
    bridge.postMessage = (text) => {
      try {
        const { cmd, args } = JSON.parse(text);
        if (cmd === "plugin:sql|select" && /^SELECT (\\* FROM tasks WHERE id > |task_id, tag_id FROM task_tags WHERE )/.test(args.query))
          seen.reads.push(args.values[args.values.length - 1]);
      } catch {
        /* not a call of the page's */
      }
      return post(text);
    };
    document.addEventListener("click", () => {
      setTimeout(() => seen.clicks.push(seen.reads.length), 0);
    }, true);
  }
  return window.__seen.clicks.length;`;

/** 我的 → 数据 and back: the entry opens the sub-page with the backup card, the back button closes it. */
const CLICKS = [
  { target: '[data-pane="mine"] [data-mine-entry="sync"]', cards: 1 },
  { target: '[data-pane="mine"] .settings__back', cards: 0 },
];

let app;
after(async () => {
  await app?.close();
});

test('a backup of 100,000 tasks is written a page of rows at a time while the page answers clicks between the pages', async () => {
  const home = freshHome();
  mkdirSync(home.appDir, { recursive: true });
  writeFileSync(join(home.appDir, 'onboarding.done'), '1');
  // A first start makes the database; then the store fills as years of use fill it.
  app = await startApp({ home });
  await app.session.window('index.html');
  await waitFor(() => databaseReady(join(home.appDir, 'mirv.db')), { what: 'database' });
  const folder = join(home.appDir, 'auto-backups');
  await waitFor(() => existsSync(folder) && readdirSync(folder).some((n) => BACKUP.test(n)), { what: 'the first backup' });
  await app.close({ keepHome: true });
  app = null;

  const now = Date.now();
  write(join(home.appDir, 'mirv.db'), (db) =>
    db.transaction(() => {
      const task = db.prepare(
        `INSERT INTO tasks (title, note, due_at, is_all_day, priority, category_id, done, done_at, created_at, updated_at, parent_id)
         VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 0)`,
      );
      for (let i = 1; i <= TASKS; i++) {
        const due = i % 20 === 0 ? 0 : now + ((i % 400) - 380) * DAY;
        const done = due > 0 && due < now - DAY ? 1 : 0;
        task.run(
          `任务 ${i} 整理"周报"`,
          i % 4 === 0 ? `备注 ${i}\n第二行` : '',
          due,
          i % 4,
          i % 5,
          done,
          done ? due : 0,
          now - DAY,
          now - DAY,
        );
      }
      const tag = db.prepare("INSERT INTO tags (name, name_key, color, created_at) VALUES (?, ?, 'brand', ?)");
      const tags = ['工作', '家', '读书'].map((n) => Number(tag.run(n, n, now).lastInsertRowid));
      const link = db.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, ?)');
      for (let k = 0; k < LINKS; k++) link.run(1 + ((k * 7) % TASKS), tags[k % tags.length], now);
    })(),
  );
  // The first backup is from two days ago: the next start's backup is due.
  const [first] = readdirSync(folder).filter((n) => BACKUP.test(n));
  const older = backupName(now - 2 * DAY);
  renameSync(join(folder, first), join(folder, older));

  app = await startApp({ home });
  const s = app.session;
  await s.window('index.html');
  await s.exec(MEASURE);
  const writing = () => readdirSync(folder).some((n) => n.startsWith('.mirv-backup-') && n.includes('.tmp-'));
  const written = () => readdirSync(folder).filter((n) => BACKUP.test(n) && n !== older);
  await waitFor(async () => writing() || written().length > 0, { timeout: 120000, interval: 10, what: 'the backup under way' });

  await s.click('.tabbar [data-tab="mine"]');
  const cards = () => s.exec('return document.querySelectorAll(\'[data-pane="mine"] [data-backup-card]\').length');
  /** One click of the pair; resolves, once its result shows, the backup's reads made before it was handled. */
  const click = async (i) => {
    const { target, cards: want } = CLICKS[i % 2];
    const count = await s.exec(MEASURE);
    await s.click(target);
    const handled = await waitFor(
      async () => s.exec(`const c = window.__seen.clicks; return c.length > ${count} ? { readsBefore: c[${count}] } : null`),
      { interval: 10, what: 'the click handled' },
    );
    await waitFor(async () => (await cards()) === want, { what: 'the click shown' });
    return handled.readsBefore;
  };
  // The sub-page's first opening and closing mount what it shows: not counted.
  await click(0);
  await click(1);
  const during = [];
  let i = 2;
  for (; i < 500 && written().length === 0; i++) {
    const before = writing();
    const readsBefore = await click(i);
    // Handled while the temporary file stood: it was there before the click and once it showed.
    if (before && writing()) during.push(readsBefore);
  }
  const name = await waitFor(() => written()[0], { timeout: 120000, what: 'the backup' });
  const { reads } = await s.exec('return window.__seen');
  // The store is read a page at a time (the first pages may have gone before the page was
  // watched); a click handled while the temporary file stood came between two of its reads.
  assert.ok(reads.length >= 2, `${reads.length} reads of the backup seen`);
  assert.deepEqual(
    reads.filter((rows) => rows > PAGE_ROWS),
    [],
    `no read of the backup asks for more than ${PAGE_ROWS} rows`,
  );
  assert.ok(during.length > 0, 'at least one click was handled while the backup was written');
  const between = during.filter((readsBefore) => readsBefore > 0 && readsBefore < reads.length);
  assert.ok(between.length > 0, `clicks handled after ${during.join(', ')} of the ${reads.length} reads of the backup`);
  const doc = JSON.parse(readFileSync(join(folder, name), 'utf8'));
  assert.equal(doc.format, 'mirv-backup');
  assert.equal(doc.tasks.length, TASKS);
  assert.deepEqual(
    doc.tasks.slice(0, 2).map((t) => t.title),
    ['任务 1 整理"周报"', '任务 2 整理"周报"'],
  );
  assert.ok(
    doc.tasks.every((t, i) => i === 0 || t.id > doc.tasks[i - 1].id),
    'tasks by id',
  );
  assert.equal(doc.taskTags.length, new Set(Array.from({ length: LINKS }, (_, k) => `${1 + ((k * 7) % TASKS)}/${k % 3}`)).size);
  assert.deepEqual(
    doc.tags.map((t) => t.name),
    ['工作', '家', '读书'],
  );
  assert.deepEqual(readdirSync(folder).sort(), [older, name].sort(), 'no temporary file left');
});
