import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import Database from 'better-sqlite3';
import { appProcesses, freshHome, startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { reservePort } from './support/ports.mjs';
import { page } from './support/page.mjs';
import { isMapped } from './support/x11.mjs';

/** The failure page in both themes, once nothing moves and a frame has been drawn. */
const shotBoth = (s, name) => page(s).bothThemes(name);

const mode = (p) => statSync(p).mode & 0o777;

// What the program keeps to itself and what one window may do to another, on the real program.
describe('private files and per-window rights', () => {
  let app;
  before(async () => {
    app = await startPreparedApp();
  });
  after(async () => {
    await app?.close();
  });

  test("the per-user folder and the database files are the user's alone after a first start", async () => {
    const dir = app.home.appDir;
    // The harness made the folder as any program would (0755): the start tightened it.
    assert.equal(mode(dir).toString(8), '700');
    await waitFor(() => existsSync(join(dir, 'mirv.db-wal')) && existsSync(join(dir, 'mirv.db-shm')), {
      what: 'the database in WAL mode',
    });
    for (const name of ['mirv.db', 'mirv.db-wal', 'mirv.db-shm']) assert.equal(mode(join(dir, name)).toString(8), '600', name);
    // The web view's own folder too.
    assert.equal(mode(join(dir, 'EBWebView')).toString(8), '700');
  });

  test("what the main page writes through the fs service in the per-user folder is the user's alone", async () => {
    const s = app.session;
    await s.window('index.html');
    const folder = join(app.home.appDir, 'page-files', 'inner');
    const file = join(folder, 'notes.json');
    assert.deepEqual(await s.invoke('plugin:fs|mkdir', { path: folder, options: { recursive: true } }), { ok: null });
    assert.deepEqual(await s.invoke('plugin:fs|write_text_file', { path: file, data: '{"a":1}' }), { ok: null });
    assert.equal(mode(join(app.home.appDir, 'page-files')).toString(8), '700');
    assert.equal(mode(folder).toString(8), '700');
    assert.equal(mode(file).toString(8), '600');
  });

  test('the widget reaches neither the agent settings nor files it could create', async () => {
    const s = app.session;
    await s.window('widget.html');
    for (const [cmd, args] of [
      ['agent_status', {}],
      ['agent_set_config', { enabled: true, port: 18000, allowLan: true }],
      ['agent_reset_token', {}],
    ]) {
      const r = await s.invoke(cmd, args);
      assert.ok(r.err, `${cmd}: ${JSON.stringify(r)}`);
      assert.match(r.err, /only the main window/);
    }
    assert.equal(existsSync(join(app.home.appDir, 'agent.json')), false);
    for (const target of [join('crash', 'x.db'), join('EBWebView', 'sneaky', 'x.db'), 'agent.json.db']) {
      const r = await s.invoke('plugin:sql|load', { db: 'sqlite:' + join(app.home.appDir, target) });
      assert.ok(r.err, `${target}: ${JSON.stringify(r)}`);
      assert.equal(existsSync(join(app.home.appDir, target)), false, target);
    }
    assert.equal(existsSync(join(app.home.appDir, 'crash')), false);
    assert.equal(existsSync(join(app.home.appDir, 'EBWebView', 'sneaky')), false);
    // Its own reading still works.
    const own = await s.invoke('plugin:sql|load', { db: 'sqlite:' + join(app.home.appDir, 'mirv.db') });
    assert.ok(own.ok, JSON.stringify(own));
  });

  test('a page acts on its own window only', async () => {
    const s = app.session;
    const env = app.home.env;
    assert.ok(isMapped(env, '岚 Mirv'));
    await s.settingsWindow();
    const hide = await s.invoke('plugin:window|hide', { label: 'main' });
    assert.ok(hide.err, JSON.stringify(hide));
    await s.window('widget.html');
    const show = await s.invoke('plugin:window|show', { label: 'widget-settings' });
    assert.ok(show.err, JSON.stringify(show));
    // Each call was refused before it reached a window: the main window is still there, the
    // popup still hidden.
    await s.window('index.html');
    assert.ok(isMapped(env, '岚 Mirv'));
    assert.equal(isMapped(env, '卡片设置'), false);
  });

  test('a window cannot be led off to a page that is not ours', async () => {
    const s = app.session;
    await s.window('index.html');
    await s.exec('window.__stayed = "yes"');
    await s.cmd('POST', '/timeouts', { pageLoad: 5000 });
    try {
      await s.cmd('POST', '/url', { url: 'data:text/html,<title>away</title><p>away</p>' });
    } catch {
      /* the driver may report the refused navigation */
    }
    assert.match(await s.url(), /^mirv:\/\/localhost\/index\.html/);
    assert.equal(await s.exec('return window.__stayed'), 'yes');
    assert.ok((await s.invoke('app_version')).ok);
  });
});

// A database the program cannot use is left exactly as it was, with a message that says why.
describe('databases the program does not write', () => {
  async function startWith(bytesOf) {
    const home = freshHome();
    mkdirSync(home.appDir, { recursive: true });
    writeFileSync(join(home.appDir, 'onboarding.done'), '1');
    const file = join(home.appDir, 'mirv.db');
    bytesOf(file);
    const before = readFileSync(file);
    const app = await startApp({ home });
    return { app, file, before };
  }

  test('a database of version 9 is refused and left byte for byte as it was', async () => {
    const { app, file, before } = await startWith((file) => {
      const db = new Database(file);
      db.exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO tasks (title) VALUES ('来自新版本');");
      db.pragma('user_version = 9');
      db.close();
    });
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText('数据库由更新版本的岚 Mirv 创建，当前版本无法打开');
      const text = await s.bodyText();
      assert.ok(text.includes(`文件位置：${file}。`), text);
      assert.ok(text.includes('请升级到最新版本后再打开'), text);
      await shotBoth(s, 'startup-newer-database');
      // The widget reads it too, and writes nothing either.
      await s.window('widget.html');
      const r = await s.invoke('plugin:sql|load', { db: 'sqlite:' + file });
      assert.ok(r.ok, JSON.stringify(r));
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), before);
      assert.equal(existsSync(file + '-wal'), false);
    } finally {
      await app.close();
    }
  });

  test('a database of version 9 in WAL mode, with the log its program left, stays byte for byte as it was', async () => {
    let wal;
    const { app, file, before } = await startWith((file) => {
      // The newer program's files as it left them: the version and the rows still in the log.
      const source = join(file, '..', '..', 'newer.db');
      const db = new Database(source);
      db.pragma('journal_mode = WAL');
      db.pragma('wal_autocheckpoint = 0');
      db.exec("CREATE TABLE tasks (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO tasks (title) VALUES ('来自新版本');");
      db.pragma('user_version = 9');
      copyFileSync(source, file);
      copyFileSync(source + '-wal', file + '-wal');
      db.close();
      wal = readFileSync(file + '-wal');
    });
    try {
      assert.ok(wal.length > 0);
      const s = app.session;
      await s.window('index.html');
      await s.waitText('数据库由更新版本的岚 Mirv 创建，当前版本无法打开');
      await s.window('widget.html');
      const rows = await s.run(
        "await mirv.invoke('plugin:sql|load', { db: args.db }); return await mirv.invoke('plugin:sql|select', { db: args.db, query: 'SELECT title FROM tasks', values: [] });",
        { db: 'sqlite:' + file },
      );
      assert.deepEqual(rows, { ok: [{ title: '来自新版本' }] });
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), before);
      assert.deepEqual(readFileSync(file + '-wal'), wal);
    } finally {
      await app.close();
    }
  });

  test('a damaged database says so, where it is and what it can be restored from, and stays untouched', async () => {
    const { app, file, before } = await startWith((file) => writeFileSync(file, Buffer.alloc(8192, 0x5a)));
    try {
      const s = app.session;
      await s.window('index.html');
      await s.waitText('数据库文件已损坏，无法打开');
      await s.waitText('没有找到自动备份。');
      const text = await s.bodyText();
      assert.ok(text.includes(`文件位置：${file}。`), text);
      // No automatic backup here: the ways out are a backup file or an empty store.
      assert.ok(text.includes('没有找到自动备份。') && text.includes('选择备份文件…') && text.includes('新建空的数据库…'), text);
      assert.ok(!text.includes('可以用最新的自动备份'), text);
      assert.ok(!text.includes('请重启应用'), text);
      await shotBoth(s, 'startup-damaged-database');
      await app.close({ keepHome: true });
      assert.deepEqual(readFileSync(file), before);
    } finally {
      await app.close();
    }
  });
});

