// mirv.db where it is not as expected, on the real program: a data folder or home reached through
// a link, mirv.db itself a link, a FIFO, a folder or a link in the place of mirv.db or of its WAL
// (with and without the agent server; one in the WAL's place followed until it goes), a store
// damaged inside (pages in the middle, the first pages of `tasks`; in WAL mode and in rollback-journal mode), a data folder of mode 0500 for the
// superuser, and, run as an unprivileged user, a data folder it cannot write, another user's
// mirv.db and a read-only one (and the writable run after it). Screenshots of the notices (light and dark, and the 420 px window)
// go to build/screenshots/.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
  lstatSync,
} from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { backupName } from './support/dates.mjs';
import { BINARY, freshHome, killApp, preparedHome, ROOT, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { stopProcess } from './support/processes.mjs';
import {
  agentUp,
  callTool,
  DAMAGED,
  DAMAGED_REFUSAL,
  damages,
  enableAgent,
  makeStore,
  number,
  quickAdd,
  writeRefused,
  backupText,
} from './support/stores.mjs';

const READ_ONLY_REFUSAL = '数据库文件只读，改动无法保存';

// ---- stores -------------------------------------------------------------------------------

const walBytes = (file) => (existsSync(file + '-wal') ? readFileSync(file + '-wal') : Buffer.alloc(0));

// ---- the tests ----------------------------------------------------------------------------

describe('a data folder reached through links', () => {
  const cases = [
    {
      name: 'the data folder a link to another disk',
      make(home, disk) {
        mkdirSync(join(disk, 'mirv'), { recursive: true });
        mkdirSync(join(home.dir, 'data'), { recursive: true });
        symlinkSync(join(disk, 'mirv'), home.appDir);
        return join(disk, 'mirv');
      },
    },
    {
      name: 'the home a link',
      make(home, disk) {
        mkdirSync(join(disk, 'home', '.local', 'share'), { recursive: true });
        symlinkSync(join(disk, 'home'), join(home.dir, 'linked-home'));
        home.env.HOME = join(home.dir, 'linked-home');
        home.env.XDG_DATA_HOME = join(home.env.HOME, '.local', 'share');
        home.appDir = join(home.env.XDG_DATA_HOME, 'com.volenix.mirv');
        return join(disk, 'home', '.local', 'share', 'com.volenix.mirv');
      },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the program starts, adds a task, and the agent server reads it`, async () => {
      const home = freshHome();
      const disk = mkdtempSync(join(tmpdir(), 'mirv-disk-'));
      const real = c.make(home, disk);
      preparedHome(home);
      // A store there already: the agent server starts with the program.
      makeStore(join(real, 'mirv.db'));
      const agent = await enableAgent(home.appDir);
      const app = await startApp({ home });
      try {
        const s = app.session;
        await todayReady(s);
        assert.match(await quickAdd(s, '链接后面的任务'), /^已添加/);
        // Written at the real place, and read there by the agent server.
        await waitFor(
          () =>
            existsSync(join(real, 'mirv.db')) &&
            number(join(real, 'mirv.db'), "SELECT count(*) FROM tasks WHERE title = '链接后面的任务'") === 1,
          {
            what: 'the task in the real file',
          },
        );
        await agentUp(agent);
        const listed = await callTool(agent, 'list_tasks', { status: 'all' });
        assert.equal(listed.error, false, listed.text);
        assert.ok(listed.text.includes('链接后面的任务'), listed.text);
      } finally {
        await app.close();
        await agent.release();
        rmSync(disk, { recursive: true, force: true });
      }
    });
  }

  test('mirv.db itself a link is refused, and the file it leads to is left as it is', async () => {
    const home = preparedHome();
    const elsewhere = mkdtempSync(join(tmpdir(), 'mirv-elsewhere-'));
    const target = join(elsewhere, 'mirv.db');
    makeStore(target, 3);
    const before = readFileSync(target);
    symlinkSync(target, join(home.appDir, 'mirv.db'));
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.waitText('数据库文件是一个链接，无法打开');
      const text = await s.bodyText();
      assert.ok(text.includes(`文件位置：${join(home.appDir, 'mirv.db')}。`), text);
      assert.ok(text.includes('不会经由链接打开数据库'), text);
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(target), before);
      assert.equal(existsSync(target + '-wal'), false);
    } finally {
      await app.close();
      rmSync(elsewhere, { recursive: true, force: true });
    }
  });
});

describe('what stands in the place of mirv.db or of its WAL', () => {
  const cases = [
    {
      name: 'a FIFO as mirv.db',
      part: '',
      make: (p) => assert.equal(spawnSync('mkfifo', [p]).status, 0),
      text: '数据库文件不是普通文件，无法打开',
      cause: '原因：这个位置不是普通文件',
    },
    {
      name: 'a folder as mirv.db',
      part: '',
      make: (p) => mkdirSync(p),
      text: '数据库文件是一个文件夹，无法打开',
      cause: '原因：这个位置是一个文件夹',
    },
    {
      name: 'a link as mirv.db-wal',
      part: '-wal',
      make: (p) => symlinkSync('/tmp/somewhere-else-wal', p),
      text: '数据库的附属文件是一个链接，无法打开',
      cause: '原因：mirv.db-wal 是一个链接',
    },
    {
      name: 'a FIFO as mirv.db-wal',
      part: '-wal',
      make: (p) => assert.equal(spawnSync('mkfifo', [p]).status, 0),
      text: '数据库的附属文件不是普通文件，无法打开',
      cause: '原因：mirv.db-wal 不是普通文件',
      shots: 'store-special-file',
    },
  ];
  for (const c of cases) {
    for (const withAgent of [false, true]) {
      const follows = c.part !== '';
      const title =
        `${c.name}${withAgent ? ', the agent server enabled' : ''}: the notice names the file and what it is, and the window answers` +
        (follows ? `; once it has gone the page comes up${withAgent ? ' and the agent serves' : ''} without a restart` : '');
      test(title, async () => {
        const home = preparedHome();
        const file = join(home.appDir, 'mirv.db');
        if (c.part) makeStore(file, 3);
        const before = c.part ? readFileSync(file) : null;
        c.make(file + c.part);
        const agent = withAgent ? await enableAgent(home.appDir) : null;
        const app = await startApp({ home });
        try {
          const s = app.session;
          await s.waitText(c.text);
          const text = await s.bodyText();
          assert.ok(text.includes(`文件位置：${file}${c.part}。${c.cause}`), text);
          assert.ok(text.includes('文件保持原样，没有做任何改动。'), text);
          // The main window still answers its page, and the runtime answers the page.
          assert.equal(await s.exec('return 6 * 7'), 42);
          assert.ok((await s.run("return await mirv.invoke('app_version')")).ok);
          // Something in a log's place may go: the agent server waits for that, as for a missing store.
          const agentLine = follows
            ? `[agent] waiting for ${file}: something that is not a regular file stands at ${file}${c.part}; the server starts once it is gone`
            : '[agent] serve error: ';
          if (agent) await waitFor(() => app.log().includes(agentLine), { what: "the agent server's line" });
          else if (c.shots) await page(s).bothThemesAndNarrow(c.shots);
          if (before) assert.deepEqual(readFileSync(file), before);
          if (c.part) assert.equal(existsSync(file + '-shm'), false);
          if (follows) {
            rmSync(file + c.part);
            await todayReady(s);
            const now = await s.bodyText();
            assert.ok(!now.includes(c.text), now);
            if (agent) {
              await agentUp(agent);
              const listed = await callTool(agent, 'list_tasks');
              assert.equal(listed.error, false, listed.text);
            }
          }
          await app.close({ keepHome: true });
        } finally {
          await app.close();
          await agent?.release();
        }
      });
    }
  }
});

describe('a data folder of mode 0500', { skip: process.getuid?.() === 0 ? false : 'the superuser only' }, () => {
  test('the superuser may write it: the program starts and adds a task, as the system says', async () => {
    const home = preparedHome();
    chmodSync(home.appDir, 0o500);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await todayReady(s);
      assert.match(await quickAdd(s, '只读文件夹里的任务'), /^已添加/);
      const file = join(home.appDir, 'mirv.db');
      assert.equal(number(file, "SELECT count(*) FROM tasks WHERE title = '只读文件夹里的任务'"), 1);
      // The files the program makes are the user's alone.
      for (const p of ['', '-wal', '-shm']) assert.equal((lstatSync(file + p).mode & 0o777).toString(8), '600', `mirv.db${p}`);
    } finally {
      chmodSync(home.appDir, 0o700);
      await app.close();
    }
  });
});

describe('a store damaged inside', () => {
  for (const [where, damage] of Object.entries(damages)) {
    test(`${where}: named, nothing writes to it, and the newest automatic backup restores a new store`, async () => {
      const home = preparedHome();
      const file = join(home.appDir, 'mirv.db');
      makeStore(file, 3000);
      damage(file);
      const before = readFileSync(file);
      const agent = await enableAgent(home.appDir);
      const now = Date.now();
      mkdirSync(join(home.appDir, 'auto-backups'));
      writeFileSync(join(home.appDir, 'auto-backups', backupName(now - 3_600_000)), backupText('备份里的任务', now - 3_600_000));
      const app = await startApp({ home });
      try {
        const s = app.session;
        await s.window('index.html');
        await s.waitText(DAMAGED);
        const text = await s.bodyText();
        assert.ok(text.includes(`文件位置：${file}。文件保持原样，没有做任何改动。`), text);
        assert.ok(!text.includes('请重启应用'), text);
        await s.waitText('用这份备份恢复');
        assert.equal(await s.exec('return document.querySelector("[data-quickadd]")'), null);

        // A quick add as the page's repository sends it, a check mark of the widget, and the
        // agent's create_task: none reaches the file.
        // (The page's connection may not even be there: a file already known damaged is not opened.)
        await writeRefused(s, file);
        await s.run("window.__toggles = 0; await mirv.listen('mirv://widget-toggle', () => window.__toggles++);");
        await s.window('widget.html');
        await s.waitText('数据库文件已损坏，请在主窗口处理');
        assert.ok((await s.run("await mirv.emit('mirv://widget-toggle', { taskId: 1 }); return 1;")).ok);
        await s.window('index.html');
        await waitFor(async () => (await s.exec('return window.__toggles')) >= 1, { what: 'the widget check at the main page' });
        await agentUp(agent);
        const created = await callTool(agent, 'create_task', { title: '代理写入' });
        assert.equal(created.error, true, created.text);
        assert.ok(created.text.includes(DAMAGED_REFUSAL) || /malformed/.test(created.text), created.text);
        assert.deepEqual(readFileSync(file), before);
        assert.equal(walBytes(file).length, 0);

        if (where === 'twenty pages in the middle') await page(s).bothThemesAndNarrow('store-damaged');

        // The way out: the backup into a new store, the damaged file kept beside it.
        await s.click('.store-recovery .empty__action');
        await page(s).toastSeen(/^已用自动备份恢复（新增 1.*）；损坏的文件已保留为 mirv-damaged-\d{8}-\d{6}\.db$/);
        await todayReady(s);
        assert.equal(number(file, "SELECT count(*) FROM tasks WHERE title = '备份里的任务'"), 1);
        const aside = readdirSync(home.appDir).filter((n) => /^mirv-damaged-\d{8}-\d{6}\.db$/.test(n));
        assert.equal(aside.length, 1);
        assert.deepEqual(readFileSync(join(home.appDir, aside[0])), before);
        // The new store takes writes again, from the page and from the agent.
        assert.match(await quickAdd(s, '恢复之后'), /^已添加/);
        const again = await callTool(agent, 'create_task', { title: '恢复后代理写入' });
        assert.equal(again.error, false, again.text);
        assert.equal(number(file, "SELECT count(*) FROM tasks WHERE title IN ('恢复之后', '恢复后代理写入')"), 2);
      } finally {
        await app.close();
        await agent.release();
      }
    });
  }
  test('replaced by a sound store renamed into its place while 已损坏 shows: the page and the agent come up on it without a restart', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 3000);
    damages['twenty pages in the middle'](file);
    const before = readFileSync(file);
    const agent = await enableAgent(home.appDir);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.waitText(DAMAGED);
      // The person puts a sound copy in its place by hand, keeping the damaged one elsewhere.
      renameSync(file, join(home.appDir, 'kept-by-hand.db'));
      makeStore(file + '.new', 2);
      renameSync(file + '.new', file);
      await todayReady(s);
      const text = await s.bodyText();
      assert.ok(!text.includes(DAMAGED), text);
      assert.match(await quickAdd(s, '换好之后'), /^已添加/);
      await agentUp(agent);
      const created = await callTool(agent, 'create_task', { title: '换好之后代理写入' });
      assert.equal(created.error, false, created.text);
      assert.equal(number(file, "SELECT count(*) FROM tasks WHERE title IN ('换好之后', '换好之后代理写入')"), 2);
      assert.deepEqual(readFileSync(join(home.appDir, 'kept-by-hand.db')), before);
    } finally {
      await app.close();
      await agent.release();
    }
  });
  test('in rollback-journal mode (a copy from elsewhere): byte for byte after the start, the notice and a write attempt', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 3000);
    const db = new Database(file);
    db.pragma('journal_mode = DELETE');
    db.close();
    damages['twenty pages in the middle'](file);
    const before = readFileSync(file);
    assert.deepEqual([before[18], before[19]], [1, 1]);
    const agent = await enableAgent(home.appDir);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.waitText(DAMAGED);
      const text = await s.bodyText();
      assert.ok(text.includes(`文件位置：${file}。文件保持原样，没有做任何改动。`), text);
      await writeRefused(s, file);
      // The agent server does not start on it: its start checked the file before any switch, and
      // waits for the person's way out as it waits for a missing store.
      await waitFor(() => app.log().includes(`[agent] waiting for ${file}: the database is damaged`), {
        what: "the agent server's line",
      });
      assert.ok(!app.log().includes('[agent] serve error'), app.log());
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), before);
      for (const part of ['-wal', '-shm', '-journal']) assert.equal(existsSync(file + part), false, part);
    } finally {
      await app.close();
      await agent.release();
    }
  });
});

// ---- as an unprivileged user ----------------------------------------------------------------

const NOBODY = 65534;
const runAsRoot = process.getuid?.() === 0;
const canSwitchUser = runAsRoot && spawnSync('setpriv', ['--version']).status === 0 && !!process.env.DISPLAY;
// The program runs as nobody when the tests run as root (switched to with setpriv), and as the
// user who runs them otherwise. Files of another user can only be made by root.
const unprivileged = canSwitchUser || (!runAsRoot && !!process.env.DISPLAY);
const USER = canSwitchUser ? 'nobody' : userInfo().username;

/**
 * A per-user folder for the user nobody: the whole home nobody's, the display's cookie readable
 * to it, and a script that starts the program as nobody (with no session bus: the test's bus is
 * root's, and a bus of its own would outlive the program). Run by another user, the home is
 * theirs and the script is the program itself.
 */
function nobodyHome() {
  const home = preparedHome();
  const root = mkdtempSync(join(tmpdir(), 'mirv-nobody-'));
  if (!canSwitchUser) return { home, root, script: BINARY };
  chmodSync(root, 0o755);
  if (process.env.XAUTHORITY) {
    copyFileSync(process.env.XAUTHORITY, join(root, 'xauth'));
    chmodSync(join(root, 'xauth'), 0o644);
    home.env.XAUTHORITY = join(root, 'xauth');
  }
  const script = join(root, 'mirv-as-nobody');
  writeFileSync(
    script,
    `#!/bin/sh\nDBUS_SESSION_BUS_ADDRESS=unix:path=${join(root, 'no-bus')} exec setpriv --reuid=${NOBODY} --regid=${NOBODY} --clear-groups ${BINARY} "$@"\n`,
    { mode: 0o755 },
  );
  chmodSync(home.dir, 0o755);
  const own = (p) => {
    chownSync(p, NOBODY, NOBODY);
    if (statSync(p).isDirectory()) for (const n of readdirSync(p)) own(join(p, n));
  };
  own(home.dir);
  return { home, root, script };
}

/** Runs a command as the user the program runs as; its exit status. */
const asUser = (cmd, ...args) =>
  (canSwitchUser ? spawnSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', cmd, ...args]) : spawnSync(cmd, args))
    .status;

/** The top-level X windows by title (xwininfo; it prints UTF-8 names only in a UTF-8 locale). */
function windowTitles() {
  const r = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' } });
  return [...(r.stdout ?? '').matchAll(/^\s+0x[0-9a-f]+ "([^"]*)"/gm)].map((m) => m[1]);
}

describe('as an unprivileged user', { skip: unprivileged ? false : 'needs a display, and setpriv to run the program as nobody' }, () => {
  const foreignSkip = canSwitchUser ? false : 'needs root: a file of another user';
  const cleanups = [];
  after(() => {
    for (const c of cleanups) c();
  });

  const folderCases = [
    {
      name: 'the data folder owned by another user',
      make(appDir) {
        chownSync(appDir, 0, 0);
        chmodSync(appDir, 0o755);
      },
      cause: `原因：属于其他用户（所有者 root，当前用户 ${USER}）`,
      advice: `sudo chown -R ${USER}`,
      foreign: true,
    },
    {
      name: 'the data folder without write permission',
      make(appDir) {
        chmodSync(appDir, 0o500);
      },
      cause: `原因：权限不足（当前用户 ${USER} 不能在这里写入）`,
      advice: 'chmod u+rwx',
    },
  ];
  for (const c of folderCases) {
    test(`${c.name}: a dialog names the folder and the cause, and nothing is written`, { skip: c.foreign && foreignSkip }, async () => {
      const { home, root, script } = nobodyHome();
      cleanups.push(() => rmSync(root, { recursive: true, force: true }));
      c.make(home.appDir);
      const listed = readdirSync(home.appDir).sort();
      const child = spawn(script, [], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let stderr = '';
      child.stderr.on('data', (d) => (stderr += d));
      try {
        await waitFor(() => windowTitles().includes('岚 Mirv 无法启动'), { timeout: 30000, what: 'the start-up dialog' });
        await waitFor(() => stderr.includes(c.cause), { what: 'the dialog text in the log' });
        assert.ok(stderr.includes('[mirv] the data folder cannot be used: '), stderr);
        assert.ok(stderr.includes('岚 Mirv 无法使用数据文件夹，无法启动'), stderr);
        assert.ok(stderr.includes(`位置：${home.appDir}`), stderr);
        assert.ok(stderr.includes(c.advice), stderr);
        spawnSync('import', [
          '-window',
          'root',
          join(ROOT, 'build', 'screenshots', `store-folder-${c.cause.includes('属于') ? 'foreign' : 'locked'}.png`),
        ]);
        assert.deepEqual(readdirSync(home.appDir).sort(), listed);
      } finally {
        await stopProcess(child, { grace: 2000 });
        await killApp(home);
        chmodSync(home.appDir, 0o755);
        rmSync(home.dir, { recursive: true, force: true });
      }
    });
  }

  test(
    "another user's mirv.db: the page names the file, the owner and what to do; the file is not touched",
    { skip: foreignSkip },
    async () => {
      const { home, root, script } = nobodyHome();
      cleanups.push(() => rmSync(root, { recursive: true, force: true }));
      const file = join(home.appDir, 'mirv.db');
      makeStore(file, 3);
      chownSync(file, 0, 0);
      chmodSync(file, 0o644);
      const before = readFileSync(file);
      const app = await startApp({ home, binary: script });
      try {
        const s = app.session;
        await s.waitText('数据库文件属于其他用户，无法打开');
        const text = await s.bodyText();
        assert.ok(text.includes(`文件位置：${file}。`), text);
        assert.ok(text.includes('原因：属于其他用户（所有者 root，当前用户 nobody）'), text);
        assert.ok(text.includes(`sudo chown -R nobody "${home.appDir}"`), text);
        await page(s).bothThemesAndNarrow('store-foreign');
        await app.close({ keepHome: true });
        assert.deepEqual(readFileSync(file), before);
        assert.equal(existsSync(file + '-wal'), false);
      } finally {
        await app.close();
      }
    },
  );

  test('a read-only mirv.db opens read-only with its notice, and an add says why it was refused', async () => {
    const { home, root, script } = nobodyHome();
    cleanups.push(() => rmSync(root, { recursive: true, force: true }));
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 3);
    if (canSwitchUser) chownSync(file, NOBODY, NOBODY);
    chmodSync(file, 0o444);
    const before = readFileSync(file);
    const app = await startApp({ home, binary: script });
    try {
      const s = app.session;
      await s.waitText('数据库文件只读，改动不会被保存');
      const notice = await page(s).text('.store-notice__detail');
      assert.equal(
        notice,
        `文件位置：${file}。原因：只读（文件没有写入权限）。请给它写入权限，例如在终端运行 chmod u+w "${file}"，然后重新打开岚 Mirv。`,
      );
      await todayReady(s);
      assert.equal(await quickAdd(s, '写不进去'), `添加失败：${READ_ONLY_REFUSAL}`);
      await s.exec('document.activeElement?.blur()');
      await page(s).noToast();
      await page(s).bothThemesAndNarrow('store-read-only');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), before);
    } finally {
      await app.close();
    }
  });
  test('a read-only run, then chmod u+w as the notice says, then a writable run that adds a task; its files back at 0600', async () => {
    const { home, root, script } = nobodyHome();
    cleanups.push(() => rmSync(root, { recursive: true, force: true }));
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 3);
    if (canSwitchUser) chownSync(file, NOBODY, NOBODY);
    chmodSync(file, 0o400);
    const modes = () =>
      Object.fromEntries(
        ['', '-wal', '-shm'].map((p) => [`mirv.db${p}`, existsSync(file + p) ? (lstatSync(file + p).mode & 0o777).toString(8) : '-']),
      );
    let app = await startApp({ home, binary: script });
    try {
      const s = app.session;
      await s.waitText('数据库文件只读，改动不会被保存');
      await todayReady(s);
      await app.close({ keepHome: true });
      // SQLite made the WAL and its index at the file's own mode: read-only too.
      const afterReadOnly = modes();

      // As the notice says: chmod u+w "…mirv.db", and open the program again.
      assert.equal(asUser('chmod', 'u+w', file), 0);
      app = await startApp({ home, binary: script });
      const t = app.session;
      await todayReady(t);
      assert.equal(await t.exec("return document.querySelector('.store-notice')"), null);
      assert.match(await quickAdd(t, '又能写了'), /^已添加/);
      await app.close({ keepHome: true });
      assert.equal(number(file, "SELECT count(*) FROM tasks WHERE title = '又能写了'"), 1);
      const afterWritable = modes();
      console.log(
        `modes after the read-only run ${JSON.stringify(afterReadOnly)}, after the writable run ${JSON.stringify(afterWritable)}`,
      );
      assert.equal(afterWritable['mirv.db'], '600');
      for (const p of ['-wal', '-shm']) assert.ok(['600', '-'].includes(afterWritable[`mirv.db${p}`]), JSON.stringify(afterWritable));
    } finally {
      await app.close();
    }
  });
});
