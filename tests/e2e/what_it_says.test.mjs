// What the program says, checked on the real program: a write refused because another program
// holds mirv.db (a second process keeps a write transaction open) says so in the page's words,
// and WebKit's context menus carry none of a browser's items (back, forward, reload), read from
// the automation build's account of each menu and from the X server.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { rows } from './support/db.mjs';
import { preparedHome, startApp, waitFor } from './support/harness.mjs';
import { page, todayReady } from './support/page.mjs';
import { holdStore, quickAdd } from './support/stores.mjs';
import { startWindowManager, x11 } from './support/x11.mjs';

const onDisplay = !!process.env.DISPLAY && !!process.env.DBUS_SESSION_BUS_ADDRESS;
const BUSY = '另一个程序正在使用数据库文件，改动没有保存，请稍后重试';
const TITLE = '岚 Mirv';

describe('what the program says', { skip: !onDisplay && 'needs xvfb-run and dbus-run-session' }, () => {
  test('a write refused because another program holds mirv.db names that program: quick add and a card check', async () => {
    const home = preparedHome();
    const file = join(home.appDir, 'mirv.db');
    const app = await startApp({ home });
    let holder = null;
    try {
      const s = app.session;
      const p = page(s);
      await s.window('index.html');
      await todayReady(s);
      assert.match(await quickAdd(s, '先写下的'), /^已添加/);
      const [{ id }] = rows(file, "SELECT id FROM tasks WHERE title = '先写下的'");
      const check = `.tabpane[data-pane="today"] .task-card[data-task-id="${id}"] .task-card__check`;
      await waitFor(async () => s.exec('return !!document.querySelector(arguments[0])', [check]), { what: 'the card' });
      await p.noToast();

      holder = await holdStore(file, 'write');
      // Each write waits the busy timeout (5 s) for the lock, then says why it was not made.
      assert.equal(await quickAdd(s, '被挡住的'), '添加失败：' + BUSY);
      await p.noToast();
      await s.exec('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', [check]);
      await s.click(check);
      await p.toastSeen('没能保存，已恢复原来的状态：' + BUSY);
      await waitFor(async () => s.exec('return !document.querySelector(arguments[0] + "--done")', [check]), {
        what: 'the check taken back',
      });
      assert.deepEqual(rows(file, "SELECT title, done FROM tasks WHERE title IN ('先写下的', '被挡住的')"), [
        { title: '先写下的', done: 0 },
      ]);
      await p.noToast();

      // Let go: the same writes go through.
      assert.deepEqual(await holder.letGo(), { code: 0, signal: null });
      holder = null;
      assert.match(await quickAdd(s, '放开以后'), /^已添加/);
      assert.equal(rows(file, "SELECT count(*) AS n FROM tasks WHERE title = '放开以后'")[0].n, 1);
    } finally {
      await holder?.letGo();
      await app.close();
    }
  });

  test("a window's context menu holds no browser item: none at all on the page, the editing items in a field", async () => {
    const wm = await startWindowManager();
    const home = preparedHome();
    // WebKit's own captions, in English whatever the machine's language.
    home.env.LC_ALL = 'C.UTF-8';
    home.env.LANGUAGE = '';
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('index.html');
      await todayReady(s);
      const main = await waitFor(
        () => {
          const w = x11(home.env, 'state').windows.find((x) => x.name === TITLE && x.mapped);
          return w ?? null;
        },
        { what: 'the main window mapped' },
      );
      x11(home.env, 'activate', main.id);
      /** What the automation build said of the context menus of `main` so far. */
      const said = () => app.log().match(/^\[automation\] context menu of main: .*$/gm) ?? [];
      /** A real right click at a point of the page (CSS pixels; the scale is 1 under Xvfb); answers the menu's line. */
      const rightClick = async ([x, y]) => {
        const before = said().length;
        x11(home.env, 'click', main.x + Math.round(x), main.y + Math.round(y), 3);
        return waitFor(() => (said().length > before ? said().at(-1) : null), { what: 'the context menu handled' });
      };
      const at = (css) =>
        s.exec(
          'const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]',
          [css],
        );
      const captions = (line) => line.replace(/^\[automation\] context menu of main: /, '').split(' | ');
      const browser = /^(Back|Forward|Stop|Reload|Open Link.*|Download .*|Open .* in New Window)$/;

      // On the page itself WebKit offers only a browser's items: no menu is shown.
      assert.equal(await rightClick([main.w - 40, main.h - 40]), '[automation] context menu of main: (none shown)');
      assert.deepEqual(x11(home.env, 'popups'), []);

      // In the quick-add field: the editing items, and still none of a browser's.
      await s.exec('const f = document.querySelector("[data-quickadd]"); f.value = "复制这一段"; f.focus(); f.select();');
      const field = captions(await rightClick(await at('[data-quickadd]')));
      assert.ok(field.includes('Copy') && field.includes('Paste') && field.includes('Select All'), field.join(' | '));
      assert.ok(!field.some((c) => browser.test(c)), field.join(' | '));
      assert.ok(field[0] !== '-' && field.at(-1) !== '-' && !field.some((c, i) => c === '-' && field[i + 1] === '-'), field.join(' | '));
      await waitFor(() => x11(home.env, 'popups').length === 1, { what: 'the menu shown' });
      x11(home.env, 'key', 'Escape');
      await waitFor(() => x11(home.env, 'popups').length === 0, { what: 'the menu closed' });

      // Text selected on the page: Copy alone, no item of WebKit's own beside it (a link to the
      // selected text, shown disabled, was one).
      // (A right click on the selected text itself: its first line's middle.)
      const selected = await s.exec(
        `document.activeElement?.blur();
         const r = document.createRange();
         r.selectNodeContents(document.querySelector('.tabpane[data-pane="today"] .page-head__title'));
         getSelection().removeAllRanges();
         getSelection().addRange(r);
         const box = r.getClientRects()[0];
         return [box.left + box.width / 2, box.top + box.height / 2];`,
      );
      assert.deepEqual(captions(await rightClick(selected)), ['Copy']);
      await waitFor(() => x11(home.env, 'popups').length === 1, { what: 'the menu shown' });
      x11(home.env, 'key', 'Escape');
      await waitFor(() => x11(home.env, 'popups').length === 0, { what: 'the menu closed' });
    } finally {
      await app.close();
      await wm.stop();
    }
  });
});
