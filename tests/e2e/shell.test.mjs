import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshHome, PATIENCE, startApp, waitFor } from './support/harness.mjs';
import { exited } from './support/processes.mjs';
import { dayBackedUp } from './support/restores.mjs';
import { startTrayHost, trayNextTask } from './support/stand_ins.mjs';

/** Sends one request to a stream address from the current page: {status, text}. */
const SEND = `
  const response = await fetch(args.url, { method: args.method, body: args.body });
  return { status: response.status, text: await response.text() };`;

describe('shell: tray, crash log, backup store, first-run marker', () => {
  let app;
  let tray;
  before(async () => {
    tray = await startTrayHost();
    // The day's automatic backup is done: the program writes none while the tests read and write
    // the backup folder.
    app = await startApp({ home: dayBackedUp(freshHome()) });
  });
  after(async () => {
    await app?.close();
    await tray?.close();
  });

  test('the tray starts with no next task', async () => {
    const it = await waitFor(
      async () => {
        const r = await tray.request('item');
        return r.menu.length ? r : null;
      },
      { what: 'tray item' },
    );
    assert.equal(it.title, '岚 Mirv');
    assert.equal(it.tooltip.title, '今天没安排了');
    const labels = it.menu.map((m) => m.label);
    assert.deepEqual(labels.filter(Boolean), [
      '今天没安排了',
      '完成这条',
      '推迟到明天',
      '打开 Mirv',
      '新建任务',
      '暂停提醒（今天）',
      '开机自启',
      '退出',
    ]);
    const complete = it.menu.find((m) => m.label === '完成这条');
    assert.equal(complete.enabled, false);
  });

  test('tray_next sets the label and tooltip, and 完成这条 emits the stored id', async () => {
    const s = app.session;
    await s.window('index.html');
    // The page sends its own next task once its data layer is up; let that pass first.
    await s.run(`window.__done = []; await mirv.listen('mirv://tray-complete-next', (e) => window.__done.push(e.payload));`);
    await waitFor(() => existsSync(join(app.home.appDir, 'mirv.db')), { what: 'database' });
    await s.waitPageCall('tray_next');
    assert.deepEqual(await s.invoke('tray_next', { taskId: 42, label: '下一条：写周报', tooltip: '下一条：写周报 10:00' }), { ok: null });
    const it = await trayNextTask(tray, '下一条：写周报');
    assert.equal(it.tooltip.title, '下一条：写周报 10:00');
    assert.equal(it.menu[0].label, '下一条：写周报');
    assert.equal(it.menu.find((m) => m.label === '完成这条').enabled, true);
    await tray.request('click', { label: '完成这条' });
    await waitFor(async () => (await s.exec('return window.__done.length')) === 1, { what: 'tray-complete-next' });
    assert.deepEqual(await s.exec('return window.__done'), [42]);
    // No task again: the item is disabled and a click emits nothing.
    assert.deepEqual(await s.invoke('tray_next', { taskId: -3, label: '今天没安排了', tooltip: '今天没安排了' }), { ok: null });
    await waitFor(
      async () => {
        const i = await tray.request('item');
        return i.menu.find((m) => m.label === '完成这条')?.enabled === false;
      },
      { what: 'disabled item' },
    );
    // 新建任务 shows main and tells the page.
    await s.run(`window.__newTask = []; await mirv.listen('mirv://tray-new-task', (e) => window.__newTask.push(e.payload));`);
    await tray.request('click', { label: '新建任务' });
    await waitFor(async () => (await s.exec('return window.__newTask.length')) === 1, { what: 'tray-new-task' });
    assert.deepEqual(await s.exec('return window.__newTask'), [null]);
    const bad = await s.invoke('tray_next', { label: 'x', tooltip: 'y' });
    assert.equal(bad.err, 'invalid args `taskId` for command `tray_next`: command tray_next missing required key taskId');
  });

  test('script errors reach the crash log', async () => {
    const s = app.session;
    await s.window('index.html');
    const before = await s.invoke('crash_status');
    assert.ok(before.ok, JSON.stringify(before));
    assert.deepEqual(await s.invoke('log_crash', { kind: 'error', message: '测试 😀', stack: 'at x', context: '{}' }), { ok: null });
    const crashDir = join(app.home.appDir, 'crash');
    const files = readdirSync(crashDir).filter((f) => /^crash-\d{8}-\d{6}-\d{3}\.json$/.test(f));
    assert.equal(files.length, 1);
    const rec = JSON.parse(readFileSync(join(crashDir, files[0]), 'utf8'));
    assert.deepEqual(Object.keys(rec), [
      'v',
      'app',
      'version',
      'platform',
      'osVersion',
      'device',
      'at',
      'kind',
      'message',
      'stack',
      'context',
    ]);
    assert.equal(rec.message, '测试 😀');
    assert.equal(rec.version, '0.31.1');
    // A text cut inside a surrogate pair still leaves a record.
    const cut = await s.run(
      `return await mirv.invoke('log_crash', { kind: 'error', message: '😀'.slice(0, 1) + 'tail', stack: '', context: '' });`,
    );
    assert.deepEqual(cut, { ok: null });
    assert.equal(readdirSync(crashDir).length, 2);

    // Export: refused outside the scope, written once main allows the destination.
    const dest = join(app.home.dir, 'crash-copy.json');
    const refused = await s.invoke('crash_export', { dest });
    assert.ok(refused.err?.startsWith('forbidden path: '), JSON.stringify(refused));
    assert.deepEqual(await s.invoke('allow_fs_path', { path: dest }), { ok: null });
    const exported = await s.invoke('crash_export', { dest });
    assert.ok(typeof exported.ok === 'string' && /^crash-\d{8}-\d{6}-\d{3}\.json$/.test(exported.ok), JSON.stringify(exported));
    assert.equal(readFileSync(dest, 'utf8'), readFileSync(join(crashDir, exported.ok), 'utf8'));
    const status = await s.invoke('crash_status');
    assert.ok(status.ok, JSON.stringify(status));
  });

  test('backup store and first-run marker', async () => {
    const s = app.session;
    await s.window('index.html');
    // The day's backup, there before the start.
    const existing = (await s.invoke('auto_backup_list')).ok;
    assert.equal(existing.length, 1);
    assert.deepEqual(await s.invoke('onboarding_status'), { ok: false });
    assert.deepEqual(await s.invoke('onboarding_mark'), { ok: null });
    assert.deepEqual(await s.invoke('onboarding_status'), { ok: true });
    assert.equal(readFileSync(join(app.home.appDir, 'onboarding.done'), 'utf8'), '1');

    // Written as the page writes its daily backup: a one-time address, the bytes in pieces, the
    // file under its name only with the last.
    const name = 'mirv-backup-20261214-101500.json';
    const file = join(app.home.appDir, 'auto-backups', name);
    let { url } = (await s.invoke('auto_backup_open', { name })).ok;
    const first = await s.run(SEND, { url, method: 'POST', body: '{"format":' });
    assert.equal(first.ok.status, 200, JSON.stringify(first));
    assert.ok(!existsSync(file));
    url = JSON.parse(first.ok.text).next;
    assert.deepEqual(await s.run(SEND, { url, method: 'PUT', body: '"mirv-backup"}' }), {
      ok: { status: 200, text: JSON.stringify({ path: file }) },
    });
    assert.equal(readFileSync(file, 'utf8'), '{"format":"mirv-backup"}');
    assert.deepEqual(await s.invoke('auto_backup_list'), { ok: [...existing, name].sort() });
    // The command that takes the whole text in one message writes the same way, under the same names.
    assert.deepEqual(await s.invoke('auto_backup_write', { name, text: '{}' }), { ok: file });
    assert.equal(readFileSync(file, 'utf8'), '{}');
    for (const cmd of ['auto_backup_open', 'auto_backup_write'])
      assert.deepEqual(await s.invoke(cmd, { name: '../evil.json', text: 'x' }), { err: 'bad backup name' });
    assert.deepEqual(await s.invoke('auto_backup_delete', { names: [name, 'nope.json'] }), { ok: null });
    assert.deepEqual(await s.invoke('auto_backup_list'), { ok: existing });
    assert.ok(!existsSync(join(app.home.appDir, 'evil.json')));
    assert.deepEqual(
      readdirSync(join(app.home.appDir, 'auto-backups')).filter((n) => n.includes('.tmp-')),
      [],
    );
  });

  test('the widget and its settings window may not write or delete backups nor set the tray, but may log a crash', async () => {
    const s = app.session;
    await s.window('index.html');
    const existing = (await s.invoke('auto_backup_list')).ok;
    const future = 'mirv-backup-20990101-000000.json';
    try {
      for (const page of ['widget.html', 'settings.html']) {
        if (page === 'settings.html') await s.settingsWindow();
        else await s.window(page);
        const label = page === 'widget.html' ? 'widget' : 'widget-settings';
        const refused = (cmd) => ({ err: `${cmd} refused for window \`${label}\`: only the main window may call it` });
        assert.deepEqual(await s.invoke('auto_backup_write', { name: future, text: '{}' }), refused('auto_backup_write'));
        assert.deepEqual(await s.invoke('auto_backup_delete', { names: existing }), refused('auto_backup_delete'));
        assert.deepEqual(await s.invoke('tray_next', { taskId: 1, label: 'x', tooltip: 'x' }), refused('tray_next'));
        assert.deepEqual(await s.invoke('log_crash', { kind: 'error', message: `e2e: from ${label}`, stack: '', context: '' }), {
          ok: null,
        });
      }
    } finally {
      await s.window('index.html');
    }
    assert.deepEqual(await s.invoke('auto_backup_list'), { ok: existing });
    assert.ok(!existsSync(join(app.home.appDir, 'auto-backups', future)));
  });
});

