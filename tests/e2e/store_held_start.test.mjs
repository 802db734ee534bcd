// A store another program holds with an exclusive lock when the program starts: the main window
// names it, and the open that said so refused at once for that lock (the kernel's answer about
// the file) instead of waiting out the busy timeout at each step; once the other program lets
// go, the page opens the store by itself.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { rows } from './support/db.mjs';
import { killApp, preparedHome, removeHome, startApp } from './support/harness.mjs';
import { todayReady } from './support/page.mjs';
import { holdStore, makeStore, quickAdd, toRollbackJournal } from './support/stores.mjs';

const HELD = '另一个程序正在使用数据库文件，正在等它用完';

describe('a store held with an exclusive lock at the start', () => {
  test('is named by the refusal of the lock itself, and opened once it lets go', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    makeStore(file, 20);
    toRollbackJournal(file);
    const holder = await holdStore(file, 'exclusive');
    let app;
    try {
      const before = readFileSync(file);
      app = await startApp({ home });
      const s = app.session;
      await s.window('index.html');
      await s.waitText(HELD, 60000);
      // What the open answers while the lock is held: the lock's own words, not a busy timeout
      // run out at the header, the check or the switch to WAL.
      const refused = await s.run(`return await mirv.invoke('plugin:sql|load', { db: args.db }).then(() => 'opened', (e) => String(e));`, {
        db: 'sqlite:' + file,
      });
      assert.ok(refused.ok.includes('another program holds an exclusive lock on it'), JSON.stringify(refused));
      assert.deepEqual(readFileSync(file), before);

      assert.deepEqual(await holder.letGo(), { code: 0, signal: null });
      await todayReady(s);
      assert.match(await quickAdd(s, '让开之后'), /^已添加/);
      await app.close({ keepHome: true });
      app = undefined;
      assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title = '让开之后'")[0].n, 1);
    } finally {
      await holder.letGo();
      await app?.close({ keepHome: true });
      await killApp(home);
      await removeHome(home);
    }
  });
});
