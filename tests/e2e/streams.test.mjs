// Files as streams of the page protocol in the real program: the main page gets one-time
// addresses for paths its file access reaches, fetches a file's bytes (compressed on the way) and
// writes a file in pieces that reaches its name only with the last; another window's page gets
// no address, and an address it was shown is spent without serving it.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApp } from './support/harness.mjs';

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
