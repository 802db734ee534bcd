// Files as streams of the page protocol in the real program: the main page gets one-time
// addresses for paths its file access reaches, fetches a file's bytes (compressed on the way) and
// writes a file in pieces that reaches its name only with the last; another window's page gets
// no address, and an address it was shown is spent without serving it.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshHome, killApp, preparedHome, startApp, waitFor } from './support/harness.mjs';
import { dayBackedUp } from './support/restores.mjs';

/** Fetches an address from the current page: {status, text} (the text decompressed when it came gzip-compressed). */
const FETCH = `
  const response = await fetch(args.url, { method: args.method ?? 'GET', body: args.body ?? undefined });
  const body = args.gzip && response.ok ? response.body.pipeThrough(new DecompressionStream('gzip')) : response.body;
  return { status: response.status, text: await new Response(body).text() };`;

describe('stream addresses', () => {
  let app;
  let docs;
  before(async () => {
    app = await startApp();
    docs = join(app.home.dir, 'docs');
    mkdirSync(docs, { recursive: true });
  });
  after(async () => {
    await app?.close();
  });

  test("a file read through an address: once, by main's page alone, after the scope admits it", async () => {
    const s = app.session;
    await s.window('index.html');
    const file = join(docs, 'backup.json');
    const text = JSON.stringify({
      format: 'mirv-backup',
      tasks: Array.from({ length: 2000 }, (_, i) => ({ id: i + 1, title: `任务 ${i}` })),
    });
    writeFileSync(file, text);
    const refused = await s.invoke('plugin:stream|open_read', { path: file });
    assert.ok(refused.err?.startsWith('forbidden path: '), JSON.stringify(refused));
    assert.deepEqual(await s.invoke('allow_fs_path', { path: file }), { ok: null });

    const first = (await s.invoke('plugin:stream|open_read', { path: file })).ok;
    assert.equal(first.size, Buffer.byteLength(text));
    assert.equal(first.encoding, 'gzip');
    assert.deepEqual(await s.run(FETCH, { url: first.url, gzip: true }), { ok: { status: 200, text } });
    assert.deepEqual(await s.run(FETCH, { url: first.url }), { ok: { status: 404, text: 'unknown, used or expired address' } });

    // Shown to the widget's page: refused there, and spent for main.
    const second = (await s.invoke('plugin:stream|open_read', { path: file })).ok;
    await s.window('widget.html');
    assert.match((await s.invoke('plugin:stream|open_read', { path: file })).err, /not allowed on window `widget`/);
    assert.deepEqual(await s.run(FETCH, { url: second.url }), { ok: { status: 403, text: 'the address belongs to another window' } });
    await s.window('index.html');
    assert.equal((await s.run(FETCH, { url: second.url })).ok.status, 404);
  });

  test('a file written in pieces reaches its name only with the last', async () => {
    const s = app.session;
    await s.window('index.html');
    const file = join(docs, 'export.md');
    writeFileSync(file, 'old');
    await s.invoke('allow_fs_path', { path: file });
    let { url } = (await s.invoke('plugin:stream|open_write', { path: file })).ok;
    for (const piece of ['# 任务清单\n', '- [ ] 写周报\n']) {
      const answer = await s.run(FETCH, { url, method: 'POST', body: piece });
      assert.equal(answer.ok.status, 200, JSON.stringify(answer));
      url = JSON.parse(answer.ok.text).next;
      assert.equal(readFileSync(file, 'utf8'), 'old');
    }
    assert.deepEqual(await s.run(FETCH, { url, method: 'PUT', body: '- [x] 交材料\n' }), {
      ok: { status: 200, text: JSON.stringify({ path: file }) },
    });
    assert.equal(readFileSync(file, 'utf8'), '# 任务清单\n- [ ] 写周报\n- [x] 交材料\n');
    assert.deepEqual(readdirSync(docs).sort(), ['backup.json', 'export.md']);

    // Dropped part way: the file stays as it was, nothing beside it.
    ({ url } = (await s.invoke('plugin:stream|open_write', { path: file })).ok);
    url = JSON.parse((await s.run(FETCH, { url, method: 'POST', body: 'new' })).ok.text).next;
    assert.equal((await s.run(FETCH, { url, method: 'DELETE' })).ok.status, 200);
    assert.equal(readFileSync(file, 'utf8'), '# 任务清单\n- [ ] 写周报\n- [x] 交材料\n');
    assert.deepEqual(readdirSync(docs).sort(), ['backup.json', 'export.md']);
  });
});

