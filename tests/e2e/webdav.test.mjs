// The WebDAV copy in the real program against a real WebDAV server started here on 127.0.0.1
// (Apache httpd with mod_dav and Basic authentication, no CORS headers), with a stand-in Secret
// Service on the test's session bus: test connection, wrong password, a missing folder, upload
// (the file on disk is the uploaded backup), a local change, download and import, the warning
// when the remote copy is newer, a server that stalls in the body, and the password kept in the
// keyring only while the switch is on.
// The card is reached as a person reaches it: 我的 → 同步与备份.
//
// Screenshots of the card (empty, a failure, synced, the confirmation, remembered; light and dark) go to
// build/screenshots/webdav-*.png.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, utimesSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp, startPreparedApp, waitFor } from './support/harness.mjs';
import { insertTasks, rows as readRows, write as writeRows } from './support/db.mjs';
import { page } from './support/page.mjs';
import { startStandIn } from './support/stand_ins.mjs';
import { startDavServer } from './support/webdav_server.mjs';

const USER = '张三';
const PASSWORD = 'pä55 密码';
const KEYRING_SCHEMA = 'com.volenix.mirv.Secret';

describe('WebDAV copy', () => {
  let app;
  let s;
  let dav;
  let keyring;

  before(async () => {
    keyring = await startStandIn('secret_service.py');
    dav = await startDavServer({ user: USER, password: PASSWORD, folders: ['mirv'] });
    app = await startPreparedApp();
    s = app.session;
  });
  after(async () => {
    await app?.close();
    await dav?.close();
    await keyring?.close();
  });

  const dbPath = () => join(app.home.appDir, 'mirv.db');
  const rows = (sql, ...args) => readRows(dbPath(), sql, ...args);
  const write = (fn) => writeRows(dbPath(), fn);
  const remoteFile = () => join(dav.dir('mirv'), 'mirv-backup.json');

  /** Shows the card afresh: 我的 → 同步与备份 (a card already open is left first, so it reads its settings again). */
  const openCard = async () => {
    await s.window('index.html');
    await s.click('.tabbar [data-tab="mine"]');
    await waitFor(async () => kit.paneShown('mine'), {
      what: 'mine pane',
    });
    if (await s.exec('return !!document.querySelector(\'[data-pane="mine"] .settings__back\')'))
      await s.click('[data-pane="mine"] .settings__back');
    await waitFor(async () => s.exec('return !!document.querySelector(\'[data-pane="mine"] [data-mine-entry="sync"]\')'), {
      what: 'entry 同步与备份',
    });
    await s.click('[data-pane="mine"] [data-mine-entry="sync"]');
    await waitFor(() => s.exec('return !!document.querySelector("[data-card=webdav]")'), { what: 'WebDAV card' });
  };

  const kit = page(() => s);
  const { text, textIs, bothThemes } = kit;
  const field = (name) => `[data-dav-field="${name}"]`;
  const value = (name) => kit.value(field(name));
  /** Types into a field through the WebDriver keyboard (the field is emptied first). */
  const type = (name, line) => kit.type(field(name), line);
  const stored = async () => JSON.parse(await s.exec('return localStorage.getItem("mirv.webdav")'));
  const status = (want) =>
    waitFor(
      async () => {
        const t = await text('[data-dav-status]');
        return t !== null && (typeof want === 'string' ? t === want : want.test(t)) ? t : null;
      },
      { what: `status ${want}` },
    );
  const idle = () =>
    waitFor(async () => !(await s.exec('return document.querySelector("[data-dav-action=test]").disabled')), { what: 'card idle' });
  const action = async (name) => {
    await idle();
    await s.click(`[data-dav-action="${name}"]`);
  };
  const dialogTitle = async (want) => {
    try {
      return await waitFor(async () => ((await text('.modal__title')) === want ? want : null), { what: `dialog ${want}` });
    } catch (e) {
      throw new Error(`${e.message} (dialog: ${await text('.modal__title')}, status: ${await text('[data-dav-status]')})`);
    }
  };
  const keyringItems = async () => (await keyring.request('items')).items;

  const shotBoth = async (name) => {
    // No caret blinking into the picture.
    await s.exec('document.activeElement && document.activeElement.blur && document.activeElement.blur(); return true;');
    await bothThemes(`webdav-${name}`);
  };

  test('the empty card', async () => {
    await openCard();
    await textIs('[data-dav-meta]', '远端文件：（未设置） · 上次同步：从未同步');
    assert.equal(await text('[data-card=webdav] .card__label'), '云同步（WebDAV）');
    await shotBoth('empty');
  });

  test('a wrong password and a missing folder say what happened', async () => {
    await type('url', dav.url('/mirv/'));
    await type('user', USER);
    await type('password', 'wrong 密码');
    // Plain http: the card warns about it.
    await textIs('[data-dav-warn="http"]', '当前地址是 http://，密码会明文过网；建议改用 https://');
    await action('test');
    await status('认证失败：用户名或应用密码不对（不少服务要求「应用密码」而不是登录密码）');
    assert.equal(await s.exec('return document.querySelector("[data-dav-status]").dataset.davStatus'), 'bad');
    await shotBoth('error');

    await type('password', PASSWORD);
    await action('test');
    await status('连接正常，目录可访问');

    await type('url', dav.url('/missing/'));
    await action('test');
    await status('地址不对：目录或文件不存在（目录地址要以 / 结尾）');
    // An upload into it: the probe finds no file, the confirmation says one will be created,
    // and the server refuses the PUT into the missing folder.
    await action('upload');
    await dialogTitle('上传到云端？');
    assert.match(
      await text('.modal__msg'),
      /^远端还没有备份文件，上传会新建它（http:\/\/127\.0\.0\.1:\d+\/missing\/mirv-backup\.json）。$/,
    );
    await s.click('.modal__btn--primary');
    await status('上传失败：目标目录不存在（PUT 到缺失目录会 409）');
    assert.equal((await stored()).lastSyncAt, 0);
  });

  test('upload: asked first, the file on the server is the backup, the sync is recorded', async () => {
    const now = Date.now();
    const titles = ['买牛奶', '写周报', '给妈妈打电话'];
    const byTitle = write((db) =>
      insertTasks(
        db,
        titles.map((title) => ({ title })),
        { now: now - 60_000 },
      ),
    );
    const ids = titles.map((t) => byTitle[t]);
    await type('url', dav.url('/mirv/'));
    await action('upload');
    await dialogTitle('上传到云端？');
    // Cancelled: nothing is sent.
    await s.click('.modal__btn:not(.modal__btn--primary):not(.modal__btn--danger)');
    await waitFor(async () => (await text('.modal__title')) === null, { what: 'dialog closed' });
    assert.equal(existsSync(remoteFile()), false);

    await action('upload');
    await dialogTitle('上传到云端？');
    await s.click('.modal__btn--primary');
    const done = await status(/^已上传到远端 · \d+ KB$/);
    const onDisk = readFileSync(remoteFile(), 'utf8');
    assert.equal(done, `已上传到远端 · ${Math.round(onDisk.length / 1024)} KB`);
    const doc = JSON.parse(onDisk);
    assert.equal(doc.format, 'mirv-backup');
    assert.deepEqual(
      doc.tasks.map((t) => [t.id, t.title]),
      ids.map((id, i) => [id, ['买牛奶', '写周报', '给妈妈打电话'][i]]),
    );
    const after = await stored();
    assert.ok(after.lastSyncAt >= now);
    assert.equal(after.lastRemoteModified, after.lastSyncAt);
    assert.equal(after.password, '');
    assert.match(
      await text('[data-dav-meta]'),
      /^远端文件：http:\/\/127\.0\.0\.1:\d+\/mirv\/mirv-backup\.json · 上次同步：\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/,
    );
    await shotBoth('synced');
  });

  test('download: a local change, then the remote backup merged in', async () => {
    const [milk, report] = rows("SELECT id, title FROM tasks WHERE title IN ('买牛奶', '写周报') ORDER BY id");
    write((db) => {
      db.prepare('DELETE FROM tasks WHERE id = ?').run(milk.id);
      db.prepare('UPDATE tasks SET title = ?, updated_at = ? WHERE id = ?').run('写周报（已改）', Date.now() + 1000, report.id);
    });
    await action('download');
    // Not changed on the server since the upload: no hint.
    await dialogTitle('从云端导入？');
    assert.match(
      await text('.modal__msg'),
      /^下载会用远端备份覆盖本机同名数据（按 id 合并：远端更新、本机多出的条目保留）。远端大小约 \d+ KB。$/,
    );
    const before = await stored();
    await s.click('.modal__btn--danger');
    await status(/^导入完成：/);
    // The deleted task is back; the newer local change is kept.
    assert.deepEqual(rows('SELECT title FROM tasks WHERE id = ?', milk.id), [{ title: '买牛奶' }]);
    assert.deepEqual(rows('SELECT title FROM tasks WHERE id = ?', report.id), [{ title: '写周报（已改）' }]);
    const after = await stored();
    assert.ok(after.lastSyncAt >= before.lastSyncAt);
    // The remote file's Last-Modified (whole seconds) is noted.
    assert.equal(after.lastRemoteModified % 1000, 0);
  });

  test('a remote copy newer than the last sync is said louder, for a download and an upload', async () => {
    // The last sync an hour ago, the remote file changed half an hour ago (the server takes no
    // modification time from the future: it would answer with the time of the request).
    const last = Date.now() - 3_600_000;
    await s.exec(
      'const r = JSON.parse(localStorage.getItem("mirv.webdav")); r.lastSyncAt = arguments[0]; localStorage.setItem("mirv.webdav", JSON.stringify(r)); return true;',
      [last],
    );
    await openCard();
    await type('password', PASSWORD);
    const changed = new Date(last + 1_800_000);
    utimesSync(remoteFile(), changed, changed);
    await action('download');
    await dialogTitle('远端比本机新，仍要覆盖？');
    assert.match(await text('.modal__msg'), /^远端更新于 .+，本机上次同步是 .+，仍要覆盖？下载会用远端备份覆盖本机同名数据/);
    await shotBoth('confirm');
    await s.click('.modal__btn:not(.modal__btn--danger)');
    await action('upload');
    await dialogTitle('远端比本机新，仍要上传覆盖？');
    assert.equal(await text('.modal__btn--danger'), '覆盖上传');
    await s.click('.modal__btn:not(.modal__btn--danger)');
    await waitFor(async () => (await text('.modal__title')) === null, { what: 'dialog closed' });
  });

  test('a server that sends its headers and then stalls ends in the timeout text', async () => {
    // Answers HEAD at once; for GET sends the head and the first bytes of the body, then nothing.
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Length': '4096', 'Content-Type': 'application/json' });
      if (req.method === 'HEAD') return res.end();
      res.write('{"format":"mirv-backup","tasks":[');
    });
    await new Promise((res) => server.listen(0, '127.0.0.1', res));
    try {
      await type('url', `http://127.0.0.1:${server.address().port}/dav/`);
      await action('download');
      await dialogTitle('从云端导入？');
      await s.click('.modal__btn--danger');
      await waitFor(async () => (await text('[data-dav-action="download"]')) === '处理中…', { what: 'download running' });
      await status('下载失败：请求超时（12 秒无响应）：检查网络、地址与端口');
      await textIs('[data-dav-action="download"]', '下载');
    } finally {
      server.closeAllConnections();
      await new Promise((res) => server.close(res));
      await type('url', dav.url('/mirv/'));
    }
  });

  test('the keyring holds the password only while the switch is on', async () => {
    assert.deepEqual(await keyringItems(), []);
    await s.click('[data-dav-field="enabled"]');
    const item = await waitFor(async () => (await keyringItems())[0], { what: 'keyring item' });
    assert.deepEqual(item.attributes, { key: 'webdav', 'xdg:schema': KEYRING_SCHEMA });
    assert.equal(item.secret, PASSWORD);
    const record = await s.exec('return localStorage.getItem("mirv.webdav")');
    assert.ok(!record.includes('pä55'), record);
    assert.equal(JSON.parse(record).enabled, true);
    await waitFor(async () => (await text('[data-dav-warn="credentials"]')).includes('系统钥匙环'), { what: 'keyring note' });
    await shotBoth('remembered');

    // The next start reads it back.
    await app.close({ keepHome: true });
    app = await startApp({ home: app.home });
    s = app.session;
    await openCard();
    await waitFor(async () => (await value('password')) === PASSWORD, { what: 'password from the keyring' });
    await kit.valueIs(field('user'), USER);
    await action('test');
    await status('连接正常，目录可访问');

    // Switched off: the keyring forgets it; this run keeps it, the next one has none.
    await s.click('[data-dav-field="enabled"]');
    await waitFor(async () => (await keyringItems()).length === 0, { what: 'keyring emptied' });
    assert.equal(await value('password'), PASSWORD);
    await app.close({ keepHome: true });
    app = await startApp({ home: app.home });
    s = app.session;
    await openCard();
    await kit.valueIs(field('user'), USER);
    assert.equal(await value('password'), '');
  });
});
