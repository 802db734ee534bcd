// The desktop widget in the real program under a real EWMH window manager (openbox, started
// here) with a stand-in desktop window of type _NET_WM_WINDOW_TYPE_DESKTOP: embedding in the
// wallpaper layer, raising and lowering, the card-settings popup beside the card, the card's
// data after "mirv://data-changed", and completing a task from the card (the main page writes
// it). Screenshots of the card in each preset and of the popup go to build/screenshots/.
// Xvfb has no compositor: the transparent parts of the card's window are black on the X side;
// the page screenshots below show what the web view draws.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { startPreparedApp, waitEqual, waitFor } from './support/harness.mjs';
import { insertTasks, rows as readRows, write } from './support/db.mjs';
import { page, SHOTS } from './support/page.mjs';
import { SYSTEM_PYTHON } from './support/stand_ins.mjs';
import { X11, startWindowManager, x11 } from './support/x11.mjs';

const CARD = '岚 Mirv 小组件';
const POPUP = '卡片设置';
const MAIN = '岚 Mirv';

/** The X side: window manager, client stacking (bottom first), the application windows. */
const xState = () => x11(process.env, 'state');
const byName = (st, name) => st.windows.find((w) => w.name === name);
// Sticky: openbox shows it as "on every desktop" (_NET_WM_DESKTOP 0xFFFFFFFF), other managers as
// the _NET_WM_STATE_STICKY state.
const sticky = (w) => w.desktop === 0xffffffff || w.states.includes('_NET_WM_STATE_STICKY');

