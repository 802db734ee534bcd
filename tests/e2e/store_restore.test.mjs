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
import { existsSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { rows, write } from './support/db.mjs';
import { appProcesses, killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import {
  asideNames,
  backupTask,
  backupText,
  damagedStore,
  documentText,
  EMPTY,
  holdsBackup,
  keptAside,
  MARKER,
  offeredCounts,
  offers,
  offerShown,
  PICK,
  RECOVER,
  RESTORE_REFUSAL,
  STAGED,
  writeBackup,
} from './support/restores.mjs';
import { agentUp, choose, connectAgent, DAMAGED, DAMAGED_REFUSAL, enableAgent } from './support/stores.mjs';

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

  // Each step of the restore, and where the next start lands after a SIGKILL there.
  const steps = [
    { step: 'import', lands: 'offer', left: [STAGED] },
    { step: 'checked', lands: 'offer', left: [STAGED] },
    { step: 'marked', lands: 'restored', left: [STAGED, MARKER] },
    { step: 'set-aside-log', lands: 'restored', left: [STAGED, MARKER] },
    { step: 'set-aside', lands: 'restored', left: [STAGED, MARKER] },
    { step: 'renamed', lands: 'restored', left: [MARKER] },
  ];
  for (const { step, lands, left } of steps) {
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
        // Until the restored file takes mirv.db's place the store is the damaged one. Once it has,
        // the path holds the whole restored store, whatever opens it meanwhile (what the record
        // says then depends on whether a reader, the widget, opened it first: not asserted).
        if (step === 'renamed') holdsBackup(file, 400, '备份');
        else assert.equal((await s.invoke('store_status', { path: file })).ok?.state, 'damaged');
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

  test('the newer automatic backups unusable, each named with its own reason: the older one is offered and restored', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    damagedStore(file, 300);
    const older = Date.now() - 2 * 86_400_000;
    const newest = Date.now() - 3_600_000;
    writeBackup(home.appDir, older, backupText(50, '较早', older));
    const whole = backupText(60, '最新', newest);
    // Newest first: cut short, of a newer version (complete), JSON that is no backup, empty.
    const unusableKinds = [
      [whole.slice(0, Math.floor(whole.length * 0.6)), '不是完整的 Mirv 备份'],
      [whole.replace('"version":1', '"version":2'), '备份版本过高，请先把岚 Mirv 更新到新版本'],
      ['{"tasks": [], "note": "another program\'s file"}', '不是 Mirv 备份'],
      ['', '文件是空的'],
    ];
    unusableKinds.forEach(([text], i) => writeBackup(home.appDir, newest - i * 3_600_000, text));
    assert.notEqual(unusableKinds[1][0], whole);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await offerShown(s);
      const p = page(s);
      assert.match(await p.text('.store-recovery__backup'), /^较早的自动备份：/);
      await waitFor(async () => (await p.texts('.store-recovery__unusable li')).length === unusableKinds.length, {
        what: 'every unusable backup named',
      });
      const unusable = await p.texts('.store-recovery__unusable li');
      unusableKinds.forEach(([, why], i) => assert.ok(unusable[i].endsWith(`的自动备份无法使用：${why}`), unusable[i]));
      // The path of the damaged file wraps inside itself at 420 px: the sentence around it stays whole.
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
      await offeredCounts(s, [['3 条任务', true]]);
      await choose(s, RECOVER);
      const lost =
        '恢复出的数据库会比这份备份少 1 条标签关联，所以没有替换损坏的文件。' +
        '原因：1 条标签关联的任务或标签不存在。' +
        '此外，1 个任务的分类不在备份里，恢复后会归入未分类；1 个任务的截止日期早于 1970 年，恢复后会改为没有截止日期。';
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
        '已导入但有改动：1 个任务的分类不在备份里，已归入未分类；1 个任务的截止日期早于 1970 年，已改为没有截止日期';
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
      await offeredCounts(s, [['100,000 条任务', true]]);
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