// A program killed while it writes (an export to a folder the person chose, the daily backup)
// leaves its temporary files behind; the next start removes them, wherever they lie.
describe('temporary files a killed program left', () => {
  let app;
  after(async () => {
    await app?.close();
  });

  test('are gone after the next start, and the files beside them are as they were', async () => {
    // The day's automatic backup is done: neither start writes one beside the test's writes.
    const home = dayBackedUp(freshHome());
    app = await startApp({ home });
    let s = app.session;
    await s.window('index.html');
    const docs = join(home.dir, 'docs');
    mkdirSync(docs, { recursive: true });
    const file = join(docs, 'mirv-tasks.csv');
    writeFileSync(file, 'kept');
    const backups = join(home.appDir, 'auto-backups');
    const temporaries = (dir) => readdirSync(dir).filter((n) => n.includes('.tmp-'));

    // An export and a backup under way: their first bytes sent, the rest never.
    await s.invoke('allow_fs_path', { path: file });
    const exportUrl = (await s.invoke('plugin:stream|open_write', { path: file })).ok.url;
    assert.equal((await s.run(FETCH, { url: exportUrl, method: 'POST', body: '标题,截止\n' })).ok.status, 200);
    const backupUrl = (await s.invoke('auto_backup_open', { name: 'mirv-backup-20261214-101500.json' })).ok.url;
    assert.equal((await s.run(FETCH, { url: backupUrl, method: 'POST', body: '{"format":"mirv-backup",' })).ok.status, 200);
    assert.equal(temporaries(docs).length, 1);
    assert.equal(temporaries(backups).length, 1);

    // Killed: no orderly end drops what is under way.
    await killApp(home);
    await app.close({ keepHome: true });
    app = null;
    assert.equal(temporaries(docs).length, 1, 'left behind by the killed program');
    assert.equal(temporaries(backups).length, 1);

    app = await startApp({ home });
    s = app.session;
    await s.window('index.html');
    // Removed off the event loop (a note may name a folder that does not answer), and so are
    // the notes of the writes under way; a write of this run leaves none once done.
    const ledger = join(home.appDir, 'pending-writes');
    await waitFor(() => temporaries(docs).length + temporaries(backups).length + readdirSync(ledger).length === 0, {
      what: 'the leftovers removed',
    });
    assert.equal(readFileSync(file, 'utf8'), 'kept');
    assert.ok(!existsSync(join(backups, 'mirv-backup-20261214-101500.json')));
    await s.invoke('allow_fs_path', { path: file });
    const { url } = (await s.invoke('plugin:stream|open_write', { path: file })).ok;
    assert.equal(readdirSync(ledger).length, 1);
    assert.equal((await s.run(FETCH, { url, method: 'PUT', body: '标题\n' })).ok.status, 200);
    assert.deepEqual(readdirSync(ledger), []);
    assert.equal(readFileSync(file, 'utf8'), '标题\n');
  });
});

// The notes of writes under way are the program's own: a link in their folder's place leads to
// nothing that is read or removed, and the page cannot write a note (nor a restore's marker).
describe('the notes of writes under way', () => {
  let app;
  after(async () => {
    await app?.close();
  });

  test("remove no file of the person's, whatever stands in their folder's place or the page writes", async () => {
    const home = preparedHome();
    const documents = join(home.dir, 'Documents');
    mkdirSync(documents, { recursive: true });
    // A folder of the person's, with a file of a note's name and one of a leftover's shape.
    const left = join(documents, '.paths.txt.tmp-1-1');
    const files = { 'thesis.txt': 'chapter one', 'photo.jpg': 'JPEG', '1-1': left, '.paths.txt.tmp-1-1': 'half' };
    for (const [name, text] of Object.entries(files)) writeFileSync(join(documents, name), text);
    const keptAll = () => {
      assert.deepEqual(readdirSync(documents).sort(), Object.keys(files).sort());
      for (const [name, text] of Object.entries(files)) assert.equal(readFileSync(join(documents, name), 'utf8'), text);
    };
    const ledger = join(home.appDir, 'pending-writes');
    symlinkSync(documents, ledger);

    app = await startApp({ home });
    let s = app.session;
    await waitFor(() => app.log().includes('[mirv] the notes of unfinished writes are not kept: '), { what: 'the refused ledger' });
    // A write of this run is not noted through the link either.
    const exported = join(home.dir, 'mirv-tasks.csv');
    await s.invoke('allow_fs_path', { path: exported });
    const { url } = (await s.invoke('plugin:stream|open_write', { path: exported })).ok;
    assert.equal((await s.run(FETCH, { url, method: 'PUT', body: '标题\n' })).ok.status, 200);
    keptAll();
    await app.close({ keepHome: true });
    app = null;

    // The folder of its own: a note the page would write there is refused, and so is a marker.
    rmSync(ledger);
    mkdirSync(ledger, { mode: 0o700 });
    // A real leftover of this program (its note names it) goes at the next start: the signal
    // that the notes were read.
    const crashed = join(home.dir, '.mirv-calendar.ics.tmp-4-4');
    writeFileSync(crashed, 'BEGIN:VCALENDAR');
    writeFileSync(join(ledger, '4-4'), crashed);
    app = await startApp({ home });
    s = app.session;
    await waitFor(() => !existsSync(crashed), { what: 'the leftover its note names removed' });
    for (const [path, data] of [
      [join(ledger, '5-5'), left],
      [join(ledger, 'thesis.txt'), join(documents, 'thesis.txt')],
      [join(home.appDir, 'mirv-restoring.json'), '{"staged":"mirv-restoring.db","aside":"mirv.db-journal"}'],
    ]) {
      assert.deepEqual(await s.invoke('plugin:fs|write_text_file', { path, data }), { err: `forbidden path: ${path}` });
    }
    for (const name of ['5-5', 'thesis.txt']) assert.ok(!existsSync(join(ledger, name)), name);
    assert.ok(!existsSync(join(home.appDir, 'mirv-restoring.json')));
    keptAll();
  });
});