/** Maps the stand-in desktop window; answers its id and how to remove it. */
async function startDesktopWindow() {
  const child = spawn(SYSTEM_PYTHON, [X11, 'desktop'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((res, rej) => {
    createInterface({ input: child.stdout }).once('line', res);
    child.once('exit', (code) => rej(new Error(`desktop stand-in exited with ${code}`)));
  });
  const id = Number(line);
  await waitFor(() => xState().stacking.includes(id), { what: 'desktop window managed' });
  return {
    id,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((res) => child.once('exit', res));
      child.stdin.end();
      await ended;
    },
  };
}

describe('desktop widget on X11', () => {
  let wm;
  let desk;
  let app;
  let s;
  let dbPath;
  let seeded = {};

  before(async () => {
    mkdirSync(SHOTS, { recursive: true });
    wm = await startWindowManager();
    desk = await startDesktopWindow();
    app = await startPreparedApp();
    s = app.session;
    dbPath = join(app.home.appDir, 'mirv.db');
    // The card shows itself at start (first start: no stored flag), floating and lowered.
    await waitFor(() => byName(xState(), CARD)?.mapped, { what: 'the card mapped' });
    await s.window('widget.html');
    await waitFor(async () => s.exec('return !!document.querySelector(".widget")'), { what: 'the card drawn' });
  });
  after(async () => {
    await app?.close();
    await desk?.stop();
    await wm?.stop();
  });

  const { pointer, settle, screenshot, textIs, textsAre, countIs } = page(() => s);
  const states = (name) => byName(xState(), name)?.states ?? [];
  const stackIndex = (st, name) => st.stacking.indexOf(byName(st, name)?.id);
  /** Keeps the card on top and waits until it is the topmost window. */
  const raiseCard = async () => {
    assert.deepEqual(await s.invoke('widget_set_top', { top: true }), { ok: null });
    await waitFor(
      () => {
        const st = xState();
        return stackIndex(st, CARD) === st.stacking.length - 1;
      },
      { what: 'the card on top' },
    );
  };

  test('attach stacks the card directly above the desktop window, sticky and kept below; detach lifts that', async () => {
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_attach'), { ok: true });
    const want = ['_NET_WM_STATE_BELOW', '_NET_WM_STATE_SKIP_TASKBAR', '_NET_WM_STATE_SKIP_PAGER'];
    const st = await waitFor(
      () => {
        const now = xState();
        const card = byName(now, CARD);
        const i = now.stacking.indexOf(card.id);
        return i > 0 && now.stacking[i - 1] === desk.id && sticky(card) && want.every((a) => card.states.includes(a)) ? now : null;
      },
      { what: 'the card directly above the desktop window, sticky, with its states' },
    );
    const card = byName(st, CARD);
    assert.equal(card.input, false, 'the card does not take the focus');
    assert.ok(stackIndex(st, CARD) < stackIndex(st, MAIN), 'below the main window');

    assert.deepEqual(await s.invoke('widget_detach'), { ok: true });
    await waitFor(
      () => {
        const now = byName(xState(), CARD);
        return !sticky(now) && !now.states.includes('_NET_WM_STATE_BELOW') ? now : null;
      },
      { what: 'sticky and below lifted' },
    );
    // The no-focus and taskbar bits stay.
    assert.ok(states(CARD).includes('_NET_WM_STATE_SKIP_TASKBAR'));
    assert.equal(byName(xState(), CARD).input, false);
  });

  test('set_top raises the card above the main window; to_bottom lowers it; set_top false only lifts above', async () => {
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_set_top', { top: true }), { ok: null });
    await waitFor(
      () => {
        const st = xState();
        return states(CARD).includes('_NET_WM_STATE_ABOVE') && stackIndex(st, CARD) > stackIndex(st, MAIN);
      },
      { what: 'the card on top' },
    );
    assert.deepEqual(await s.invoke('widget_to_bottom'), { ok: null });
    await waitFor(
      () => {
        const st = xState();
        const now = byName(st, CARD).states;
        return now.includes('_NET_WM_STATE_BELOW') && !now.includes('_NET_WM_STATE_ABOVE') && stackIndex(st, CARD) < stackIndex(st, MAIN);
      },
      { what: 'the card at the bottom' },
    );
    assert.deepEqual(await s.invoke('widget_set_top', { top: true }), { ok: null });
    await waitFor(() => states(CARD).includes('_NET_WM_STATE_ABOVE'), { what: 'above again' });
    assert.deepEqual(await s.invoke('widget_set_top', { top: false }), { ok: null });
    await waitFor(() => !states(CARD).includes('_NET_WM_STATE_ABOVE'), { what: 'above lifted' });
    // Arguments of the wrong type are refused by the registry.
    const bad = await s.invoke('widget_resize', { w: -1, h: 10 });
    assert.match(bad.err, /^invalid args `w` for command `widget_resize`/);
  });

  test('without a desktop window attach answers false and leaves the card floating', async () => {
    await desk.stop();
    await waitFor(() => !xState().stacking.includes(desk.id), { what: 'desktop window gone' });
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_attach'), { ok: false });
    assert.ok(!sticky(byName(xState(), CARD)));
  });

  test('the popup opens beside the card and hides when it loses the focus', async () => {
    await s.window('widget.html');
    const before = xState();
    const card = byName(before, CARD);
    assert.deepEqual(await s.invoke('widget_settings', { show: true }), { ok: null });
    const popup = await waitFor(
      () => {
        const p = byName(xState(), POPUP);
        return p?.mapped ? p : null;
      },
      { what: 'the popup shown' },
    );
    // Scale factor 1 under Xvfb: an 8 px gap on the card's right, tops level (the screen is 1280 × 1024).
    const screenW = 1280;
    const expectX = card.x + card.w + 8 + popup.w > screenW ? Math.max(4, card.x - 8 - popup.w) : card.x + card.w + 8;
    await waitFor(
      () => {
        const p = byName(xState(), POPUP);
        return p.x === expectX && p.y === card.y;
      },
      { what: `the popup at ${expectX},${card.y}` },
    );
    assert.equal(popup.w, 312);
    assert.equal(popup.h, 620);

    // Focus elsewhere: the popup's page hears "window://focus-changed" false and hides itself.
    await waitFor(() => xState().active === byName(xState(), POPUP).id, { what: 'the popup focused' });
    x11(process.env, 'activate', byName(xState(), MAIN).id);
    await waitFor(() => !byName(xState(), POPUP).mapped, { what: 'the popup hidden on focus loss' });
  });

  test('dragging the card moves its window; the corner grip resizes it; both are stored', async () => {
    await s.window('widget.html');
    const before = byName(xState(), CARD);
    const drag = (origin, to) =>
      pointer([
        { type: 'pointerMove', origin: 'viewport', x: origin[0], y: origin[1] },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerMove', origin: 'viewport', x: to[0], y: to[1], duration: 0 },
        { type: 'pointerUp', button: 0 },
      ]);
    await drag([20, 20], [60, 50]);
    const moved = await waitFor(
      () => {
        const c = byName(xState(), CARD);
        return c.x === before.x + 40 && c.y === before.y + 30 ? c : null;
      },
      { what: 'the card moved by 40, 30' },
    );
    const stored = () => s.exec('return JSON.parse(localStorage.getItem("mirv.widget.geometry"))');
    await waitFor(
      async () => {
        const g = await stored();
        return g.x === moved.x && g.y === moved.y;
      },
      { what: 'the moved geometry stored' },
    );
    // Inside the card's rounded corner (outside it a press meets no grip), and inward: WebDriver
    // moves the pointer only inside the page.
    await drag([moved.w - 8, moved.h - 8], [moved.w - 38, moved.h - 28]);
    await waitFor(
      () => {
        const c = byName(xState(), CARD);
        return c.w === moved.w - 30 && c.h === moved.h - 20 && c.x === moved.x;
      },
      { what: 'the card resized by -30, -20' },
    );
    await waitFor(async () => (await stored()).w === moved.w - 30, { what: 'the new size stored' });
  });

  test('the context menu puts the card back at 60, 60 with 360 × 300', async () => {
    await s.window('widget.html');
    await pointer([
      { type: 'pointerMove', origin: 'viewport', x: 40, y: 40 },
      { type: 'pointerDown', button: 2 },
      { type: 'pointerUp', button: 2 },
    ]);
    await waitFor(async () => s.exec('return !!document.querySelector(".widget__menu")'), { what: 'the context menu' });
    const items = await s.exec('return [...document.querySelectorAll(".widget__menu-item")].map((e) => e.textContent)');
    assert.deepEqual(items, ['卡片设置…', '锁定位置', '置顶显示', '重置位置与大小', '隐藏小组件']);
    await s.click('.widget__menu-item:nth-child(4)');
    await waitFor(
      () => {
        const c = byName(xState(), CARD);
        return c.x === 60 && c.y === 60 && c.w === 360 && c.h === 300;
      },
      { what: 'the card at 60, 60, 360 × 300' },
    );
    await countIs('.widget__menu', 0);
  });

  test("the card's menu closes on a press in another window", async () => {
    await s.window('widget.html');
    await raiseCard();
    const card = byName(xState(), CARD);
    const main = byName(xState(), MAIN);
    const menuOpen = () => s.exec('return !!document.querySelector(".widget__menu")');
    // Real input: a right click on the card opens its menu; a click on the main window's title bar closes it.
    x11(process.env, 'click', card.x + 40, card.y + 110, 3);
    await waitFor(menuOpen, { what: 'the menu opened by a right click' });
    x11(process.env, 'click', main.x + Math.round(main.w / 2), main.y - 10, 1);
    await waitFor(async () => !(await menuOpen()), { what: 'the menu closed by the press elsewhere' });
    assert.deepEqual(await s.invoke('widget_to_bottom'), { ok: null });
  });

  test('the empty card', async () => {
    await s.window('widget.html');
    await s.waitText('今天没有安排');
    await shot('widget-empty-dark');
  });

  test('the card shows tasks written into mirv.db after data-changed; its check button completes one', async () => {
    const now = Date.now();
    const day = new Date(now);
    day.setHours(0, 0, 0, 0);
    const at = (d, h, m = 0) => day.getTime() + d * 86_400_000 + (h * 60 + m) * 60_000;
    const rows = [
      { title: '整理季度报表', dueAt: at(-1, 18), priority: 0, categoryId: 1 },
      { title: '给房东转账', dueAt: at(-2, 10), priority: 1, categoryId: 2 },
      { title: '晨跑 5 公里', dueAt: at(0, 0), isAllDay: 1, priority: 2, categoryId: 4, done: 1, doneAt: now - 3_600_000 },
      { title: '和设计组对齐新版首页', dueAt: at(0, 23, 30), priority: 1, categoryId: 1, note: '带上上周的用户访谈结论' },
      { title: '预约牙医', dueAt: at(0, 23, 45), priority: 2, categoryId: 2 },
      { title: '读完《置身事内》第三章', dueAt: at(0, 23, 50), priority: 3, categoryId: 3 },
      { title: '提交报销单', dueAt: at(0, 23, 55), priority: 1, categoryId: 1, done: 1, doneAt: now - 600_000 },
      { title: '周会准备', dueAt: at(1, 9, 30), priority: 1, categoryId: 1 },
      { title: '买周末露营装备', dueAt: at(3, 15), priority: 2, categoryId: 2 },
    ];
    seeded = write(dbPath, (db) => insertTasks(db, rows, { now }));

    await s.window('index.html');
    assert.ok((await s.run(`await mirv.emit('mirv://data-changed', {}); return 1;`)).ok);
    await s.window('widget.html');
    await s.waitText('和设计组对齐新版首页');
    await textsAre('.widget__row-title', [
      '给房东转账',
      '整理季度报表',
      '和设计组对齐新版首页',
      '预约牙医',
      '读完《置身事内》第三章',
      '提交报销单',
      '晨跑 5 公里',
    ]);
    await textIs('.widget__head-count', '2/5');

    const id = seeded['预约牙医'];
    await s.click(`.widget__row[data-task-id="${id}"] .widget__check`);
    const done = () => readRows(dbPath, 'SELECT done, done_at FROM tasks WHERE id = ?', id)[0];
    await waitFor(() => done().done === 1, { what: 'the main page wrote the completion' });
    assert.ok(done().done_at > 0);
    // The main page announces the change and the card redraws the row as done.
    await waitFor(async () => s.exec(`return document.querySelector('.widget__row[data-task-id="${id}"]').classList.contains('is-done')`), {
      what: 'the row shown done',
    });
  });

  /** Opens the card's menu at a point of the card; answers its items. */
  const openMenu = async (x = 40, y = 110) => {
    await pointer([
      { type: 'pointerMove', origin: 'viewport', x, y },
      { type: 'pointerDown', button: 2 },
      { type: 'pointerUp', button: 2 },
    ]);
    await waitFor(async () => s.exec('return !!document.querySelector(".widget__menu")'), { what: 'the context menu' });
    return s.exec('return [...document.querySelectorAll(".widget__menu-item")].map((e) => e.textContent)');
  };
  const closeMenu = async () => {
    await s.exec('document.querySelector(".widget__menu").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    await waitFor(async () => (await s.exec('return document.querySelectorAll(".widget__menu").length')) === 0, {
      what: 'the menu closed',
    });
  };
  /** The "置顶显示" / "取消置顶" item as the menu shows it now. */
  const topItem = async () => {
    const items = await openMenu();
    await closeMenu();
    return items[2];
  };

  test('置顶显示 / 取消置顶 say what the window manager did, also when its own window menu did it', async () => {
    await s.window('widget.html');
    assert.equal(await topItem(), '置顶显示');
    await openMenu();
    await s.click('.widget__menu-item:nth-child(3)');
    await waitFor(() => states(CARD).includes('_NET_WM_STATE_ABOVE'), { what: 'the card kept above' });
    // The card hears of the window manager's state after it changed: its menu says so then.
    const topItemIs = (item) => waitEqual(topItem, item, { what: 'the menu item' });
    await topItemIs('取消置顶');
    const stored = () => s.exec('return JSON.parse(localStorage.getItem("mirv.widget.prefs")).alwaysOnTop');
    await waitEqual(stored, true, { what: 'the setting stored' });
    // The window manager takes it off the top (its window menu), and puts it back.
    const card = byName(xState(), CARD).id;
    for (const [action, item, on] of [
      ['remove', '置顶显示', false],
      ['add', '取消置顶', true],
    ]) {
      x11(process.env, 'wmstate', card, action, '_NET_WM_STATE_ABOVE');
      await waitFor(async () => (await stored()) === on, { what: `the setting ${on}` });
      await topItemIs(item);
    }
    // 取消置顶 lowers it again.
    await openMenu();
    await s.click('.widget__menu-item:nth-child(3)');
    await waitFor(() => states(CARD).includes('_NET_WM_STATE_BELOW') && !states(CARD).includes('_NET_WM_STATE_ABOVE'), {
      what: 'the card at the bottom',
    });
    await topItemIs('置顶显示');
  });

  test('a menu and a tooltip leave nothing drawn on the card once they close', async () => {
    await s.window('widget.html');
    // Raised, so that the screen shows the card's own pixels.
    await raiseCard();
    const away = () =>
      pointer([
        { type: 'pointerMove', origin: 'viewport', x: 5, y: 5 },
        { type: 'pointerMove', origin: 'viewport', x: 1, y: 1 },
      ]);
    /** The screen's pixels of a rectangle of the card (page coordinates). */
    const grab = (r) => {
      const c = byName(xState(), CARD);
      return execFileSync('import', ['-window', 'root', '-crop', `${r.w}x${r.h}+${c.x + r.x}+${c.y + r.y}`, 'rgba:-']);
    };
    /** The card's pixels under `r` once they hold still (two grabs alike). */
    const still = async (r) => {
      let last = null;
      return waitFor(
        () => {
          const now = grab(r);
          const same = last && now.equals(last);
          last = now;
          return same ? now : null;
        },
        { what: 'the card drawn and still' },
      );
    };
    // The card below its head (whose countdown ticks), where the menu and the tooltips open, less
    // its rounded corners' edge (pixels only partly covered: their shade is the card's edge, not content).
    const below = await s.exec(
      'const h = Math.ceil(document.querySelector(".widget__head").getBoundingClientRect().bottom); return { x: 16, y: h, w: window.innerWidth - 32, h: window.innerHeight - h - 16 }',
    );
    const row = await s.exec(
      'const r = document.querySelector(".widget__row:nth-child(2)").getBoundingClientRect(); return [Math.round(r.left + 60), Math.round(r.top + r.height / 2)]',
    );
    const cases = [
      {
        what: 'the menu',
        open: () => openMenu(40, below.y + 20),
        close: async () => {
          await closeMenu();
          await away();
        },
      },
      {
        what: 'a row’s tooltip',
        open: async () => {
          await pointer([{ type: 'pointerMove', origin: 'viewport', x: row[0], y: row[1] }]);
          await waitFor(async () => s.exec('return !!document.querySelector(".widget__tip")'), { what: 'the tooltip' });
        },
        close: async () => {
          await away();
          await waitFor(async () => (await s.exec('return document.querySelectorAll(".widget__tip").length')) === 0, {
            what: 'no tooltip',
          });
        },
      },
    ];
    for (const c of cases) {
      await away();
      const before = await still(below);
      // Opened and closed twice: each time the card comes back to exactly what it showed before
      // (a drawing laid over the old one would keep the menu or tooltip showing through).
      for (const round of [1, 2]) {
        await c.open();
        await waitFor(() => !grab(below).equals(before), { what: `${c.what} on the screen (${round})` });
        await c.close();
        await waitFor(() => grab(below).equals(before), { what: `${c.what} leaving nothing drawn (${round})` });
      }
    }
    assert.deepEqual(await s.invoke('widget_to_bottom'), { ok: null });
  });

  // ---- screenshots ---------------------------------------------------------------------------

  const shot = async (name) => {
    // The pointer off the rows (a tooltip would cover the card), the popup's body at its top.
    await pointer([
      // Two places: the input state is the session's, and a move to where it already is sends nothing.
      { type: 'pointerMove', origin: 'viewport', x: 5, y: 5 },
      { type: 'pointerMove', origin: 'viewport', x: 1, y: 1 },
    ]);
    await s.exec('document.querySelector(".set__body")?.scrollTo(0, 0)');
    await waitFor(async () => (await s.exec('return document.querySelectorAll(".widget__tip").length')) === 0, { what: 'no tooltip' });
    await screenshot(name);
  };
  /** The card's size as the window has it, in CSS pixels. */
  const cardSize = () => s.exec('return [window.innerWidth, window.innerHeight]');
  const openPopup = async () => {
    await s.window('widget.html');
    assert.deepEqual(await s.invoke('widget_settings', { show: true }), { ok: null });
    await waitFor(() => byName(xState(), POPUP)?.mapped, { what: 'the popup shown' });
    await s.window('settings.html');
  };

  /**
   * Stores the card's theme and opacity from the main window (the card and the popup both hear of
   * a write made there) and waits until the card shows them.
   */
  const cardWith = async (theme, opacity) => {
    await s.window('index.html');
    await s.exec(
      `const prefs = JSON.parse(localStorage.getItem('mirv.widget.prefs'));
       localStorage.setItem('mirv.widget.prefs', JSON.stringify({ ...prefs, theme: arguments[0], opacity: arguments[1] }));`,
      [theme, opacity],
    );
    await s.window('widget.html');
    await waitFor(
      async () =>
        s.exec(
          'const c = document.querySelector(".widget"); return c.dataset.theme === arguments[0] && c.style.getPropertyValue("--wop") === arguments[1]',
          [theme, String(opacity)],
        ),
      { what: `${theme} card at opacity ${opacity}` },
    );
  };

  test('screenshots of the card in each preset and theme, and of the popup', async () => {
    const presets = [
      ['mini', 320, 132],
      ['strip', 520, 168],
      ['standard', 360, 300],
      ['rich', 460, 420],
    ];
    for (const theme of ['dark', 'light']) {
      await openPopup();
      await s.click(`[aria-label="主题"] .set__seg-btn:nth-child(${theme === 'dark' ? 1 : 2})`);
      for (const [preset, w, h] of presets) {
        await s.window('settings.html');
        await s.click(`[data-preset="${preset}"]`);
        await waitFor(async () => s.exec(`return document.querySelector('[data-preset="${preset}"]').classList.contains('is-on')`), {
          what: `${preset} current in the popup`,
        });
        if (preset === 'standard') await shot(`widget-popup-${theme}`);
        await s.window('widget.html');
        await waitFor(
          async () => {
            const [cw, ch] = await cardSize();
            return cw === w && ch === h;
          },
          { what: `the card at ${w}×${h}` },
        );
        await waitFor(async () => (await s.exec('return document.querySelector(".widget").dataset.theme')) === theme, {
          what: `${theme} card`,
        });
        await shot(`widget-${preset}-${theme}`);
      }
    }
    // The card with an opaque panel: the palettes without the black behind them.
    for (const theme of ['dark', 'light']) {
      await cardWith(theme, 1);
      await shot(`widget-rich-opaque-${theme}`);
    }
    // Its opacity changed: drawn on the CPU here (Xvfb), the card stays opaque, and the popup says so.
    for (const theme of ['dark', 'light']) {
      await cardWith(theme, 0.3);
      assert.equal(await s.exec('return document.documentElement.dataset.pageDrawing'), 'cpu');
      assert.equal(await s.exec('return getComputedStyle(document.querySelector(".widget")).getPropertyValue("--wop").trim()'), '1');
      await shot(`widget-rich-opacity-30-${theme}`);
      await openPopup();
      await waitFor(
        async () =>
          s.exec(
            'return !!document.querySelector("[data-opacity-note]") && document.querySelector(".set").dataset.theme === arguments[0] && document.querySelector(".set__range").value === "30"',
            [theme],
          ),
        { what: `the opacity note in the ${theme} popup at 30 %` },
      );
      assert.equal(
        await s.exec('return document.querySelector("[data-opacity-note]").textContent'),
        '这台电脑上的页面由 CPU 绘制，卡片始终不透明显示（半透明会留下菜单的残影），调节不透明度不起作用。',
      );
      await s.exec('document.querySelector("[data-opacity-note]").scrollIntoView({ block: "center" })');
      await screenshot(`widget-popup-opacity-note-${theme}`);
    }
    // Every module at once, on a tall card, for a look at the blocks, quadrant and trend.
    await s.window('settings.html');
    await s.exec(`
      const prefs = JSON.parse(localStorage.getItem('mirv.widget.prefs'));
      prefs.modules = ['ring', 'next', 'overdue', 'list', 'upcoming', 'quadrant', 'trend', 'doneToday'].map((id) => ({ id, visible: true }));
      prefs.theme = 'dark';
      prefs.opacity = 0.55;
      localStorage.setItem('mirv.widget.prefs', JSON.stringify(prefs));
      localStorage.setItem('mirv.widget.geometry', JSON.stringify({ x: 60, y: 60, w: 400, h: 900 }));`);
    await s.window('widget.html');
    await waitFor(async () => (await cardSize())[1] === 900, { what: 'the tall card' });
    await waitFor(async () => s.exec('return !!document.querySelector(".widget__trend")'), { what: 'stats drawn' });
    await shot('widget-all-modules-dark');
    // What the X server shows of the card, raised: no compositor, so its transparent corners are black.
    await raiseCard();
    await settle();
    const card = byName(xState(), CARD);
    execFileSync('import', [
      '-window',
      'root',
      '-crop',
      `${card.w}x${card.h}+${card.x}+${card.y}`,
      join(SHOTS, 'widget-x11-no-compositor.png'),
    ]);
    assert.deepEqual(await s.invoke('widget_to_bottom'), { ok: null });
  });
});
