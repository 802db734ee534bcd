// The tray menu acts on the task it names. A StatusNotifier host (the stand-in, sni_watcher.py)
// reads the menu's layout; then the page's next task changes, or mirv.db is replaced by another
// store with the same ids, and the host clicks an item of the layout it read: 完成这条 and
// 推迟到明天 act on the task that layout named where it is still in the same file, and are
// refused in words where the file is another one now. Never on the task the tray names now.
// The same with the XEmbed icon in an X11 system tray: its open menu keeps the items it was
// built with while a new next task comes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { insertTasks, rows, seed, write } from './support/db.mjs';
import { appProcesses, freshHome, startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { page } from './support/page.mjs';
import { startNotificationServer, startTrayHost, trayShown } from './support/stand_ins.mjs';
import { makeStore } from './support/stores.mjs';
import { x11 } from './support/x11.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const TRAY_OTHER_FILE = '数据库文件已被移走或替换，托盘上的这条任务来自之前的文件，没有改动它';

describe(
  'tray: an item of a menu read before acts on the task it named',
  { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' },
  () => {
    let tray;
    let notes;
    let app;
    let s;
    let dbPath;
    const { noToast, toastSeen } = page(() => s);

    before(async () => {
      tray = await startTrayHost();
      notes = await startNotificationServer();
      app = await startPreparedApp();
      s = app.session;
      dbPath = join(app.home.appDir, 'mirv.db');
      await trayShown(app);
      await s.window('index.html');
    });
    after(async () => {
      await app?.close();
      await tray?.close();
      await notes?.close();
    });

    /** The item once `pred` holds of it (its menu is read each time, as a host reads it). */
    const waitItem = (pred, what) =>
      waitFor(
        async () => {
          const item = await tray.request('item');
          return pred(item) ? item : null;
        },
        { what },
      );
    const named = (title) => waitItem((i) => i.menu[0]?.label === '下一条：' + title, `the tray names ${title}`);
    /** The dbusmenu ids of the two task items in a layout the host read. */
    const taskItems = (item) => ({
      complete: item.menu.find((e) => e.label === '完成这条').id,
      postpone: item.menu.find((e) => e.label === '推迟到明天').id,
    });
    const task = (file, id) => rows(file, 'SELECT id, title, done, due_at AS dueAt, is_all_day AS allDay FROM tasks WHERE id = ?', id)[0];

    test('the next task changes while the menu is open: 完成这条 and 推迟到明天 act on the task the menu named', async () => {
      const now = Date.now();
      // A task of today that has passed is next while nothing is still to come today.
      const { 任务X: x } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '任务X', dueAt: now - 60_000 }], { now }));
      const read = taskItems(await named('任务X'));
      // An earlier task still to come arrives (another window, an agent): the tray names it now.
      const soon = Math.min(now + 3_600_000, new Date(now).setHours(23, 58, 0, 0));
      const { 新任务: y } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '新任务', dueAt: soon }], { now }));
      await named('新任务');

      await tray.request('click', { menuId: read.complete, asRead: true });
      await waitFor(() => task(dbPath, x).done === 1, { what: '任务X completed' });
      assert.equal(task(dbPath, y).done, 0, 'the task the tray names now is left alone');

      // 推迟到明天 of a menu read while 新任务 was named, clicked after another task came first.
      const before = task(dbPath, y);
      const readY = taskItems(await named('新任务'));
      const { 更早: z } = await seed(s, dbPath, (db) => insertTasks(db, [{ title: '更早', dueAt: soon - 60_000 }], { now }));
      await named('更早');
      const zBefore = task(dbPath, z);
      await tray.request('click', { menuId: readY.postpone, asRead: true });
      await waitFor(() => task(dbPath, y).allDay === 1, { what: '新任务 moved to tomorrow' });
      assert.ok(task(dbPath, y).dueAt > before.dueAt);
      await toastSeen(/^已改到明天/);
      assert.deepEqual(task(dbPath, z), zBefore, 'the task the tray names now is left alone');
    });

    test('mirv.db replaced by a store with the same ids while the menu is open: the items of the menu read before are refused in words', async () => {
      const now = Date.now();
      const due = now - 30_000;
      // The tray names a task of the store at mirv.db's place now.
      const { 旧库任务: id } = await seed(s, dbPath, (db) => {
        // The only open task then: one of today that has passed.
        db.prepare('UPDATE tasks SET done = 1').run();
        return insertTasks(db, [{ title: '旧库任务', dueAt: due }], { now });
      });
      const read = taskItems(await named('旧库任务'));

      // Another store whose task has the same id, put in mirv.db's place as a sync tool does.
      const other = join(app.home.dir, 'other.db');
      makeStore(other);
      write(other, (db) => {
        db.prepare('INSERT INTO tasks (id, title, due_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?)').run(
          id,
          '别的库任务',
          due,
          now,
          now,
        );
      });
      const aside = join(app.home.dir, 'aside');
      mkdirSync(aside, { recursive: true });
      for (const part of ['', '-wal', '-shm']) if (existsSync(dbPath + part)) renameSync(dbPath + part, join(aside, 'mirv.db' + part));
      renameSync(other, dbPath);
      // The page reads the new store, and the tray names its task (the same id).
      await named('别的库任务');
      const theirs = task(dbPath, id);
      const ours = task(join(aside, 'mirv.db'), id);

      await tray.request('click', { menuId: read.complete, asRead: true });
      await toastSeen(TRAY_OTHER_FILE);
      await noToast();
      await tray.request('click', { menuId: read.postpone, asRead: true });
      await toastSeen(TRAY_OTHER_FILE);
      assert.deepEqual(task(dbPath, id), theirs, 'the new store is left alone');
      assert.deepEqual(task(join(aside, 'mirv.db'), id), ours, 'the store moved away is left alone');

      // The menu read now names the new store's task: its 完成这条 completes that one.
      await tray.request('click', { label: '完成这条' });
      await waitFor(() => task(dbPath, id).done === 1, { what: "the new store's task completed" });
    });
  },
);

