// The backup card in the real program: from 我的 → 数据 every export kind goes through the save
// dialog into a file (one chosen name, so each export lands beside the earlier ones and none is
// written over), and each file is read by a reader of its own: the JSON by the backup document's
// rules, the CSV by a strict RFC 4180 reader, the calendar by Debian's python3-icalendar, the
// Markdown by its lines. The JSON is then imported into a fresh profile and its tasks compared.
// The automatic backup written at start-up shows in the settings' data section. Screenshots of
// the card (light and dark) go to build/screenshots/.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { databaseReady, freshHome, ROOT, startApp, waitFor } from './support/harness.mjs';
import { insertTasks, rows, write } from './support/db.mjs';
import { page } from './support/page.mjs';
import { SYSTEM_PYTHON } from './support/stand_ins.mjs';
import { projectVersion } from './support/version.mjs';
import { runnerImport } from 'vite';

const TZ = 'Asia/Shanghai';
const VERSION = projectVersion();
const HEADER = '任务ID,父任务ID,标题,备注,截止日期,截止时间,全天,优先级,分类,状态,完成时间,标签,重复规则,创建时间,更新时间';

// The test reads dates in the zone the program runs in.
process.env.TZ = TZ;

const at = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi, 0, 0).getTime();
const pad = (n) => String(n).padStart(2, '0');
const date = (t) => {
  const d = new Date(t);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const time = (t) => {
  const d = new Date(t);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};
const utc = (t) =>
  new Date(t)
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d{3}/, '');

const CREATED = at(2025, 6, 1, 8, 0);
const UPDATED = at(2025, 6, 2, 9, 15);
const LONG_TITLE = '把第三季度的客户回访记录整理成表格并按地区与产品线分别汇总后发给部门主管审阅';

/**
 * The store the card exports: subtasks, a done task, an all-day repeating task, a note with
 * comma, quote and line break, a note that a spreadsheet would take for a formula (behind a
 * tab) with a DEL character, a title behind "=", a category that is gone, and a long Chinese
 * title that the calendar folds.
 */
const TASKS = [
  {
    id: 1,
    title: '整理季度报告',
    note: 'A 列, "引号"\n第二行',
    dueAt: at(2025, 6, 16, 17),
    startAt: at(2025, 6, 16, 15),
    priority: 1,
    categoryId: 1,
  },
  { id: 2, title: '=SUM(A1:A2)', note: '', dueAt: 0, priority: 3, categoryId: 0 },
  { id: 3, title: '晨跑 5 公里', note: '', dueAt: at(2025, 6, 18), isAllDay: 1, priority: 2, categoryId: 4, repeatRule: 'w:1:1,3,5:0' },
  {
    id: 4,
    title: '子任务：核对数字',
    note: '',
    dueAt: at(2025, 6, 16, 12),
    priority: 0,
    categoryId: 1,
    parentId: 1,
    done: 1,
    doneAt: at(2025, 6, 16, 11, 30),
  },
  { id: 5, title: LONG_TITLE, note: '', dueAt: at(2025, 6, 20, 9), priority: 2, categoryId: 2, repeatRule: `m:2::${at(2025, 12, 31, 10)}` },
  { id: 6, title: '制表符开头的备注', note: '\t=1+1\u007f', dueAt: at(2025, 6, 17, 10), priority: 2, categoryId: 3 },
  { id: 7, title: '旧分类的任务', note: '', dueAt: at(2025, 6, 16, 8), priority: 2, categoryId: 77 },
];
const TAGS = [
  { id: 1, name: '工作' },
  { id: 2, name: '季度' },
  { id: 3, name: '表格' },
];
const LINKS = [
  [1, 1],
  [1, 2],
  [2, 3],
  [4, 1],
];

function seed(dbPath) {
  write(dbPath, (db) =>
    db.transaction(() => {
      insertTasks(
        db,
        TASKS.map((t) => ({ remindMinutes: -1, createdAt: CREATED, updatedAt: UPDATED, ...t })),
      );
      for (const t of TAGS)
        db.prepare('INSERT INTO tags (id, name, name_key, color, created_at) VALUES (?, ?, ?, ?, ?)').run(
          t.id,
          t.name,
          t.name,
          'brand',
          CREATED,
        );
      for (const [taskId, tagId] of LINKS)
        db.prepare('INSERT INTO task_tags (task_id, tag_id, created_at) VALUES (?, ?, ?)').run(taskId, tagId, CREATED);
    })(),
  );
}

