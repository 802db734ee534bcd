// A session that ends keeps what was just entered: a quick add submitted with Return and the
// program told to end at once (SIGTERM, SIGINT, SIGHUP, as a logout, Ctrl+C or a closed
// terminal do) ends with code 0 and the task in mirv.db, and nothing said of a write left
// unfinished.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { rows } from './support/db.mjs';
import { attachApp, BINARY, killApp, preparedHome, removeHome } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { reservePort } from './support/ports.mjs';
import { exited } from './support/processes.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;

describe('a quit keeps what was just entered', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`quick add, Return, ${signal} at once: the task is in mirv.db after the end`, async () => {
      const home = preparedHome();
      const file = join(home.appDir, 'mirv.db');
      // Started here, not by the driver, so that its end is the test's to see.
      const held = await reservePort();
      const target = `127.0.0.1:${held.port}`;
      const proc = spawn(BINARY, [], { env: { ...home.env, WEBKIT_INSPECTOR_SERVER: target }, stdio: ['ignore', 'ignore', 'pipe'] });
      let log = '';
      proc.stderr.on('data', (d) => (log += d));
      let app;
      try {
        app = await attachApp(home.env, target);
        const s = app.session;
        await todayReady(s);
        const title = `结束前添加 ${signal}`;
        await page(s).type('[data-quickadd="1"]', title, { enter: true });
        proc.kill(signal);
        assert.deepEqual(await exited(proc, { timeout: 60000 }), { code: 0, signal: null });
        assert.deepEqual(
          rows(file, 'SELECT title FROM tasks WHERE title = ?', title).map((r) => r.title),
          [title],
          log,
        );
        assert.doesNotMatch(log, /\[mirv\] quit: /);
      } finally {
        await app?.close();
        proc.kill('SIGKILL');
        await held.release();
        await killApp(home);
        await removeHome(home);
      }
    });
  }
});