describe(
  'tray: the XEmbed menu left open while the next task changes',
  { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' },
  () => {
    test('完成这条 in the open menu completes the task it was built with', async () => {
      const trayer = spawn(
        'trayer',
        ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '32', '--SetDockType', 'false'],
        {
          stdio: 'ignore',
        },
      );
      let app;
      try {
        await waitFor(() => x11(process.env, 'tray') !== null, { what: 'the system tray' });
        const home = freshHome();
        mkdirSync(home.appDir, { recursive: true });
        writeFileSync(join(home.appDir, 'onboarding.done'), '1');
        app = await startApp({ home });
        const s = app.session;
        const env = home.env;
        const dbPath = join(home.appDir, 'mirv.db');
        const pid = appProcesses(home)[0];
        await s.window('index.html');
        // The tray grows and moves its icons as they arrive: wait until the place holds still.
        let last = null;
        const icon = await waitFor(
          () => {
            const now = x11(env, 'icon', pid);
            const settled = now && JSON.stringify(now) === JSON.stringify(last);
            last = now;
            return settled ? now : null;
          },
          { what: 'the icon placed in the tray' },
        );
        /** Rows written into mirv.db, once the page has told the tray its next task after them. */
        const seedAndTell = async (fill) => {
          const calls = (await s.pageCalls()).length;
          const ids = await seed(s, dbPath, fill);
          await s.waitPageCall('tray_next', { after: calls });
          return ids;
        };
        const now = Date.now();
        const { 任务X: x } = await seedAndTell((db) => insertTasks(db, [{ title: '任务X', dueAt: now - 60_000 }], { now }));
        x11(env, 'click', icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), 3);
        await waitFor(() => x11(env, 'popups').length > 0, { what: 'the menu' });
        // An earlier task still to come arrives while the menu is open.
        const soon = Math.min(now + 3_600_000, new Date(now).setHours(23, 58, 0, 0));
        const { 新任务: y } = await seedAndTell((db) => insertTasks(db, [{ title: '新任务', dueAt: soon }], { now }));
        // The first item that can be chosen is 完成这条 (the line above it never can).
        x11(env, 'key', 'Down');
        x11(env, 'key', 'Return');
        await waitFor(() => rows(dbPath, 'SELECT done FROM tasks WHERE id = ?', x)[0].done === 1, { what: '任务X completed' });
        assert.equal(rows(dbPath, 'SELECT done FROM tasks WHERE id = ?', y)[0].done, 0, 'the task the tray names now is left alone');
      } finally {
        await app?.close();
        trayer.kill('SIGTERM');
      }
    });
  },
);