// Idle connections to the agent server cannot starve the rest of the program of descriptors.
describe('agent server under a 1,024 descriptor limit', () => {
  let app;
  let held;
  const sockets = [];
  before(async () => {
    app = await startPreparedApp({ fileLimit: 1024 });
  });
  after(async () => {
    for (const c of sockets) c.destroy();
    await app?.close();
    await held?.release();
  });

  test('1,100 idle connections leave the page its files and its database', async () => {
    const s = app.session;
    held = await reservePort();
    const port = held.port;
    const on = await s.invoke('agent_set_config', { enabled: true, port, allowLan: false });
    assert.ok(on.ok && on.ok.running, JSON.stringify(on));
    // Connections that never send a byte; each settles once it is open or refused.
    await Promise.all(
      Array.from(
        { length: 1100 },
        () =>
          new Promise((resolve) => {
            const c = connect(port, '127.0.0.1');
            sockets.push(c);
            c.on('connect', resolve);
            c.on('error', resolve);
            c.on('close', resolve);
          }),
      ),
    );
    // The server has taken what it takes once a ping of its own gets its answer (or a refusal).
    await waitFor(
      async () => {
        try {
          const r = await fetch(`http://127.0.0.1:${port}/api/v1/ping`);
          return r.status === 200 || r.status === 503;
        } catch {
          return false;
        }
      },
      { what: 'the agent server to answer' },
    );
    const file = join(app.home.appDir, 'probe.txt');
    const wrote = await s.invoke('plugin:fs|write_text_file', { path: file, data: '还能写' });
    assert.ok(!wrote.err, JSON.stringify(wrote));
    const read = await s.invoke('plugin:fs|read_text_file', { path: file });
    assert.ok(!read.err, JSON.stringify(read));
    const db = 'sqlite:' + join(app.home.appDir, 'mirv.db');
    assert.ok((await s.invoke('plugin:sql|load', { db })).ok);
    const rows = await s.invoke('plugin:sql|select', { db, query: 'SELECT COUNT(*) AS n FROM tasks', values: [] });
    assert.ok(rows.ok, JSON.stringify(rows));
  });
});

// A soft limit below what the system allows is raised at start: every agent connection, file
// and web view takes a descriptor.
describe('descriptor limit at start', () => {
  let app;
  before(async () => {
    app = await startPreparedApp({ softFileLimit: 512 });
  });
  after(async () => {
    await app?.close();
  });

  test('the soft limit goes up to the hard limit', async () => {
    const [pid] = appProcesses(app.home);
    assert.ok(pid, 'the program runs');
    const line = readFileSync(`/proc/${pid}/limits`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('Max open files'));
    const [soft, hard] = line.replace('Max open files', '').trim().split(/\s+/);
    assert.notEqual(soft, '512', line);
    assert.equal(soft, hard, line);
  });
});
