// The daily automatic backup of a store of 100,000 tasks at a start: written a page of rows at a
// time to a temporary file beside its name while the page keeps answering. Clicks that open and
// close a sub-page of 我的 are sent over and over while the backup is under way; each is measured
// in the page from the input event's own time stamp until it was handled (its handlers and the
// page's update after them have run), and every click handled while the backup's temporary file
// stood must take at most 100 ms (after one opening and closing that mount the sub-page). The same clicks afterwards are printed beside them. The backup
// that then appears is a complete document of the store.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { backupName } from './support/dates.mjs';
import { databaseReady, freshHome, startApp, waitFor } from './support/harness.mjs';
import { write } from './support/db.mjs';

const TASKS = 100_000;
const LINKS = 20_000;
const LIMIT_MS = 100;
const DAY = 86_400_000;
const BACKUP = /^mirv-backup-\d{8}-\d{6}\.json$/;

/**
 * What the page measured of the clicks so far, in ms from each click event's own time stamp:
 * `handled` once its handlers and the page's update after them have run (the next task),
 * `frame` at the next frame after that.
 */
const MEASURE = `
  if (!window.__clicks) {
    window.__clicks = [];
    document.addEventListener('click', (e) => {
      setTimeout(() => {
        const handled = performance.now() - e.timeStamp;
        requestAnimationFrame(() => window.__clicks.push({ handled, frame: performance.now() - e.timeStamp }));
      }, 0);
    }, true);
  }
  return window.__clicks.length;`;

/** 我的 → 数据 and back: the entry opens the sub-page with the backup card, the back button closes it. */
const CLICKS = [
  { target: '[data-pane="mine"] [data-mine-entry="sync"]', cards: 1 },
  { target: '[data-pane="mine"] .settings__back', cards: 0 },
];

let app;
after(async () => {
  await app?.close();
});

test('a backup of 100,000 tasks is written while the page answers every click within 100 ms', async () => {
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
  /** One click of the pair, measured in the page; resolves its measure once its result shows. */
  const click = async (i) => {
    const { target, cards: want } = CLICKS[i % 2];
    const count = await s.exec(MEASURE);
    await s.click(target);
    const measured = await waitFor(async () => s.exec(`return window.__clicks[${count}] ?? null`), {
      interval: 10,
      what: 'the click measured',
    });
    await waitFor(async () => (await cards()) === want, { what: 'the click shown' });
    return measured;
  };
  // The sub-page's first opening and closing mount what it shows: not measured.
  await click(0);
  await click(1);
  const during = [];
  let i = 2;
  for (; i < 500 && written().length === 0; i++) {
    const before = writing();
    const measured = await click(i);
    // Handled while the temporary file stood: it was there before the click and after its frame.
    if (before && writing()) during.push(measured);
  }
  const name = await waitFor(() => written()[0], { timeout: 120000, what: 'the backup' });
  const idle = [];
  for (const end = i + 10; i < end; i++) idle.push(await click(i));
  assert.ok(during.length > 0, 'at least one click was handled while the backup was written');
  const line = (clicks) => clicks.map((c) => `${c.handled.toFixed(0)}/${c.frame.toFixed(0)}`).join(', ');
  console.log(`clicks while the backup was written, ms handled/next frame: ${line(during)}`);
  console.log(`the same clicks afterwards: ${line(idle)}`);
  assert.deepEqual(
    during.filter((c) => c.handled > LIMIT_MS),
    [],
    `every click handled within ${LIMIT_MS} ms`,
  );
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
