// The desktop widget's card that the user hid: a later start shows no card, and its page reads
// nothing and runs no timer while it stays hidden, whatever changes meanwhile; the first time it
// is shown it draws the store's tasks as they are then, and its clock and minute refresh run.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pageReady, startApp, startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { insertTasks, write } from './support/db.mjs';
import { isMapped } from './support/x11.mjs';

const CARD = '岚 Mirv 小组件';

describe('the hidden widget card', () => {
  let app;
  let s;

  before(async () => {
    // A first run in which the user hides the card: the flag is stored for the next start.
    const first = await startPreparedApp();
    // The card's page comes once the main page has drawn; the flag goes to it once it listens.
    await waitFor(
      async () => {
        await pageReady(first.session, 'widget.html');
        return (await first.session.pageCalls()).some((c) => c.cmd === 'plugin:event|listen' && c.event === 'mirv://widget-visible');
      },
      { what: 'the widget listening' },
    );
    await first.session.window('index.html');
    assert.ok((await first.session.run(`await mirv.emit('mirv://widget-visible', { visible: false }); return 1;`)).ok);
    await waitFor(async () => first.session.exec(`return localStorage.getItem('mirv.widget.visible') === 'false'`), {
      what: 'the hidden flag stored',
    });
    await first.close({ keepHome: true });
    app = await startApp({ home: first.home });
    s = app.session;
  });
  after(async () => {
    await app?.close();
  });

  const widgetCalls = async () => {
    await pageReady(s, 'widget.html');
    return s.pageCalls();
  };
  const intervals = () => s.exec('return window.__MIRV_TEST__.intervals()');

  test('reads nothing and runs no timer while hidden; its first show draws the tasks of the moment', async () => {
    await waitFor(async () => (await widgetCalls()).some((c) => c.cmd === 'plugin:event|listen' && c.event === 'mirv://widget-visible'), {
      what: 'the widget listening',
    });
    assert.equal(isMapped(process.env, CARD), false);
    const sql = (calls) => calls.filter((c) => c.cmd.startsWith('plugin:sql|'));
    assert.deepEqual(sql(await widgetCalls()), []);
    assert.deepEqual(
      (await intervals()).filter((ms) => ms === 1000 || ms === 60000),
      [],
    );
    assert.equal(await s.exec('return document.querySelectorAll(".widget__row, .widget__ring, .widget__list").length'), 0);

    // Tasks written meanwhile and announced: the hidden card does not read them.
    const now = Date.now();
    const day = new Date(now);
    day.setHours(23, 0, 0, 0);
    write(join(app.home.appDir, 'mirv.db'), (db) =>
      insertTasks(
        db,
        [
          { title: '隐藏时写入的任务', dueAt: day.getTime() },
          { title: '另一条今天的任务', dueAt: day.getTime() + 60_000, priority: 1 },
        ],
        { now },
      ),
    );
    // The widget page's own handler gets the event first; a read it starts is posted before the
    // next task of its loop, when this listener answers.
    await widgetCalls();
    assert.ok(
      (await s.run(`window.__changeSeen = new Promise((res) => mirv.once('mirv://data-changed', () => setTimeout(res, 0))); return 1;`)).ok,
    );
    await s.window('index.html');
    assert.ok((await s.run(`await mirv.emit('mirv://data-changed', { kinds: ['tasks'] }); return 1;`)).ok);
    await s.window('widget.html');
    assert.ok((await s.run('await window.__changeSeen; return 1;')).ok);
    assert.deepEqual(sql(await s.pageCalls()), [], 'the hidden card read after a change');

    // Shown: the card appears with the tasks as they are now, and its timers run.
    await s.window('index.html');
    assert.ok((await s.run(`await mirv.emit('mirv://widget-visible', { visible: true }); return 1;`)).ok);
    await waitFor(() => isMapped(process.env, CARD), { what: 'the card shown' });
    await s.window('widget.html');
    await s.waitText('隐藏时写入的任务');
    await waitEqual(
      () => s.exec('return [...document.querySelectorAll(".widget__row-title")].map((e) => e.textContent)'),
      ['隐藏时写入的任务', '另一条今天的任务'],
      { what: 'the rows' },
    );
    await waitEqual(() => s.exec('return document.querySelector(".widget__head-count")?.textContent'), '0/2', { what: 'the count' });
    await waitEqual(async () => (await intervals()).filter((ms) => ms === 1000 || ms === 60000).sort((a, b) => a - b), [1000, 60000], {
      what: 'the timers',
    });
  });
});
