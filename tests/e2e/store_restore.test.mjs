// Restoring a damaged mirv.db on the real program: the restored store is built aside and swapped
// in whole, while two agent clients keep creating tasks (every backup task and every
// acknowledged create_task is in the new store, no refused one is); a SIGKILL at each step of
// the restore (reached with the automation build's stop, MIRV_AUTOMATION_RESTORE_STOP) ends, at
// the next start, on the damaged store's offer or on the whole restored store; with no automatic
// backup the choices are a backup file or an empty store; with the newest backup cut short the
// older one is offered and restored. Screenshots (light and dark, and the 420 px window) go to
// build/screenshots/.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { backupName } from './support/dates.mjs';
import { rows } from './support/db.mjs';
import { killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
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

/** A backup document of `rows` tasks with ids 1…rows titled `${prefix} i`, exported at `at`. */
function backupText(rows, prefix, at) {
  const tasks = [];
  for (let i = 1; i <= rows; i++) {
    tasks.push({
      id: i,
      title: `${prefix} ${i}`,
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
    });
  }
  const categories = [{ id: 1, name: '工作', color: '#A93B2F', sort: 1 }];
  return JSON.stringify({
    format: 'mirv-backup',
    version: 1,
    exportedAt: at,
    appVersion: '0.31.1',
    tasks,
    tags: [],
    taskTags: [],
    categories,
  });
}

function writeBackup(appDir, at, text) {
  mkdirSync(join(appDir, 'auto-backups'), { recursive: true });
  writeFileSync(join(appDir, 'auto-backups', backupName(at)), text);
}

const asideNames = (dir) => readdirSync(dir).filter((n) => /^mirv-damaged-\d{8}-\d{6}(-\d+)?\.db$/.test(n));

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
        await killApp(home);
        await app.close({ keepHome: true });
        rmSync(signal);
        for (const name of left) assert.ok(existsSync(join(home.appDir, name)), `${name} left by the kill`);

        delete home.env.MIRV_AUTOMATION_RESTORE_STOP;
        app = await startApp({ home });
        const again = app.session;
        if (lands === 'offer') {
          await offerShown(again);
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
});
