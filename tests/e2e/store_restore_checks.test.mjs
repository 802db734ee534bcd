// What a restore of a damaged mirv.db checks before it moves anything, on the real program. At
// the next start after a stop: a marker that cannot be read, that names other files, or that is
// not the user's own private file moves nothing; a restore refused after a stop had set the
// damaged store's logs aside moves them back; another program's log where one must go is named
// (only a restart is offered); a name of the damaged store's set taken by something else gives
// the whole set a free name, and Today says where the damaged file went. At the click: a backup
// replaced after the screen counted it is counted again and offered again, never restored
// unseen. Screenshots (light and dark, and the 420 px window) go to build/screenshots/.
import assert from 'node:assert/strict';
import { chownSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { backupName } from './support/dates.mjs';
import { rows, write } from './support/db.mjs';
import { killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import {
  asideNames,
  backupText,
  damagedHome,
  damagedStore,
  holdsBackup,
  keptAside,
  MARKER,
  markerFor,
  offerSaying,
  offeredCounts,
  offers,
  offerShown,
  RECOVER,
  setAsideMarker,
  settledSaid,
  STAGED,
  todayNotice,
  writeBackup,
  writeMarker,
} from './support/restores.mjs';
import { choose, DAMAGED, makeStore } from './support/stores.mjs';

describe("a restore's checks", () => {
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
    writeMarker(home.appDir, cut);
    const app = await startApp({ home });
    try {
      const s = app.session;
      assert.equal(
        await offerSaying(s),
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
    writeMarker(home.appDir, marker);
    const app = await startApp({ home });
    try {
      const { p, detail } = await todayNotice(app.session, '上次从备份恢复没有完成');
      assert.equal(
        detail,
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

  /** A restore stopped by a kill at `step`: the next start's per-user folder, its marker and the damaged store's bytes. */
  async function stoppedAt(step) {
    const { home, file, damaged } = damagedHome(500, 400);
    home.env.MIRV_AUTOMATION_RESTORE_STOP = step;
    const app = await startApp({ home });
    try {
      await offerShown(app.session);
      await choose(app.session, RECOVER);
      const signal = join(home.appDir, `restore-stopped-${step}`);
      await waitFor(() => existsSync(signal), { timeout: 60000, what: `the restore stopped at ${step}` });
      await killApp(home);
      rmSync(signal);
    } finally {
      await app.close({ keepHome: true });
    }
    delete home.env.MIRV_AUTOMATION_RESTORE_STOP;
    return { home, file, damaged, marker: JSON.parse(readFileSync(join(home.appDir, MARKER), 'utf8')) };
  }

  test('stopped after the logs went aside, then refused at the next start: the logs come back to mirv.db, and the screen says so', async () => {
    const { home, file, damaged, marker } = await stoppedAt('set-aside-log');
    const logs = ['-wal', '-shm'].filter((x) => existsSync(join(home.appDir, marker.aside + x)));
    assert.ok(logs.length > 0, 'no log went aside');
    for (const x of logs) assert.ok(!existsSync(file + x), `mirv.db${x} still in place`);
    const wal = logs.includes('-wal') ? readFileSync(join(home.appDir, `${marker.aside}-wal`)) : null;
    // A second fault: the restored store is cut short before the next start.
    const staged = join(home.appDir, STAGED);
    truncateSync(staged, Math.floor(statSync(staged).size / 2));
    const app = await startApp({ home });
    try {
      const s = app.session;
      assert.equal(
        await offerSaying(s),
        `上次从备份恢复没有完成：恢复出的数据库没有通过再次检查，没有用它替换数据库文件，上次移开的损坏文件已移回原处。恢复记录已改名为 ${setAsideMarker(home.appDir, 'refused')}，保留在 ${home.appDir}。`,
      );
      await page(s).bothThemesAndNarrow('store-restore-moved-back');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), damaged);
      if (wal) assert.deepEqual(readFileSync(`${file}-wal`), wal);
      for (const x of ['', ...logs]) assert.ok(!existsSync(join(home.appDir, marker.aside + x)), `${marker.aside}${x} left aside`);
      assert.equal(asideNames(home.appDir).length, 0);
    } finally {
      await app.close();
    }
  });

  test("another program's log at mirv.db-wal where the store's own went aside: the start names it and offers only a restart", async () => {
    const { home, file, damaged, marker } = await stoppedAt('set-aside-log');
    writeFileSync(`${file}-wal`, "another program's log");
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText(DAMAGED);
      const p = page(s);
      const said = await settledSaid(s);
      assert.equal(
        said,
        `上次从备份恢复没有完成：重新打开时没能完成数据库文件的替换：${home.appDir} 里已有 mirv.db-wal，挡住了要用的名字（它不是岚 Mirv 移开的文件，没有动它）。请把它移走或改名，然后重启应用，重启后会接着完成恢复。`,
      );
      assert.deepEqual(await p.texts('.store-recovery button'), ['重启应用']);
      await p.bothThemesAndNarrow('store-restore-unfinished');
      // Nothing may take the store's place before the next start: a set-aside is refused too.
      const refused = await s.invoke('store_set_aside', { path: file });
      assert.equal(refused.err, '替换还没有全部完成，重启应用后会接着完成恢复');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), damaged);
      assert.equal(readFileSync(`${file}-wal`, 'utf8'), "another program's log");
      assert.ok(existsSync(join(home.appDir, MARKER)) && existsSync(join(home.appDir, STAGED)));
      assert.ok(existsSync(join(home.appDir, `${marker.aside}-wal`)));
    } finally {
      await app.close();
    }
  });

  test("a name of the damaged store's set taken by something else: the start gives the whole set a free name, finishes, and Today says where it went", async () => {
    const { home, file, damaged } = damagedHome(500);
    writeFileSync(`${file}-wal`, "the damaged file's log");
    // The restored store as a commit leaves it: checked, one file, its journal folded in.
    const staged = join(home.appDir, STAGED);
    makeStore(staged, 400);
    write(staged, (db) => db.pragma('journal_mode = DELETE'));
    const aside = 'mirv-damaged-20250310-093000.db';
    writeMarker(home.appDir, markerFor(home.appDir, aside, 400));
    // Something in the way of the damaged file's log under that name.
    mkdirSync(join(home.appDir, `${aside}-wal`));
    const app = await startApp({ home });
    try {
      const { p, detail } = await todayNotice(app.session, '上次从备份恢复已在这次启动时完成');
      const now = asideNames(home.appDir);
      assert.equal(now.length, 1);
      assert.notEqual(now[0], aside);
      assert.equal(detail, `恢复出的数据库已经替换了损坏的文件；损坏的文件改名为 ${now[0]}，保留在 ${home.appDir}。`);
      await p.bothThemesAndNarrow('store-restore-finished-at-start');
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 400);
      assert.deepEqual(readFileSync(join(home.appDir, now[0])), damaged);
      assert.equal(readFileSync(join(home.appDir, `${now[0]}-wal`), 'utf8'), "the damaged file's log");
      assert.ok(statSync(join(home.appDir, `${aside}-wal`)).isDirectory());
      assert.ok(!existsSync(join(home.appDir, MARKER)) && !existsSync(staged));
    } finally {
      await app.close();
    }
  });

  test("a marker of another user with the store's own identities: nothing is swapped, and the page says the marker is not the user's", async (t) => {
    if (process.getuid() !== 0) return t.skip('only root can give a file to another user');
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 100);
    const staged = join(home.appDir, STAGED);
    makeStore(staged, 1);
    write(staged, (db) => db.pragma('journal_mode = DELETE'));
    writeMarker(home.appDir, markerFor(home.appDir, 'mirv-damaged-20250310-093000.db', 1));
    chownSync(join(home.appDir, MARKER), 65534, 65534);
    const app = await startApp({ home });
    try {
      const { p, detail } = await todayNotice(app.session, '上次从备份恢复没有完成');
      assert.equal(
        detail,
        `恢复记录不是当前用户的私有文件（可能是别的用户或程序放进来的），没有按它移动任何文件。恢复记录已改名为 ${setAsideMarker(home.appDir, 'refused')}，保留在 ${home.appDir}。`,
      );
      await p.bothThemesAndNarrow('store-restore-marker-foreign');
      await app.close({ keepHome: true });
      assert.equal(rows(file, 'SELECT count(*) AS n FROM tasks')[0].n, 100);
      assert.equal(asideNames(home.appDir).length, 0);
      assert.equal(statSync(join(home.appDir, setAsideMarker(home.appDir, 'refused'))).uid, 65534);
    } finally {
      await app.close();
    }
  });

  test('a backup replaced between the count and the click is counted again and offered again, never restored unseen', async () => {
    const { home, file, damaged, at } = damagedHome(300, 2345, '较早');
    const app = await startApp({ home });
    try {
      const s = app.session;
      const p = page(s);
      await offeredCounts(s, [['2,345 条任务', true]]);
      // Another backup renamed into its place (as a sync tool does) after the screen counted it.
      const incoming = join(home.dir, 'incoming.json');
      writeFileSync(incoming, backupText(20, '替换后', at));
      renameSync(incoming, join(home.appDir, 'auto-backups', backupName(at)));
      await choose(s, RECOVER);
      await waitFor(
        async () =>
          (await p.text('.store-recovery__error')) ===
          '这份备份在选定之后被改动过，没有用它恢复。已重新读取：现在有 20 条任务，请确认后再恢复。',
        { timeout: 60000, what: 'the change said' },
      );
      assert.deepEqual(
        (await offers(s)).map((o) => o.slice(1)),
        [['20 条任务', true]],
      );
      assert.deepEqual(readFileSync(file), damaged);
      assert.equal(asideNames(home.appDir).length, 0);
      assert.ok(!existsSync(join(home.appDir, STAGED)) && !existsSync(join(home.appDir, MARKER)));
      await p.bothThemesAndNarrow('store-restore-backup-changed');

      // Offered again with what it holds now: confirmed, that is what is restored.
      await choose(s, RECOVER);
      await p.toastSeen(/^已用自动备份恢复（新增 20 /, { timeout: 60000 });
      await todayReady(s);
      await app.close({ keepHome: true });
      holdsBackup(file, 20, '替换后');
      keptAside(home.appDir, damaged);
    } finally {
      await app.close();
    }
  });
});