/** What the store holds, in terms that survive a merge into another store: names, not ids of categories and tags. */
function storeSnapshot(dbPath) {
  return rows(
    dbPath,
    `SELECT t.id, t.title, t.note, t.due_at, t.start_at, t.is_all_day, t.remind_minutes, t.priority, t.done, t.done_at,
            t.created_at, t.updated_at, t.parent_id, t.repeat_rule, c.name AS category,
            (SELECT group_concat(name, '|') FROM (SELECT g.name FROM task_tags l JOIN tags g ON g.id = l.tag_id WHERE l.task_id = t.id ORDER BY g.name)) AS tags
       FROM tasks t LEFT JOIN categories c ON c.id = t.category_id ORDER BY t.id`,
  );
}

// Debian's python3-icalendar reads the calendar (support/ics_read.py).
const ICS_READER = join(import.meta.dirname, 'support', 'ics_read.py');

/** The strict RFC 4180 reader of the unit tests, loaded from its TypeScript source. */
async function csvReader() {
  const { module } = await runnerImport(join(ROOT, 'web/exchange/testing/csvReader.ts'), {
    configFile: false,
    logLevel: 'silent',
    root: ROOT,
  });
  return module.readCsv;
}

describe('backup card', () => {
  let app;
  let s;
  let home;
  let out;
  let exportsDir;
  const files = {};
  const startedAt = Date.now();

  const kit = page(() => s);
  const { count, text, noToast, bothThemes, toastSeen } = kit;
  const shotBoth = async (name) => {
    await noToast();
    await bothThemes(name);
  };

  /** 我的 → 数据, where the card stands. */
  const openDataView = async () => {
    await s.click('.tabbar [data-tab="mine"]');
    await waitFor(async () => kit.paneShown('mine'), {
      what: 'mine pane',
    });
    // The pane keeps the sub-page it showed last.
    if ((await count('[data-pane="mine"] [data-backup-card]')) === 1) return;
    await s.click('[data-pane="mine"] [data-mine-entry="sync"]');
    await waitFor(async () => (await count('[data-pane="mine"] [data-backup-card]')) === 1, { what: 'backup card' });
  };
  const cardFree = () =>
    waitFor(async () => s.exec('return [...document.querySelectorAll("[data-backup-card] button")].every((b) => !b.disabled)'), {
      what: 'card free',
    });

  /** Starts the program in a fresh profile whose save and open dialogs answer `answer`. */
  const launch = async (answer, prepare = () => undefined) => {
    home = freshHome();
    home.env.TZ = TZ;
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = answer;
    mkdirSync(home.appDir, { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    prepare();
    app = await startApp({ home });
    s = app.session;
    await s.window('index.html');
    await waitFor(() => databaseReady(join(home.appDir, 'mirv.db')), { what: 'database' });
    await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { what: 'shell' });
    assert.equal(await s.exec('return new Date(2025, 0, 1).getTimezoneOffset()'), -480, 'the page runs in the test zone');
  };

  before(async () => {
    exportsDir = mkdtempSync(join(tmpdir(), 'mirv-exports-'));
    out = join(exportsDir, 'mirv-export');
  });
  after(async () => {
    await app?.close();
    rmSync(exportsDir, { recursive: true, force: true });
  });

  test('the automatic backup of the start shows in the data section, beside an older one', async () => {
    await launch(out, () => {
      // An older backup (more than a day old, so one is due) and a file of another name.
      mkdirSync(join(home.appDir, 'auto-backups'));
      writeFileSync(join(home.appDir, 'auto-backups', 'mirv-backup-20240101-080000.json'), '{}');
      writeFileSync(join(home.appDir, 'auto-backups', 'notes.txt'), 'not a backup');
    });
    const folder = join(home.appDir, 'auto-backups');
    const names = await waitFor(
      () => {
        const found = readdirSync(folder).filter((n) => /^mirv-backup-\d{8}-\d{6}\.json$/.test(n));
        return found.length === 2 ? found.sort() : null;
      },
      { what: 'the start-up backup' },
    );
    const newest = names[1];
    const doc = JSON.parse(readFileSync(join(folder, newest), 'utf8'));
    const d = new Date(doc.exportedAt);
    assert.equal(
      newest,
      `mirv-backup-${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}-${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}.json`,
    );
    assert.ok(doc.exportedAt >= startedAt, 'written at this start');
    assert.deepEqual(
      doc.categories.map((c) => c.name),
      ['工作', '生活', '学习', '健康'],
    );

    await openDataView();
    // The card "文件" leads to the settings' data section with the automatic-backup line.
    await s.click('[data-pane="mine"] [data-mine-file]');
    await waitFor(async () => (await text('[data-page-host="settings"] [data-row="auto-backup"] .setting-row__value')) === '已保留 2 份', {
      what: 'automatic-backup line',
    });
    await s.click('[data-page-host="settings"] .settings__back');
    await waitFor(async () => (await count('[data-page-host="settings"]')) === 0, { what: 'settings closed' });
  });

  test('every kind is exported from the card into a file of its own', async () => {
    seed(join(home.appDir, 'mirv.db'));
    await openDataView();
    assert.deepEqual(await s.exec('return [...document.querySelectorAll("[data-backup-card] button")].map((b) => b.textContent)'), [
      '导出 JSON',
      '导出 CSV',
      '导出 Markdown',
      '导出 ICS',
      '导入 JSON',
    ]);
    assert.equal(await text('[data-backup-card] .card__label'), '数据备份（导出为明文，请妥善保管）');
    await shotBoth('backup-card');

    // One answer of the dialog for all four: each export goes to the next free name.
    const paths = { json: out, csv: `${out}-2`, md: `${out}-3`, ics: `${out}-4` };
    for (const kind of ['json', 'csv', 'md', 'ics']) {
      await cardFree();
      const before = Date.now();
      await s.click(`[data-backup-card] [data-backup-export="${kind}"]`);
      await toastSeen(`已导出到 ${paths[kind]}`);
      files[kind] = { bytes: readFileSync(paths[kind]), before, after: Date.now() };
    }
    await cardFree();
    assert.deepEqual(readdirSync(exportsDir).sort(), ['mirv-export', 'mirv-export-2', 'mirv-export-3', 'mirv-export-4']);
    // Every earlier file is as it was written.
    assert.deepEqual(readFileSync(paths.json), files.json.bytes);
  });

  test('the JSON file follows the backup document rules', () => {
    const { bytes, before, after: done } = files.json;
    assert.notEqual(bytes[0], 0xef, 'no byte-order mark');
    const text = bytes.toString('utf8');
    assert.ok(!/[\r\n]/.test(text.replace(/\\./g, '')), 'one line, no line break outside strings');
    const doc = JSON.parse(text);
    assert.equal(JSON.stringify(doc), text, 'compact, every text written with the fewest escapes');
    assert.deepEqual(Object.keys(doc), ['format', 'version', 'exportedAt', 'appVersion', 'tasks', 'tags', 'taskTags', 'categories']);
    assert.equal(doc.format, 'mirv-backup');
    assert.equal(doc.version, 1);
    assert.equal(doc.appVersion, VERSION);
    assert.ok(doc.exportedAt >= before - 1000 && doc.exportedAt <= done, 'exported at the press');
    const keys = [
      'id',
      'title',
      'note',
      'dueAt',
      'isAllDay',
      'remindMinutes',
      'priority',
      'category',
      'categoryId',
      'done',
      'doneAt',
      'createdAt',
      'updatedAt',
      'parentId',
      'repeatRule',
    ];
    assert.deepEqual(
      doc.tasks.map((t) => t.id),
      TASKS.map((t) => t.id),
    );
    for (const t of doc.tasks) {
      const seeded = TASKS.find((x) => x.id === t.id);
      const withStart = seeded.startAt > 0 ? [...keys.slice(0, 4), 'startAt', ...keys.slice(4)] : keys;
      assert.deepEqual(Object.keys(t), withStart, `task ${t.id} keys`);
      assert.equal(t.title, seeded.title);
      assert.equal(t.note, seeded.note);
      assert.equal(t.dueAt, seeded.dueAt);
      assert.equal(t.isAllDay, seeded.isAllDay === 1);
      assert.equal(t.done, seeded.done === 1);
      assert.equal(t.categoryId, seeded.categoryId);
      assert.equal(t.repeatRule, seeded.repeatRule ?? '');
    }
    assert.deepEqual(
      doc.tags.map((t) => [Object.keys(t).join(), t.id, t.name]),
      TAGS.map((t) => ['id,name,color,createdAt', t.id, t.name]),
    );
    assert.deepEqual(
      doc.taskTags.map((l) => [Object.keys(l).join(), l.taskId, l.tagId]).sort(),
      LINKS.map(([a, b]) => ['taskId,tagId', a, b]).sort(),
    );
    assert.deepEqual(
      doc.categories.map((c) => [Object.keys(c).join(), c.name]),
      ['工作', '生活', '学习', '健康'].map((n) => ['id,name,color,sort', n]),
    );
  });

  test('the CSV file reads back field by field with a strict RFC 4180 reader', async () => {
    const readCsv = await csvReader();
    const { bytes } = files.csv;
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'UTF-8 byte-order mark');
    const body = bytes.subarray(3).toString('utf8');
    assert.ok(body.endsWith('\r\n'), 'the last record ends in CRLF');
    const rows = readCsv(body);
    assert.equal(rows[0].join(','), HEADER);
    assert.ok(
      rows.every((r) => r.length === 15),
      'fifteen fields in every record',
    );
    const category = { 0: '未分类', 1: '工作', 2: '生活', 3: '学习', 4: '健康', 77: '未分类' };
    const priority = { 0: '紧急', 1: '高', 2: '普通', 3: '低' };
    const tagsOf = (id) => LINKS.filter(([t]) => t === id).map(([, g]) => '#' + TAGS.find((x) => x.id === g).name);
    const expected = (t) => [
      String(t.id),
      String(t.parentId ?? 0),
      t.title.startsWith('=') ? "'" + t.title : t.title,
      t.note.startsWith('\t') ? "'" + t.note : t.note,
      t.dueAt > 0 ? date(t.dueAt) : '',
      t.dueAt > 0 && !t.isAllDay ? time(t.dueAt) : '',
      t.isAllDay ? '是' : '否',
      priority[t.priority],
      category[t.categoryId],
      t.done ? '已完成' : '未完成',
      t.done ? `${date(t.doneAt)} ${time(t.doneAt)}` : '',
      tagsOf(t.id).join(' | '),
      { 'w:1:1,3,5:0': '每周一三五' }[t.repeatRule] ?? (t.repeatRule ? '每2月' : ''),
      `${date(CREATED)} ${time(CREATED)}`,
      `${date(UPDATED)} ${time(UPDATED)}`,
    ];
    // The list order: open before done, all-day before timed, then by due (none first), priority, id.
    const order = [3, 2, 7, 1, 6, 5, 4];
    assert.deepEqual(
      rows.slice(1).map((r) => Number(r[0])),
      order,
    );
    for (const row of rows.slice(1)) {
      const want = expected(TASKS.find((t) => t.id === Number(row[0])));
      // The order of a task's tags is the store's; compare them as a set.
      assert.deepEqual(row[11].split(' | ').sort(), want[11].split(' | ').sort(), `task ${row[0]} tags`);
      row[11] = want[11] = '';
      assert.deepEqual(row, want, `task ${row[0]}`);
    }
  });

  test('the calendar file is read back by python3-icalendar', () => {
    const { bytes } = files.ics;
    const text = bytes.toString('utf8');
    assert.ok(text.endsWith('END:VCALENDAR\r\n'));
    assert.ok(!bytes.includes(0x7f), 'no raw DEL character');
    const physical = text.split('\r\n').slice(0, -1);
    assert.ok(
      physical.every((l) => !l.includes('\n') && !l.includes('\r')),
      'CRLF line ends only',
    );
    assert.ok(
      physical.every((l) => Buffer.byteLength(l) <= 75),
      'folded at 75 octets',
    );
    assert.ok(
      physical.some((l) => l.startsWith(' ')),
      'the long title is folded',
    );

    const run = spawnSync(SYSTEM_PYTHON, [ICS_READER], { input: text, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const read = JSON.parse(run.stdout);
    assert.equal(read.name, '岚 Mirv');
    const dated = [3, 7, 1, 6, 5, 4];
    assert.deepEqual(
      read.events.map((e) => e.uid.replace(/@.*$/, '')),
      dated.map((id) => `mirv-${id}`),
    );
    const byId = Object.fromEntries(read.events.map((e) => [Number(e.uid.slice(5).replace(/@.*$/, '')), e]));
    for (const id of dated) {
      const t = TASKS.find((x) => x.id === id);
      const e = byId[id];
      assert.equal(e.summary, t.title);
      assert.equal(e.description, t.note === '' ? null : t.note.replace('\u007f', ' '), `task ${id} description`);
      assert.equal(e.priority, { 0: 1, 1: 3, 2: 5, 3: 9 }[t.priority]);
      assert.ok(!e.props.includes('STATUS') && !e.props.includes('COMPLETED'), `task ${id}: ${e.props}`);
      assert.equal(e.allDay, t.isAllDay === 1);
      assert.equal(e.modified, utc(UPDATED));
      if (t.isAllDay) {
        assert.equal(e.start, '20250618');
        assert.equal(e.end, '20250619');
      } else {
        assert.equal(e.start, utc(t.dueAt));
        assert.equal(e.end, null);
      }
    }
    assert.deepEqual(byId[3].rrule, { FREQ: 'WEEKLY', BYDAY: ['MO', 'WE', 'FR'] });
    // The end of the monthly rule: the last second of its local day, in UTC.
    assert.deepEqual(byId[5].rrule, { FREQ: 'MONTHLY', INTERVAL: '2', UNTIL: utc(at(2025, 12, 31, 23, 59) + 59_000) });
    assert.equal(byId[1].rrule, null);
  });

  test('the Markdown file lists the tasks by day and category', () => {
    const text = files.md.bytes.toString('utf8');
    assert.notEqual(files.md.bytes[0], 0xef, 'no byte-order mark');
    assert.ok(!text.includes('\r'), 'LF line ends');
    const lines = text.split('\n');
    assert.equal(lines.at(-1), '', 'ends with one LF');
    assert.equal(lines[0], '# 岚 Mirv 任务清单');
    assert.match(lines[2], /^> 导出时间：\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.equal(lines[3], '> 汇总：共 7 条（未完成 6 · 已完成 1）· 标签 3 个');
    assert.equal(lines[4], '> 提示：本文件为明文，请妥善保管。');
    assert.deepEqual(
      lines.filter((l) => l.startsWith('## ')),
      ['## 2025-06-16 周一', '## 2025-06-17 周二', '## 2025-06-18 周三', '## 2025-06-20 周五', '## 无日期'],
    );
    const section = (heading) => {
      const start = lines.indexOf(heading);
      const end = lines.findIndex((l, i) => i > start && l.startsWith('## '));
      return lines.slice(start + 1, end < 0 ? undefined : end).filter((l) => l !== '');
    };
    const monday = section('## 2025-06-16 周一');
    assert.equal(monday[0], '### 工作');
    assert.match(monday[1], /^- \[ \] 17:00 整理季度报告 `#(工作|季度)` `#(工作|季度)` · 高$/);
    assert.equal(monday[2], '  > A 列, "引号" 第二行');
    assert.deepEqual(monday.slice(3), [
      '- [x] 12:00 子任务：核对数字 已完成 11:30 `#工作` · 紧急',
      '### 未分类',
      '- [ ] 08:00 旧分类的任务',
    ]);
    assert.deepEqual(section('## 2025-06-18 周三'), ['### 健康', '- [ ] 全天 晨跑 5 公里']);
    assert.deepEqual(section('## 2025-06-20 周五'), ['### 生活', `- [ ] 09:00 ${LONG_TITLE}`]);
    assert.deepEqual(section('## 无日期'), ['### 未分类', '- [ ] =SUM(A1:A2) `#表格` · 低']);
  });

  test('the JSON backup imported into a fresh profile gives the same tasks', async () => {
    const original = storeSnapshot(join(home.appDir, 'mirv.db'));
    assert.equal(original.length, TASKS.length);
    await app.close();
    app = null;

    await launch(out);
    await openDataView();
    await cardFree();
    await s.click('[data-backup-card] [data-backup-import]');
    // The task whose category no longer existed is named: it comes back without one.
    await toastSeen('导入完成：新增 7 · 更新 0 · 跳过 0 · 标签 3 · 关联 4。已导入但有改动：1 个任务的分类不在备份里，已归入未分类');
    await kit.screenshot('backup-card-import-named');
    await cardFree();
    // The import refreshed the pages: 我的 counts the top-level tasks (one of the seven is a subtask).
    await s.click('[data-pane="mine"] .settings__back');
    await waitFor(async () => (await text('[data-mine-stat="all"] .stat-cell__value')) === '6', { what: 'counts after the import' });

    const imported = storeSnapshot(join(home.appDir, 'mirv.db'));
    // A category that no longer existed stays without one; every other field comes back as it was.
    assert.deepEqual(imported, original);
    assert.equal(imported.find((t) => t.id === 7).category, null);
    assert.equal(existsSync(join(exportsDir, 'mirv-export-5')), false, 'the import wrote no file');
  });
});
