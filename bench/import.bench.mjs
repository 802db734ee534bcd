// @ts-check
// Import of a backup of 50,000 tasks (with tags and links) in the program against its floor: the same file read, parsed and inserted in one transaction with prepared
// statements reused (better-sqlite3 over the SQLite C API), into the same migrated empty file.
// The program (build/mirv-automation) imports through its 我的 → 同步与备份 card: the time runs
// from the click on 导入 JSON until the toast reports the import done. The file reaches the page
// as a stream of the page protocol (gzip-compressed on the way) and is parsed and checked as it
// arrives; then the merge runs in one transaction, its writes through the SQL bridge.
//
// Floor and program are measured in interleaved rounds (floor, program, floor, program, ...),
// so that a change of the machine's load hits both alike; the figures are the medians. Caches:
// the file sits in the page cache (it was just written, and each floor reads it); every program
// run starts in a fresh per-user folder (web view caches cold, a new mirv.db copied from the
// same migrated empty file as the floor's).

import { copyFileSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import Database from 'better-sqlite3';
import { startApp } from '../tests/e2e/support/harness.mjs';
import { openBackupCard, importToast } from './support/backup_card.mjs';
import { benchHome, emptyDatabase, removeDir } from './support/databases.mjs';

const TASKS = 50_000;
const TAGS = 20;
const LINKS = 20_000;
const NOW = Date.now();
const DAY = 86_400_000;

/** A backup document of TASKS tasks as the program writes it. */
function backupText() {
  const tasks = [];
  for (let i = 1; i <= TASKS; i++) {
    const due = i % 20 === 0 ? 0 : NOW + ((i % 425) - 365) * DAY;
    tasks.push({
      id: i,
      title: `任务 ${i} ${['整理', '回复', '准备', '检查'][i % 4]}${['周报', '邮件', '材料', '账单'][(i >> 2) % 4]}`,
      note: i % 4 === 0 ? '备注 ' + i : '',
      dueAt: due,
      ...(due > 0 && i % 4 === 1 ? { startAt: due - 3_600_000 } : {}),
      isAllDay: i % 3 === 0,
      remindMinutes: -1,
      priority: i % 4,
      category: 'work',
      categoryId: i % 5,
      done: due > 0 && due < NOW,
      doneAt: due > 0 && due < NOW ? due : 0,
      createdAt: NOW - (i % 400) * DAY,
      updatedAt: NOW - 1000,
      parentId: i % 10 === 0 ? i - 1 - (i % 7) : 0,
      repeatRule: '',
    });
  }
  const tags = Array.from({ length: TAGS }, (_, k) => ({ id: k + 1, name: '标签' + (k + 1), color: 'brand', createdAt: NOW }));
  const taskTags = Array.from({ length: LINKS }, (_, k) => ({ taskId: 1 + ((k * 7) % TASKS), tagId: 1 + (k % TAGS) }));
  return JSON.stringify({ format: 'mirv-backup', version: 1, exportedAt: NOW, appVersion: 'bench', tasks, tags, taskTags, categories: [] });
}

/** The floor: read, parse, and insert everything in one transaction with reused statements. */
function floor(file, empty, dir) {
  const db = join(dir, 'floor.db');
  copyFileSync(empty, db);
  const conn = new Database(db);
  conn.pragma('journal_mode = WAL');
  const start = performance.now();
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  const insertTask = conn.prepare(
    `INSERT INTO tasks (id, title, note, due_at, is_all_day, remind_minutes, priority, category_id, done, done_at, created_at, updated_at, reminder_id, parent_id, repeat_rule, nag_minutes, nag_id2, nag_id3, start_at, category)
     VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, -1, ?, ?, 0, 0, 0, ?, ?)`,
  );
  const insertTag = conn.prepare('INSERT INTO tags (name, name_key, color, created_at) VALUES (?, ?, ?, ?)');
  const insertLink = conn.prepare('INSERT OR IGNORE INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, ?)');
  conn.transaction(() => {
    for (const t of doc.tasks)
      insertTask.run(
        t.id,
        t.title,
        t.note,
        t.dueAt,
        t.isAllDay ? 1 : 0,
        t.remindMinutes,
        t.priority,
        t.categoryId,
        t.done ? 1 : 0,
        t.doneAt,
        t.createdAt,
        t.updatedAt,
        t.parentId,
        t.repeatRule,
        t.startAt ?? 0,
        t.category,
      );
    const ids = new Map();
    for (const g of doc.tags) ids.set(g.id, Number(insertTag.run(g.name, g.name, g.color, g.createdAt).lastInsertRowid));
    for (const l of doc.taskTags) insertLink.run(l.taskId, ids.get(l.tagId), NOW);
  })();
  const ms = performance.now() - start;
  conn.close();
  return ms;
}

/**
 * The import in the program, from the click until the toast; answers {ms, toast, readMs,
 * mergeMs, streamMs, bridgeMs, bytes}: the click to the file read and checked (the page's mark
 * "import-read"), that to the merge's end ("import-written"), and, measured after it in the same
 * page, the file's bytes alone through a read address of the stream service (read and decoded,
 * not parsed) and through a script message (the way the import read it before).
 */
async function inProgram(file, empty) {
  const home = benchHome(empty, { env: { MIRV_AUTOMATION_DIALOG_ANSWER: file } });
  const app = await startApp({ home });
  try {
    const s = app.session;
    await openBackupCard(s);
    const start = Date.now();
    await s.click('[data-backup-card] [data-backup-import]');
    const toast = await importToast(s, { timeout: 300000, interval: 20 });
    const ms = Date.now() - start;
    const markAt = (name) => Number(new RegExp(`mirv-mark ${name} ([\\d.]+)`).exec(app.log())?.[1] ?? NaN);
    const read = markAt('import-read');
    const written = markAt('import-written');
    const stream = await s.run(
      `const t0 = performance.now();
       const { url, encoding } = await mirv.invoke('plugin:stream|open_read', { path: args.file });
       const body = (await fetch(url)).body;
       const reader = (encoding === 'gzip' ? body.pipeThrough(new DecompressionStream('gzip')) : body).getReader();
       const decoder = new TextDecoder();
       let length = 0;
       for (;;) {
         const { done, value } = await reader.read();
         if (done) break;
         length += decoder.decode(value, { stream: true }).length;
       }
       return { ms: performance.now() - t0, length };`,
      { file },
    );
    const bridge = await s.run(
      `const t0 = performance.now();
       const text = await mirv.invoke('plugin:fs|read_text_file', { path: args.file });
       return { ms: performance.now() - t0, length: text.length };`,
      { file },
    );
    const bytes = readFileSync(file).length;
    return { ms, toast, readMs: read - start, mergeMs: written - read, streamMs: stream.ok.ms, bridgeMs: bridge.ok.ms, bytes };
  } finally {
    await app.close();
  }
}

const median = (xs) => {
  const a = [...xs].sort((x, y) => x - y);
  return a.length % 2 ? a[(a.length - 1) / 2] : (a[a.length / 2 - 1] + a[a.length / 2]) / 2;
};

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-import-'));
try {
  const empty = await emptyDatabase(work);
  const file = join(work, 'backup-50k.json');
  writeFileSync(file, backupText());
  floor(file, empty, work); // warm-up: the file into the page cache, the floor's code compiled
  const ROUNDS = 3;
  const floors = [];
  const runs = [];
  for (let round = 0; round < ROUNDS; round++) {
    floors.push(floor(file, empty, work));
    runs.push(await inProgram(file, empty));
  }
  const f = median(floors);
  const ms = median(runs.map((r) => r.ms));
  const med = (key) => median(runs.map((r) => r[key]));
  const bytes = runs[0].bytes;
  console.log(
    `Import of a backup of ${TASKS.toLocaleString('en')} tasks, ${TAGS} tags, ${LINKS.toLocaleString('en')} links, ${(bytes / 1048576).toFixed(1)} MiB (${ROUNDS} interleaved rounds, medians):`,
  );
  console.log(
    `  floor: read + parse + insert in one transaction, statements reused (SQLite C API through better-sqlite3): ${f.toFixed(0)} ms (${floors.map((x) => x.toFixed(0)).join(', ')})`,
  );
  console.log(
    `  in the program, click to toast: ${ms} ms (${runs.map((r) => r.ms).join(', ')})  ratio ${(ms / f).toFixed(2)}x (goal <= 2x) ${ms / f <= 2 ? 'met' : 'MISSED'}`,
  );
  console.log(`  the program said: ${runs[0].toast}`);
  console.log('  caches: the file in the page cache (warm); each program run in a fresh per-user folder (web view caches cold)');
  console.log(
    `  of which: click to the file read and checked row by row as it arrived ${med('readMs').toFixed(0)} ms; ` +
      `the merge in one transaction ${med('mergeMs').toFixed(0)} ms (${(med('mergeMs') / f).toFixed(2)}x the floor); ` +
      `the rest (dialog, toast) ${(ms - med('readMs') - med('mergeMs')).toFixed(0)} ms`,
  );
  console.log(
    `  the file's bytes alone, read and decoded in the page: through a stream address ${med('streamMs').toFixed(0)} ms; ` +
      `as one script-message text (the former way) ${med('bridgeMs').toFixed(0)} ms`,
  );
} finally {
  removeDir(work);
}
