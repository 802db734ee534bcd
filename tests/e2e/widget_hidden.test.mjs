// The desktop widget's card that the user hid: a later start makes no card and no page for it
// (nothing of it reads, runs a timer or takes memory), whatever changes meanwhile; the first time
// it is switched on its page is made and draws the store's tasks as they are then, and its clock
// and minute refresh run.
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
  // Whether the card's page is made (the driver sees every page made); back on the main page then.
  const cardPageMade = async () => {
    const made = (await s.pages()).some((u) => u.endsWith('/widget.html'));
    await s.window('index.html');
    return made;
  };

  test('has no page while hidden, whatever is written; switched on, its page draws the tasks of the moment', async () => {
    // The main page has drawn and said so: the windows made after the start are there by now,
    // but for the hidden card.
    await waitFor(async () => (await s.pageCalls()).some((c) => c.cmd === 'main_page_drawn'), { what: 'the main page drawn' });
    assert.equal(await cardPageMade(), false);
    assert.equal(isMapped(process.env, CARD), false);

    // Tasks written meanwhile and announced: nothing of the card hears them.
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
    assert.ok((await s.run(`await mirv.emit('mirv://data-changed', { kinds: ['tasks'] }); return 1;`)).ok);
    assert.equal(await cardPageMade(), false);

    // Switched on as the settings do (the flag stored, then the word): the card's page is made,
    // shows it with the tasks as they are now, and its timers run.
    assert.ok(
      (
        await s.run(
          `localStorage.setItem('mirv.widget.visible', 'true'); await mirv.emit('mirv://widget-visible', { visible: true }); return 1;`,
        )
      ).ok,
    );
    await waitFor(() => isMapped(process.env, CARD), { what: 'the card shown' });
    await widgetCalls();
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