describe('quit from the tray', () => {
  test('退出 ends the process with exit code 0', async () => {
    const { spawn } = await import('node:child_process');
    const { BINARY, freshHome, killApp } = await import('./support/harness.mjs');
    const tray = await startTrayHost();
    const home = freshHome();
    const proc = spawn(BINARY, [], { env: home.env, stdio: 'ignore' });
    try {
      await waitFor(
        async () => {
          const r = await tray.request('item');
          return r.tooltip?.title === '今天没安排了';
        },
        { what: 'tray item' },
      );
      // The program may end before it answers the click: the tray host takes that as done.
      await tray.request('click', { label: '退出' });
      const result = await exited(proc, { timeout: PATIENCE });
      if (result === null) {
        // Say where it hangs.
        const { spawnSync } = await import('node:child_process');
        const g = spawnSync('gdb', ['-p', String(proc.pid), '-batch', '-ex', 'thread apply all bt 15'], { encoding: 'utf8' });
        console.error(g.stdout);
      }
      assert.deepEqual(result, { code: 0, signal: null });
    } finally {
      proc.kill('SIGKILL');
      await tray.close();
      await killApp(home);
      const { rmSync } = await import('node:fs');
      rmSync(home.dir, { recursive: true, force: true });
    }
  });
});

describe('the end of a session', () => {
  test('SIGTERM ends the program as 退出 does: the writes the page sent land, the agent stops, exit code 0', async () => {
    const { preparedHome } = await import('./support/harness.mjs');
    const { agentUp, enableAgent } = await import('./support/stores.mjs');
    const { rows } = await import('./support/db.mjs');
    const { withOwnProgram } = await import('./support/page.mjs');
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const agent = await enableAgent(home.appDir);
    try {
      // Started here, not by the driver, so that its end is the test's to see.
      await withOwnProgram(home, async (proc, s, log) => {
        await agentUp(agent);
        // 2,000 writes sent one after the other, none waited for; the answer of a command sent
        // after them says that each has reached the SQL service (messages are taken in order).
        const sent = await s.run(
          `await mirv.invoke('plugin:sql|load', { db: args.db });
           window.__ends = [];
           for (let i = 1; i <= 2000; i++)
             window.__ends.push(mirv.invoke('plugin:sql|execute', {
               db: args.db, query: 'INSERT INTO tasks (title, created_at, updated_at) VALUES ($1, 1, 1)', values: ['结束前 ' + i] }));
           await mirv.invoke('app_version');
           return true;`,
          { db: 'sqlite:' + file },
        );
        assert.deepEqual(sent, { ok: true });
        proc.kill('SIGTERM');
        assert.deepEqual(await exited(proc, { timeout: 120000 }), { code: 0, signal: null });
        assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title LIKE '结束前 %'")[0].n, 2000);
        assert.match(log(), /\[agent\] shutdown/);
      });
    } finally {
      await agent.release();
    }
  });
});

