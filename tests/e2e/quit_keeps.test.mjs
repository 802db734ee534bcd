// A session that ends keeps what was just entered: a quick add submitted with Return and the
// program told to end at once (SIGTERM, SIGINT, SIGHUP, as a logout, Ctrl+C or a closed
// terminal do) ends with code 0 and the task in mirv.db with its tags (written one after the
// other once the task is in), and nothing said of a write left unfinished. A logout or Ctrl+C
// signals the whole process group (or session), the web engine's processes too: the main page
// still answers the quit. At rest, the main page answers at once: nothing is said of a quit that
// waited for it. With the agent server on, the end comes after its database connections have
// closed.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { rows } from './support/db.mjs';
import { PATIENCE, preparedHome, waitFor } from './support/harness.mjs';
import { page, withOwnProgram } from './support/page.mjs';
import { agentUp, callTool, enableAgent } from './support/stores.mjs';
import { exited } from './support/processes.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;

describe('a quit keeps what was just entered', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  // The signal goes to the program alone, or to the process group it leads (the web engine's
  // processes with it).
  const send = (proc, signal, to) => process.kill(to === 'group' ? -proc.pid : proc.pid, signal);
  const ends = [{ signal: 'SIGTERM' }, { signal: 'SIGINT' }, { signal: 'SIGHUP' }, { signal: 'SIGTERM', to: 'group' }];
  for (const { signal, to } of ends) {
    const named = to === 'group' ? `${signal} to its process group` : signal;
    test(`quick add, Return, ${named} at once: the task is in mirv.db after the end`, async () => {
      const home = preparedHome();
      const file = join(home.appDir, 'mirv.db');
      await withOwnProgram(
        home,
        async (proc, s, log) => {
          const title = `结束前添加 ${named}`;
          const tags = ['甲', '乙', '丙', '丁', '戊'];
          await page(s).type('[data-quickadd="1"]', [title, ...tags.map((t) => '#' + t)].join(' '), { enter: true });
          send(proc, signal, to);
          assert.deepEqual(await exited(proc, { timeout: PATIENCE }), { code: 0, signal: null });
          const task = rows(file, 'SELECT id FROM tasks WHERE title = ?', title);
          assert.equal(task.length, 1, log());
          const linked = rows(
            file,
            'SELECT g.name FROM task_tags l JOIN tags g ON g.id = l.tag_id WHERE l.task_id = ? ORDER BY g.name',
            task[0].id,
          );
          assert.deepEqual(
            linked.map((r) => r.name),
            [...tags].sort(),
            log(),
          );
          assert.doesNotMatch(log(), /\[mirv\] quit: /);
        },
        { ownGroup: to === 'group' },
      );
    });
  }

  // Drawn and at rest (the start's last work, its automatic backup, over): the main page answers
  // the quit with nothing left to send, and the program ends without waiting out the answer.
  for (const { signal, to } of [{ signal: 'SIGTERM' }, { signal: 'SIGTERM', to: 'group' }, { signal: 'SIGINT', to: 'group' }]) {
    const named = to === 'group' ? `${signal} to its process group` : signal;
    test(`at rest, ${named}: the main page answers the quit`, async () => {
      await withOwnProgram(
        preparedHome(),
        async (proc, s, log) => {
          await waitFor(() => s.exec("return performance.getEntriesByName('auto-backup-end').length > 0"), {
            what: "the start's work over",
          });
          send(proc, signal, to);
          assert.deepEqual(await exited(proc, { timeout: PATIENCE }), { code: 0, signal: null }, log());
          assert.doesNotMatch(log(), /did not say within/);
          assert.doesNotMatch(log(), /\[mirv\] quit: /);
        },
        { ownGroup: to === 'group' },
      );
    });
  }

  // The agent server's connections close before the end: what an agent wrote is in mirv.db, not
  // left in the write-ahead log, and the note of the logs beside it does not say that a program
  // still writes them.
  test('SIGTERM right after an agent wrote: the log copied into mirv.db, the logs note saying nothing writes', async () => {
    const home = preparedHome();
    const folder = realpathSync(home.appDir);
    const file = join(folder, 'mirv.db');
    const agent = await enableAgent(home.appDir);
    try {
      await withOwnProgram(home, async (proc, s, log) => {
        await agentUp(agent);
        const written = await Promise.all(['代理写的甲', '代理写的乙'].map((title) => callTool(agent, 'create_task', { title })));
        for (const w of written) assert.equal(w.error, false, w.text);
        proc.kill('SIGTERM');
        assert.deepEqual(await exited(proc, { timeout: PATIENCE }), { code: 0, signal: null }, log());
        const wal = `${file}-wal`;
        const note = join(folder, '.mirv.db.logs');
        assert.equal(existsSync(wal) ? statSync(wal).size : 0, 0, log());
        assert.doesNotMatch(existsSync(note) ? readFileSync(note, 'utf8') : '', /\nwriting 1\n/);
        assert.equal(rows(file, "SELECT id FROM tasks WHERE title LIKE '代理写的%'").length, 2);
      });
    } finally {
      await agent.release();
    }
  });
});
