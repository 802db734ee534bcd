// Restoring a damaged mirv.db on the real program: the restored store is built aside and swapped
// in whole, while two agent clients keep creating tasks (every backup task and every
// acknowledged create_task is in the new store, no refused one is); a SIGKILL at each step of
// the restore (reached with the automation build's stop, MIRV_AUTOMATION_RESTORE_STOP) ends, at
// the next start, on the damaged store's offer or on the whole restored store; with no automatic
// backup the choices are a backup file or an empty store; with the newest backup cut short the
// older one is offered and restored; every backup on offer says how many tasks it holds, and a
// picked file that is no plain file says so; a restore that would lose records of its backup
// names them and goes ahead only when confirmed, and an import of such a file says what it left
// out on screen and on the backup card; a restore of 100,000 tasks holds no more of the web
// process than an import of the same file. Screenshots (light and dark, and the 420 px window)
// go to build/screenshots/.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { backupName } from './support/dates.mjs';
import { rows, write } from './support/db.mjs';
import { appProcesses, killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { agentUp, choose, connectAgent, DAMAGED, DAMAGED_REFUSAL, damages, enableAgent, makeStore } from './support/stores.mjs';

const RESTORE_REFUSAL = '数据库正在从备份恢复，改动没有保存，请稍后重试';
const RECOVER = '用这份备份恢复';
const PICK = '选择备份文件…';
const EMPTY = '新建空的数据库…';
const STAGED = 'mirv-restoring.db';
const MARKER = 'mirv-restoring.json';

// ---- stores and backups ---------------------------------------------------------------------

/** A migrated mirv.db of `rows` tasks, damaged in twenty pages in the middle; answers its bytes. */
function damagedStore(file, rows) {
  makeStore(file, rows);
  damages['twenty pages in the middle'](file);
  return readFileSync(file);
}

/** A backup task record with id `id`, titled `title`, written at `at`. */
function backupTask(id, title, at, over = {}) {
  return {
    id,
    title,
    note: '',
    dueAt: 0,
    isAllDay: false,
    remindMinutes: -1,
    priority: 2,
    category: 'work',
    categoryId: 1,
    done: false,
    doneAt: 0,
    createdAt: at,
    updatedAt: at,
    parentId: 0,
    repeatRule: '',
    ...over,
  };
}

/** A backup document of the given lists (one category, 工作, unless given), exported at `at`. */
function documentText(at, { tasks = [], tags = [], taskTags = [], categories = [{ id: 1, name: '工作', color: '#A93B2F', sort: 1 }] }) {
  return JSON.stringify({ format: 'mirv-backup', version: 1, exportedAt: at, appVersion: '0.31.1', tasks, tags, taskTags, categories });
}

/** A backup document of `rows` tasks with ids 1…rows titled `${prefix} i`, exported at `at`. */
function backupText(rows, prefix, at) {
  return documentText(at, { tasks: Array.from({ length: rows }, (_, i) => backupTask(i + 1, `${prefix} ${i + 1}`, at)) });
}

function writeBackup(appDir, at, text) {
  mkdirSync(join(appDir, 'auto-backups'), { recursive: true });
  writeFileSync(join(appDir, 'auto-backups', backupName(at)), text);
}

const asideNames = (dir) => readdirSync(dir).filter((n) => /^mirv-damaged-\d{8}-\d{6}(-\d+)?\.db$/.test(n));

/** The marker a commit writes for mirv.db and the staged store of `tasks` tasks in `dir`, naming `aside`. */
function markerFor(dir, aside, tasks) {
  const st = statSync(join(dir, 'mirv.db'));
  return JSON.stringify({
    staged: STAGED,
    aside,
    damaged: { device: st.dev, inode: st.ino, size: st.size },
    stagedSize: statSync(join(dir, STAGED)).size,
    stagedTasks: tasks,
  });
}

/** The one name a marker settling did not trust was set aside under ("unreadable" or "refused"). */
function setAsideMarker(dir, kind) {
  const names = readdirSync(dir).filter((n) => new RegExp(`^mirv-restoring-${kind}-\\d{8}-\\d{6}(-\\d+)?\\.json$`).test(n));
  assert.equal(names.length, 1, names.join(', '));
  return names[0];
}

/** The damaged file is kept beside the store, once and as it was. */
function keptAside(appDir, damaged) {
  const aside = asideNames(appDir);
  assert.equal(aside.length, 1);
  assert.deepEqual(readFileSync(join(appDir, aside[0])), damaged);
}

/** The store holds the tasks of backupText(count, prefix), in order and nothing else. */
function holdsBackup(file, count, prefix) {
  const titles = rows(file, 'SELECT title FROM tasks ORDER BY id').map((r) => r.title);
  assert.deepEqual(
    titles,
    Array.from({ length: count }, (_, i) => `${prefix} ${i + 1}`),
  );
}

// ---- the page -------------------------------------------------------------------------------

/** Waits for the damaged store's notice with its offer of a backup. */
async function offerShown(s) {
  await s.window('index.html');
  await s.waitText(DAMAGED);
  await waitFor(async () => (await page(s).text('.store-recovery__backup')) !== null, { what: 'the offer of a backup' });
}

/** 我的 → 数据, where the backup card stands, its buttons free. */
async function openBackupCard(s) {
  const p = page(s);
  await s.click('.tabbar [data-tab="mine"]');
  await waitFor(async () => p.paneShown('mine'), { what: 'mine pane' });
  await s.click('[data-pane="mine"] [data-mine-entry="sync"]');
  await waitFor(async () => (await p.count('[data-pane="mine"] [data-backup-card]')) === 1, { what: 'backup card' });
  await waitFor(async () => s.exec('return [...document.querySelectorAll("[data-backup-card] button")].every((b) => !b.disabled)'), {
    what: 'card free',
  });
}

/** The backups on offer once every automatic one was read: [what, how many tasks, chosen]. */
async function offers(s) {
  await waitFor(async () => (await page(s).count('.store-recovery__searching')) === 0, { what: 'every backup read' });
  return s.exec(`return [...document.querySelectorAll('.store-recovery__offer')].map((o) => [
    o.querySelector('.store-recovery__backup').textContent,
    o.querySelector('.store-recovery__count').textContent,
    o.querySelector('input[type=radio]').checked,
  ])`);
}

// ---- the web process's memory -----------------------------------------------------------------

/** The web engine's page processes of the program (the three windows share one). */
const webProcesses = (home) =>
  appProcesses(home, { helpers: true }).filter((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`).endsWith('/WebKitWebProcess');
    } catch {
      return false;
    }
  });

/** Sets the peak resident size of each process back to what it holds now; false when not allowed. */
function resetPeaks(pids) {
  try {
    for (const pid of pids) writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

/** The highest peak resident size (VmHWM) among the processes, in KiB. */
const peakKiB = (pids) =>
  Math.max(...pids.map((pid) => Number(/^VmHWM:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)));

// ---- the agent ------------------------------------------------------------------------------

/**
 * A client that creates tasks one after the other until `stop()`: every title with what the
 * server answered (the new id, or the refusal's text).
 */
function creator(client, name) {
  const answered = [];
  let running = true;
  const done = (async () => {
    for (let n = 1; running; n++) {
      const title = `${name} ${n}`;
      try {
        const r = await client.callTool({ name: 'create_task', arguments: { title } });
        const text = r.content.map((c) => c.text ?? '').join('\n');
        if (r.isError === true) answered.push({ title, error: text });
        else answered.push({ title, id: JSON.parse(text).id });
      } catch (e) {
        answered.push({ title, error: String(e?.message ?? e) });
      }
    }
  })();
  return {
    answered,
    successes: () => answered.filter((a) => a.id !== undefined).length,
    async stop() {
      running = false;
      await done;
      await client.close();
    },
  };
}

// ---- the tests ------------------------------------------------------------------------------

describe('a restore of a damaged store', () => {
  test('while two agent clients create tasks: every backup task and every acknowledged task is in the new store', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const damaged = damagedStore(file, 3000);
    const at = Date.now() - 3_600_000;
    writeBackup(home.appDir, at, backupText(3000, '备份', at));
    const agent = await enableAgent(home.appDir);
    const app = await startApp({ home });
    const creators = [];
    try {
      const s = app.session;
      await offerShown(s);
      await agentUp(agent);
      for (const name of ['代理甲', '代理乙']) creators.push(creator(await connectAgent(agent, name), name));
      // Both loops are answered (refused: the store is damaged) before the restore starts.
      await waitFor(() => creators.every((c) => c.answered.length >= 3), { what: 'both clients answered' });

      await choose(s, RECOVER);
      await page(s).toastSeen(/^已用自动备份恢复（新增 3000.*）；损坏的文件已保留为 mirv-damaged-\d{8}-\d{6}\.db$/, { timeout: 60000 });
      await todayReady(s);
      // The clients go on writing into the restored store.
      const after = creators.map((c) => c.successes());
      await waitFor(() => creators.every((c, i) => c.successes() >= after[i] + 5), { timeout: 30000, what: 'writes after the restore' });
      for (const c of creators) await c.stop();
      await app.close({ keepHome: true });

      const held = new Map(rows(file, 'SELECT id, title FROM tasks').map((r) => [r.id, r.title]));
      for (let i = 1; i <= 3000; i++) assert.equal(held.get(i), `备份 ${i}`, `backup task ${i}`);
      const answered = creators.flatMap((c) => c.answered);
      const acknowledged = answered.filter((a) => a.id !== undefined);
      assert.ok(acknowledged.length >= 10, `${acknowledged.length} acknowledged`);
      for (const a of acknowledged) assert.equal(held.get(a.id), a.title, `acknowledged ${a.title} (id ${a.id})`);
      // A refused write is refused: it is nowhere in the store, and it said why.
      const titles = new Set(held.values());
      for (const a of answered.filter((x) => x.error !== undefined)) {
        assert.ok(!titles.has(a.title), `refused ${a.title} is in the store`);
        assert.ok(a.error.includes(DAMAGED_REFUSAL) || a.error.includes(RESTORE_REFUSAL) || /malformed/.test(a.error), a.error);
      }
      assert.equal(held.size, 3000 + acknowledged.length);
      // While the restore ran, writes were answered with the retry.
      assert.ok(
        answered.some((a) => a.error?.includes(RESTORE_REFUSAL)),
        'no write was answered with the retry',
      );
      // The damaged file is kept as it was, beside the restored one.
      keptAside(home.appDir, damaged);
      assert.ok(!existsSync(join(home.appDir, STAGED)) && !existsSync(join(home.appDir, MARKER)));
    } finally {
      for (const c of creators) await c.stop().catch(() => undefined);
      await app.close();
      await agent.release();
    }
  });

  // Each step of the restore, where the next start lands after a SIGKILL there, and whether the
  // damaged file still stands at the store's path while the restore is held there.
  const steps = [
    { step: 'import', lands: 'offer', left: [STAGED], damagedThere: true },
    { step: 'checked', lands: 'offer', left: [STAGED], damagedThere: true },
    { step: 'marked', lands: 'restored', left: [STAGED, MARKER], damagedThere: true },
    { step: 'set-aside', lands: 'restored', left: [STAGED, MARKER], damagedThere: false },
    { step: 'renamed', lands: 'restored', left: [MARKER], damagedThere: false },
  ];
  for (const { step, lands, left, damagedThere } of steps) {
    test(`killed at "${step}": the next start shows the ${lands === 'offer' ? "damaged store's offer" : 'whole restored store'}`, async () => {
      const home = preparedHome();
      const file = join(home.appDir, 'mirv.db');
      const damaged = damagedStore(file, 500);
      const at = Date.now() - 3_600_000;
      writeBackup(home.appDir, at, backupText(400, '备份', at));
      home.env.MIRV_AUTOMATION_RESTORE_STOP = step;
      let app = await startApp({ home });
      try {
        const s = app.session;
        await offerShown(s);
        await choose(s, RECOVER);
        const signal = join(home.appDir, `restore-stopped-${step}`);
        await waitFor(() => existsSync(signal), { timeout: 60000, what: `the restore stopped at ${step}` });
        // Held there (as a slow disk would hold it), off the event loop: the page's script and a
        // command of the native half both answer meanwhile.
        assert.deepEqual(await s.run('return 6 * 7;'), { ok: 42 });
        const { state } = (await s.invoke('store_status', { path: file })).ok ?? {};
        if (damagedThere) {
          assert.equal(state, 'damaged');
        } else {
          // The damaged file has left the path: its record stands until something opens the path
          // again, which then gets a new record of what is there now (not known damaged). Which
          // of the two it answers depends on whether a page opened the store meanwhile.
          assert.ok(['damaged', 'ok'].includes(state), `store_status at "${step}": ${state}`);
        }
        assert.match(await page(s).text('.store-recovery button[aria-busy="true"]'), /正在恢复…/);
        await killApp(home);
        await app.close({ keepHome: true });
        rmSync(signal);
        for (const name of left) assert.ok(existsSync(join(home.appDir, name)), `${name} left by the kill`);

        delete home.env.MIRV_AUTOMATION_RESTORE_STOP;
        app = await startApp({ home });
        const again = app.session;
        if (lands === 'offer') {
          await offerShown(again);
          // The store's check answered before anything of it was drawn: Today never painted its list.
          assert.equal(await again.exec(`return performance.getEntriesByName('today-list-painted').length`), 0);
          assert.match(await page(again).text('.store-recovery__backup'), /^最新的自动备份：/);
          assert.deepEqual(readFileSync(file), damaged);
          assert.equal(asideNames(home.appDir).length, 0);
          // The offer still works: this time the restore goes through.
          await choose(again, RECOVER);
          await page(again).toastSeen(/^已用自动备份恢复（新增 400.*）/, { timeout: 60000 });
        } else {
          await todayReady(again);
        }
        await app.close({ keepHome: true });
        holdsBackup(file, 400, '备份');
        keptAside(home.appDir, damaged);
        assert.ok(!existsSync(join(home.appDir, STAGED)), 'no staged store left');
        assert.ok(!existsSync(join(home.appDir, MARKER)), 'no marker left');
      } finally {
        await app.close();
      }
    });
  }

  // A marker settling cannot trust moves nothing, and the screen says what happened to it.
  test('a cut marker: the damaged store stays as it was, and the offer says the marker was set aside', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const damaged = damagedStore(file, 500);
    const at = Date.now() - 3_600_000;
    writeBackup(home.appDir, at, backupText(400, '备份', at));
    makeStore(join(home.appDir, STAGED), 400);
    const whole = JSON.stringify({
      staged: STAGED,
      aside: 'mirv-damaged-20250310-093000.db',
      damaged: null,
      stagedSize: 1,
      stagedTasks: 400,
    });
    const cut = whole.slice(0, Math.floor(whole.length / 2));
    writeFileSync(join(home.appDir, MARKER), cut);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await offerShown(s);
      const said = await waitFor(() => page(s).text('.store-recovery__settled'), { what: 'what the start did not finish' });
      assert.equal(
        said,
        `上次从备份恢复没有完成：恢复记录无法读取，没有移动任何文件。恢复记录已改名为 ${setAsideMarker(home.appDir, 'unreadable')}，保留在 ${home.appDir}。`,
      );
      // The offer stands: the damaged store may still be restored.
      assert.ok(await page(s).text('.store-recovery__backup'));
      await page(s).bothThemesAndNarrow('store-restore-marker-unreadable');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), damaged);
      assert.equal(readFileSync(join(home.appDir, setAsideMarker(home.appDir, 'unreadable')), 'utf8'), cut);
      assert.ok(!existsSync(join(home.appDir, MARKER)));
      assert.equal(asideNames(home.appDir).length, 0);
    } finally {
      await app.close();
    }
  });

  test("a marker that names the store's journal: mirv.db keeps every task, and the page says the marker was refused", async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 100);
    makeStore(join(home.appDir, STAGED), 400);
    const marker = markerFor(home.appDir, 'mirv.db-journal', 400);
    writeFileSync(join(home.appDir, MARKER), marker);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await todayReady(s);
      const p = page(s);
      await waitFor(async () => (await p.text('.store-notice__text')) === '上次从备份恢复没有完成', { what: 'the notice' });
      assert.equal(
        await p.text('.store-notice__detail'),
        `恢复记录与数据文件夹里的文件对不上，没有移动任何文件。恢复记录已改名为 ${setAsideMarker(home.appDir, 'refused')}，保留在 ${home.appDir}。`,
      );
      await p.bothThemesAndNarrow('store-restore-marker-refused');
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 100);
      assert.equal(readFileSync(join(home.appDir, setAsideMarker(home.appDir, 'refused')), 'utf8'), marker);
      assert.ok(!existsSync(join(home.appDir, 'mirv.db-journal')) && !existsSync(join(home.appDir, MARKER)));
    } finally {
      await app.close();
    }
  });

  test('a swap the start could not finish: the screen says so and offers only a restart', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const damaged = damagedStore(file, 500);
    writeFileSync(`${file}-wal`, "the damaged file's log");
    const at = Date.now() - 3_600_000;
    writeBackup(home.appDir, at, backupText(400, '备份', at));
    // The restored store as a commit leaves it: checked, one file, its journal folded in.
    const staged = join(home.appDir, STAGED);
    makeStore(staged, 400);
    write(staged, (db) => db.pragma('journal_mode = DELETE'));
    const aside = 'mirv-damaged-20250310-093000.db';
    const marker = markerFor(home.appDir, aside, 400);
    writeFileSync(join(home.appDir, MARKER), marker);
    // Something in the way of the damaged file's log: the swap cannot be finished.
    mkdirSync(join(home.appDir, `${aside}-wal`));
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText(DAMAGED);
      const p = page(s);
      const said = await waitFor(() => p.text('.store-recovery__settled'), { what: 'what the start did not finish' });
      assert.equal(
        said,
        `上次从备份恢复没有完成：重新打开时没能完成数据库文件的替换，文件都保持原样。请确认 ${home.appDir} 可以写入，然后重启应用，重启后会接着完成恢复。`,
      );
      assert.deepEqual(await p.texts('.store-recovery button'), ['重启应用']);
      await p.bothThemesAndNarrow('store-restore-unfinished');
      // Nothing may take the store's place before the next start: a set-aside is refused too.
      const refused = await s.invoke('store_set_aside', { path: file });
      assert.equal(refused.err, '替换还没有全部完成，重启应用后会接着完成恢复');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), damaged);
      assert.equal(readFileSync(`${file}-wal`, 'utf8'), "the damaged file's log");
      assert.equal(readFileSync(join(home.appDir, MARKER), 'utf8'), marker);
      assert.ok(existsSync(staged));
      assert.ok(!existsSync(join(home.appDir, aside)));
    } finally {
      await app.close();
    }
  });

  test('no automatic backup: a backup file or an empty store is offered; a picked file restores', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    damagedStore(file, 300);
    const picked = join(tmpdir(), `mirv-picked-${randomUUID()}.json`);
    const at = Date.now() - 7_200_000;
    writeFileSync(picked, backupText(20, '文件里的', at));
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = picked;
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText(DAMAGED);
      await s.waitText('没有找到自动备份。');
      const text = await s.bodyText();
      assert.ok(!text.includes('可以用最新的自动备份'), text);
      assert.ok(!text.includes(RECOVER), text);
      assert.ok(text.includes(PICK) && text.includes(EMPTY), text);
      await page(s).bothThemesAndNarrow('store-restore-no-backup');

      // The last choice asks first, saying where the damaged file goes.
      await choose(s, EMPTY);
      await s.waitText('确定新建');
      assert.ok((await s.bodyText()).includes(`保留在 ${home.appDir}，不会被删除`));
      await page(s).bothThemesAndNarrow('store-restore-empty-confirm');
      await choose(s, '取消');

      await choose(s, PICK);
      await waitFor(async () => (await page(s).text('.store-recovery__backup'))?.startsWith(`备份文件：${picked}（导出于 `), {
        what: 'the picked file offered',
      });
      assert.match(await page(s).text('.store-recovery__loss'), /纪念日、专注记录、每日复盘、日历订阅和任务的催促设置/);
      await page(s).bothThemesAndNarrow('store-restore-picked');
      await choose(s, RECOVER);
      await page(s).toastSeen(/^已用备份文件恢复（新增 20.*）；损坏的文件已保留为 mirv-damaged-/, { timeout: 60000 });
      await todayReady(s);
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 20);
      assert.equal(asideNames(home.appDir).length, 1);
    } finally {
      await app.close();
      rmSync(picked, { force: true });
    }
  });

  test('the empty store, confirmed: the damaged file goes aside and the program runs on a new store', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const damaged = damagedStore(file, 300);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText('没有找到自动备份。');
      await choose(s, EMPTY);
      await choose(s, '确定新建');
      await page(s).toastSeen(/^已新建空的数据库；损坏的文件已保留为 mirv-damaged-\d{8}-\d{6}\.db$/);
      await todayReady(s);
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 0);
      keptAside(home.appDir, damaged);
    } finally {
      await app.close();
    }
  });

  test('the newest automatic backup cut short: the older one is offered and restored', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    damagedStore(file, 300);
    const older = Date.now() - 2 * 86_400_000;
    const newest = Date.now() - 3_600_000;
    writeBackup(home.appDir, older, backupText(50, '较早', older));
    const whole = backupText(60, '最新', newest);
    writeBackup(home.appDir, newest, whole.slice(0, Math.floor(whole.length * 0.6)));
    const app = await startApp({ home });
    try {
      const s = app.session;
      await offerShown(s);
      const p = page(s);
      assert.match(await p.text('.store-recovery__backup'), /^较早的自动备份：/);
      const unusable = await p.texts('.store-recovery__unusable li');
      assert.equal(unusable.length, 1);
      assert.match(unusable[0], /的自动备份无法使用：不是完整的 Mirv 备份$/);
      await page(s).bothThemesAndNarrow('store-restore-older-backup');
      await choose(s, RECOVER);
      await p.toastSeen(/^已用自动备份恢复（新增 50.*）/, { timeout: 60000 });
      await todayReady(s);
      await app.close({ keepHome: true });
      holdsBackup(file, 50, '较早');
    } finally {
      await app.close();
    }
  });
  test('each backup says how many tasks it holds: an empty newest one beside an older one of 2,345; a picked FIFO is said', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    damagedStore(file, 300);
    const older = Date.now() - 2 * 86_400_000;
    const newest = Date.now() - 3_600_000;
    writeBackup(home.appDir, older, backupText(2345, '较早', older));
    // The first day's backup, written before the store held a task.
    writeBackup(home.appDir, newest, backupText(0, '最新', newest));
    const fifo = join(tmpdir(), `mirv-fifo-${randomUUID()}.json`);
    execFileSync('mkfifo', [fifo]);
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = fifo;
    const app = await startApp({ home });
    try {
      const s = app.session;
      await offerShown(s);
      const shown = await offers(s);
      assert.equal(shown.length, 2);
      assert.match(shown[0][0], /^最新的自动备份：/);
      assert.deepEqual(shown[0].slice(1), ['0 条任务', false]);
      assert.match(shown[1][0], /^较早的自动备份：/);
      assert.deepEqual(shown[1].slice(1), ['2,345 条任务', true]);
      await page(s).bothThemesAndNarrow('store-restore-counts');

      // A FIFO picked for a backup: never read (it would wait for a writer), and said why.
      await choose(s, PICK);
      await waitFor(
        async () =>
          (await page(s).text('.store-recovery__error')) ===
          '无法使用这份备份：这不是普通文件（可能是管道、设备或套接字），不能当作备份读取',
        { what: 'the FIFO refused' },
      );
      await page(s).bothThemesAndNarrow('store-restore-fifo');

      await choose(s, RECOVER);
      await page(s).toastSeen(/^已用自动备份恢复（新增 2345 /, { timeout: 60000 });
      await todayReady(s);
      await app.close({ keepHome: true });
      holdsBackup(file, 2345, '较早');
    } finally {
      await app.close();
      rmSync(fifo, { force: true });
    }
  });

  test('a backup with a link to a missing tag, a task of a missing category and one due in 1965: named before the restore, restored once confirmed; an import of it says so on screen and on the backup card', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const damaged = damagedStore(file, 300);
    const at = Date.now() - 3_600_000;
    const y1965 = new Date(1965, 5, 1, 9, 0).getTime();
    /** The three tasks from `first` on, a tag 读书, a link to it and one to a tag the backup does not hold. */
    const lossy = (first) =>
      documentText(at, {
        tasks: [
          backupTask(first, '周报', at),
          backupTask(first + 1, '分类不在的任务', at, { categoryId: 9 }),
          backupTask(first + 2, '一九六五年的任务', at, { dueAt: y1965 }),
        ],
        tags: [{ id: 1, name: '读书', color: 'brand', createdAt: at }],
        taskTags: [
          { taskId: first, tagId: 1 },
          { taskId: first, tagId: 7 },
        ],
      });
    writeBackup(home.appDir, at, lossy(1));
    const imported = join(tmpdir(), `mirv-lossy-${randomUUID()}.json`);
    writeFileSync(imported, lossy(11));
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = imported;
    const app = await startApp({ home });
    try {
      const s = app.session;
      const p = page(s);
      await offerShown(s);
      assert.deepEqual(
        (await offers(s)).map((o) => o.slice(1)),
        [['3 条任务', true]],
      );
      await choose(s, RECOVER);
      const lost =
        '恢复出的数据库会比这份备份少 1 条标签关联，所以没有替换损坏的文件。' +
        '原因：1 条标签关联的任务或标签不存在。' +
        '此外，1 个任务的分类不在备份里，已归入未分类；1 个任务的截止日期早于 1970 年，已改为没有截止日期。';
      await waitFor(async () => (await p.text('.store-recovery__short-text')) === lost, { timeout: 60000, what: 'the loss named' });
      // Nothing was swapped: the damaged file is as it was, and nothing is set aside.
      assert.deepEqual(readFileSync(file), damaged);
      assert.equal(asideNames(home.appDir).length, 0);
      await p.bothThemesAndNarrow('store-restore-shortfall');

      await choose(s, '仍然恢复');
      await p.toastSeen(
        /^已用自动备份恢复（新增 3 · .*1 个任务的截止日期早于 1970 年，已改为没有截止日期）；损坏的文件已保留为 mirv-damaged-/,
        {
          timeout: 60000,
        },
      );
      await todayReady(s);
      assert.deepEqual(rows(file, 'SELECT id, due_at AS due FROM tasks ORDER BY id'), [
        { id: 1, due: 0 },
        { id: 2, due: 0 },
        { id: 3, due: 0 },
      ]);
      assert.equal(rows(file, 'SELECT count(*) AS n FROM task_tags')[0].n, 1);
      keptAside(home.appDir, damaged);

      // An import of the same kind of file: its message stays as long as it takes to read, and on the card until the next import.
      await openBackupCard(s);
      await s.click('[data-backup-card] [data-backup-import]');
      const said =
        '导入完成：新增 3 · 更新 0 · 跳过 0 · 标签 0 · 关联 1。未导入：1 条标签关联的任务或标签不存在。' +
        '1 个任务的分类不在备份里，已归入未分类。1 个任务的截止日期早于 1970 年，已改为没有截止日期';
      await p.toastSeen(said, { timeout: 30000 });
      const note = () => p.text('[data-backup-card] [data-import-note] .backup-card__note-text');
      assert.equal(await note(), said);
      await p.bothThemesAndNarrow('backup-card-import-note');
      await p.noToast();
      assert.equal(await note(), said);
      assert.deepEqual(rows(file, 'SELECT due_at AS due FROM tasks WHERE id = 13'), [{ due: 0 }]);
    } finally {
      await app.close();
      rmSync(imported, { force: true });
    }
  });

  test('the restore of 100,000 tasks holds no more of the web process at its peak than an import of the same file', async (t) => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    damagedStore(file, 300);
    const at = Date.now() - 3_600_000;
    const text = backupText(100_000, '十万', at);
    writeBackup(home.appDir, at, text);
    const same = join(tmpdir(), `mirv-large-${randomUUID()}.json`);
    writeFileSync(same, text);
    home.env.MIRV_AUTOMATION_DIALOG_ANSWER = same;
    const app = await startApp({ home });
    try {
      const s = app.session;
      const p = page(s);
      await offerShown(s);
      assert.deepEqual(
        (await offers(s)).map((o) => o.slice(1)),
        [['100,000 条任务', true]],
      );
      const web = webProcesses(home);
      assert.ok(web.length > 0, 'the web process');
      if (!resetPeaks(web)) return t.skip('this user may not reset the peak of the web process (/proc/PID/clear_refs)');
      await choose(s, RECOVER);
      await p.toastSeen(/^已用自动备份恢复（新增 100000 /, { timeout: 180000 });
      const restorePeak = peakKiB(web);
      await todayReady(s);
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 100_000);

      await openBackupCard(s);
      resetPeaks(web);
      await s.click('[data-backup-card] [data-backup-import]');
      await p.toastSeen(/^导入完成：新增 0 · 更新 0 · 跳过 100000 /, { timeout: 180000 });
      const importPeak = peakKiB(web);
      t.diagnostic(`peak of the web process: restore ${Math.round(restorePeak / 1024)} MiB, import ${Math.round(importPeak / 1024)} MiB`);
      // The same file read the same way: the restore holds no more than the import (a tenth more for the collector's timing).
      assert.ok(restorePeak <= importPeak * 1.1, `restore ${restorePeak} KiB, import ${importPeak} KiB`);
    } finally {
      await app.close();
      rmSync(same, { force: true });
    }
  });
});