describe('one instance per user', () => {
  test("a second start's startup id reaches the running copy: its launch is completed and the main window activated with its time", async () => {
    const { spawnSync } = await import('node:child_process');
    const { BINARY, startApp: start } = await import('./support/harness.mjs');
    const { startWindowManager, watchLaunches, x11 } = await import('./support/x11.mjs');
    const { startTrayHost, trayShown } = await import('./support/stand_ins.mjs');
    const TITLE = '岚 Mirv';
    const wm = await startWindowManager();
    // A tray to close the main window into (without one, the close ends the program).
    const tray = await startTrayHost();
    const app = await start();
    await trayShown(app);
    const launches = await watchLaunches();
    const env = app.home.env;
    const mainId = () => x11(env, 'state').windows.find((w) => w.name === TITLE && w.types.length)?.id;
    // Started again from a launcher: the desktop gave the start an id whose end is the time of the click.
    const startAgain = (startupId) => {
      const second = spawnSync(BINARY, [], { env: { ...env, DESKTOP_STARTUP_ID: startupId }, timeout: PATIENCE });
      assert.equal(second.status, 0, String(second.stderr));
    };
    const launchEnded = (id, time) =>
      waitFor(
        () =>
          launches.seen.some((m) => m.startup === `remove: ID="${id}"`) &&
          launches.seen.some((m) => m.activate === mainId() && m.source === 1 && m.time === time),
        { what: `the launch ${id} completed and the window activated at ${time}: ${JSON.stringify(launches.seen)}` },
      );
    try {
      await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown' });
      // The window is shown: the launch ends at once, and the window is raised with the click's time.
      startAgain('menu-7-e2e-mirv-0_TIME4242');
      await launchEnded('menu-7-e2e-mirv-0_TIME4242', 4242);
      // The window is in the tray: it carries the id when it is shown, and that show ends the launch.
      x11(env, 'close', TITLE);
      await waitFor(() => !x11(env, 'shown', TITLE), { what: 'main hidden' });
      startAgain('menu-8-e2e-mirv-0_TIME5151');
      await launchEnded('menu-8-e2e-mirv-0_TIME5151', 5151);
      await waitFor(() => x11(env, 'shown', TITLE), { what: 'main shown again' });
      // Each launch was completed once.
      assert.equal(launches.seen.filter((m) => m.startup?.includes('menu-7-e2e')).length, 1, JSON.stringify(launches.seen));
    } finally {
      await launches.stop();
      await app.close();
      await tray.close();
      await wm.stop();
    }
  });

  test('200 connections a local process holds open on the instance socket (and opens again when closed) keep no second start from handing over', async () => {
    const { spawnSync } = await import('node:child_process');
    const { connect } = await import('node:net');
    const { BINARY, startApp: start } = await import('./support/harness.mjs');
    const app = await start();
    const held = [];
    let stopping = false;
    // Each connection closed by the program is opened again at once.
    const socket = join(app.home.appDir, 'mirv.sock');
    const hold = () => {
      const c = connect(socket);
      c.on('error', () => undefined);
      c.on('close', () => {
        if (!stopping) held.push(hold());
      });
      return c;
    };
    try {
      for (let i = 0; i < 200; i++) {
        const c = hold();
        held.push(c);
        await new Promise((res, rej) => c.once('connect', res).once('error', rej));
      }
      const second = spawnSync(BINARY, [], { env: app.home.env, timeout: PATIENCE });
      assert.equal(second.status, 0, String(second.stderr));
    } finally {
      stopping = true;
      for (const c of held) c.destroy();
      await app.close();
    }
  });

  test('a start that cannot hand over says why on stderr and in a notification', async () => {
    const { spawn } = await import('node:child_process');
    const { mkdirSync, rmSync } = await import('node:fs');
    const { BINARY, freshHome } = await import('./support/harness.mjs');
    const { startNotificationServer } = await import('./support/stand_ins.mjs');
    const notifications = await startNotificationServer();
    const home = freshHome();
    mkdirSync(home.appDir, { recursive: true });
    // The lock is held by a process that never answers on the socket (its own process group,
    // ended as a whole).
    const holder = spawn('flock', [join(home.appDir, 'mirv.lock'), 'sh', '-c', 'echo locked; exec sleep 600'], {
      stdio: ['ignore', 'pipe', 'ignore'],
      detached: true,
    });
    try {
      await new Promise((res, rej) => {
        holder.stdout.once('data', res);
        holder.once('exit', () => rej(new Error('flock ended')));
      });
      const proc = spawn(BINARY, [], { env: home.env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      proc.stderr.on('data', (d) => (stderr += d));
      const code = await new Promise((res) => proc.on('exit', (c) => res(c)));
      assert.equal(code, 101);
      assert.match(stderr, /^\[mirv\] panic: error while building the application: another instance holds the lock but does not answer$/m);
      const { notifications: shown } = await notifications.request('list');
      assert.equal(shown.length, 1, JSON.stringify(shown));
      assert.equal(shown[0].summary, '岚 Mirv');
      assert.equal(shown[0].body, '岚 Mirv 已在运行，但没有回应，这次没能打开它。请稍后再试，或结束正在运行的岚 Mirv 后重新打开。');
    } finally {
      process.kill(-holder.pid, 'SIGKILL');
      await notifications.close();
      rmSync(home.dir, { recursive: true, force: true });
    }
  });
});
