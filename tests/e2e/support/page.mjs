// What the end-to-end tests read from a page and do to it through a WebDriver session: texts,
// values and counts of elements (and waits until they read what a test wants: what a page draws
// after an action comes in its own time), the toast, typing and key presses through the keyboard,
// pointer moves, and screenshots in both themes once the page has settled.
//
//   const { count, text, textIs, toastSeen, bothThemes } = page(() => s);

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { attachApp, BINARY, killApp, PATIENCE, removeHome, ROOT, waitEqual, waitFor } from './harness.mjs';
import { reservePort } from './ports.mjs';

/** Where the screenshots go, for a person to look at. */
export const SHOTS = join(ROOT, 'build', 'screenshots');

/** Waits until the main page shows Today, ready for input (its quick-add field is there). */
export const todayReady = (s) =>
  waitFor(async () => s.exec('return !!document.querySelector(".tabpane[data-pane=today] [data-quickadd]")'), { what: 'Today page' });

/** WebDriver's codes of the keys the tests press, or type into a field among other text. */
export const KEY = {
  NULL: '\uE000', // lets go of the modifiers held so far in the typed text
  BACKSPACE: '\uE003',
  TAB: '\uE004',
  ENTER: '\uE007',
  CONTROL: '\uE009',
  ESCAPE: '\uE00C',
};

/**
 * The helpers, bound to a session: the Session itself, or a function answering the current one
 * (for a test that starts the program again or switches between programs).
 */
export function page(session) {
  const s = typeof session === 'function' ? session : () => session;

  /** How many elements match a CSS selector. */
  const count = (css) => s().exec('return document.querySelectorAll(arguments[0]).length', [css]);
  /** The text of the first element matching a CSS selector (null when there is none). */
  const text = (css) => s().exec('const el = document.querySelector(arguments[0]); return el ? el.textContent : null', [css]);
  /** The texts of every element matching a CSS selector, in document order. */
  const texts = (css) => s().exec('return [...document.querySelectorAll(arguments[0])].map((el) => el.textContent)', [css]);
  /** The value of the first field matching a CSS selector (null when there is none). */
  const value = (css) => s().exec('const el = document.querySelector(arguments[0]); return el ? el.value : null', [css]);

  /** Waits until the first element matching a CSS selector reads `want` (null: there is none). */
  const textIs = (css, want) => waitEqual(() => text(css), want, { what: `the text of ${css}` });
  /** Waits until the elements matching a CSS selector read `want`, in document order. */
  const textsAre = (css, want) => waitEqual(() => texts(css), want, { what: `the texts of ${css}` });
  /** Waits until `want` elements match a CSS selector. */
  const countIs = (css, want) => waitEqual(() => count(css), want, { what: `the number of ${css}` });
  /** Waits until the first field matching a CSS selector holds `want`. */
  const valueIs = (css, want) => waitEqual(() => value(css), want, { what: `the value of ${css}` });

  /** Whether the tab pane `pane` is the one shown (a hidden pane keeps its boxes, but is not drawn). */
  const paneShown = (pane) =>
    s().exec(
      'const el = document.querySelector(`.tabpane[data-pane="${arguments[0]}"]`); return !!el && !el.classList.contains("tabpane--hidden")',
      [pane],
    );

  /** Waits until the toast reads `want` (a text, or a pattern); answers its text. */
  const toastSeen = (want, { timeout = PATIENCE } = {}) =>
    waitFor(
      async () => {
        const t = await text('.toast__msg');
        return t !== null && (typeof want === 'string' ? t === want : want.test(t)) ? t : null;
      },
      { timeout, what: `toast ${want}` },
    );
  /** Waits until no toast is shown (a toast leaves on its own after a few seconds). */
  const noToast = () => waitFor(async () => (await count('.toast')) === 0, { what: 'toast gone' });

  /**
   * Types `line` through the WebDriver keyboard into the field matching `css` and waits until the
   * field holds it. The field is emptied first unless `clear` is false (emptying takes the focus
   * away from it); `enter` presses Enter after.
   */
  const type = async (css, line, { clear = true, enter = false } = {}) => {
    const el = await s().find(css);
    if (clear) await s().cmd('POST', `/element/${el}/clear`, {});
    if (line) await s().cmd('POST', `/element/${el}/value`, { text: line });
    await waitFor(async () => (await value(css)) === line, { what: `typed ${line}` });
    if (enter) await s().cmd('POST', `/element/${el}/value`, { text: KEY.ENTER });
  };

  /**
   * Presses keys through the session's keyboard, whatever has the focus: `keys` (one key or a
   * list) one after another, each down and up; `hold` (a modifier such as KEY.CONTROL) is held
   * down over them all.
   */
  const press = (keys, { hold } = {}) => {
    const actions = [];
    if (hold) actions.push({ type: 'keyDown', value: hold });
    for (const k of [keys].flat()) actions.push({ type: 'keyDown', value: k }, { type: 'keyUp', value: k });
    if (hold) actions.push({ type: 'keyUp', value: hold });
    return s().cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  };

  /**
   * Takes whatever lies over the main window's tabs (the palette, a flow, a page on the stack)
   * off with Escape, one at a time as a person would, and waits until nothing is left: a test
   * that calls it first begins where it expects, whatever a failed test before it left open.
   */
  const backToTabs = async () => {
    const over = '.palette, .plan-flow, [data-review-flow], [data-page-host]';
    for (let left = await count(over); left > 0;) {
      const before = left;
      await press(KEY.ESCAPE);
      [left] = await waitFor(
        async () => {
          const n = await count(over);
          return n < before ? [n] : null;
        },
        { what: `Escape to close one of ${before} (${over})` },
      );
    }
  };

  /** Performs these pointer actions with the session's mouse. */
  const pointer = (actions) =>
    s().cmd('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });

  /**
   * Moves the page's clock to the instant `t` (a new Date and Date.now run on from there; the
   * program's side keeps the real time) and tells the page its window regained the focus. A
   * later move starts again from the real clock.
   */
  const clockTo = (t) =>
    s().exec(
      `const Real = (window.__realDate ??= Date);
       const shift = arguments[0];
       class Shifted extends Real {
         constructor(...a) { if (a.length === 0) super(Real.now() + shift); else super(...a); }
         static now() { return Real.now() + shift; }
       }
       window.Date = Shifted;
       window.dispatchEvent(new Event('focus'));`,
      [t - Date.now()],
    );

  /** Shows the page in a colour theme ('light', 'dark', 'auto'; null: none set). */
  const theme = (mode) =>
    s().exec(
      'if (arguments[0] === null) document.documentElement.removeAttribute("data-theme"); else document.documentElement.setAttribute("data-theme", arguments[0]); return true;',
      [mode],
    );

  /** Waits until no transition or animation runs, the fonts are loaded, and a frame has been drawn since. */
  const settle = async () => {
    await waitFor(async () => (await s().exec('return document.getAnimations().filter((a) => a.playState === "running").length')) === 0, {
      what: 'animations finished',
    });
    await s().run('await document.fonts.ready; await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;');
  };

  const save = async (name) => {
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(join(SHOTS, `${name}.png`), Buffer.from(await s().cmd('GET', '/screenshot'), 'base64'));
  };
  /**
   * The window as it stands, once settled, into SHOTS/`name`.png. With `end`, the page scrolled
   * to its top, and then to its end (into `name`-end.png) when it is longer than the window.
   */
  const top = () => s().exec('document.querySelectorAll(".app__content").forEach((el) => (el.scrollTop = 0)); return true;');
  const screenshot = async (name, { end = false } = {}) => {
    if (end) await top();
    await settle();
    await save(name);
    if (!end) return;
    const more = await s().exec(`
      const c = [...document.querySelectorAll('.app__content')].find((el) => el.offsetParent !== null);
      if (!c) return false;
      c.scrollTop = c.scrollHeight;
      return c.scrollTop > 0;`);
    if (more) {
      await settle();
      await save(`${name}-end`);
      await top();
    }
  };

  /**
   * `take(name-light, 'light')` in the light theme, then `take(name-dark, 'dark')` in the dark one
   * (by default a screenshot of each); the page's own theme is put back after.
   */
  const bothThemes = async (name, take = (file) => screenshot(file)) => {
    const stored = await s().exec('return document.documentElement.getAttribute("data-theme")');
    for (const mode of ['light', 'dark']) {
      await theme(mode);
      await take(`${name}-${mode}`, mode);
    }
    await theme(stored);
  };

  /** The window in both themes at its size, then 420 px wide (as the mini window), into build/screenshots/. */
  const bothThemesAndNarrow = async (name) => {
    await bothThemes(name);
    const size = async (width, height, min) =>
      s().run(
        `await mirv.invoke('plugin:window|set_min_size', { value: args.min });
         await mirv.invoke('plugin:window|set_size', { value: { type: 'Logical', width: args.width, height: args.height } });`,
        { width, height, min },
      );
    const before = await s().exec('return [window.innerWidth, window.innerHeight]');
    await size(420, before[1], { type: 'Logical', width: 420, height: 400 });
    await waitFor(async () => (await s().exec('return window.innerWidth')) === 420, { what: '420 px window' });
    await bothThemes(`${name}-420`);
    await size(before[0], before[1], null);
    // A click aimed while the window still grows back would land where the button no longer is.
    await waitFor(async () => (await s().exec('return window.innerWidth')) === before[0], { what: 'the window back to its size' });
  };

  return {
    count,
    text,
    texts,
    value,
    textIs,
    textsAre,
    countIs,
    valueIs,
    paneShown,
    toastSeen,
    noToast,
    type,
    press,
    backToTabs,
    pointer,
    clockTo,
    theme,
    settle,
    screenshot,
    bothThemes,
    bothThemesAndNarrow,
  };
}

/**
 * The program on `home`, started here rather than by the driver, so that its end is the test's
 * to see, with Today shown. `run(proc, session, log)` is the test (`log()`: its standard error so
 * far); the program is ended and `home` removed afterwards, whatever happened. With `ownGroup`
 * the program leads a process group of its own, which holds the web engine's processes it
 * starts: a signal to `-proc.pid` reaches them all, as a logout's or an interrupt key's does.
 */
export async function withOwnProgram(home, run, { ownGroup = false } = {}) {
  const held = await reservePort();
  const target = `127.0.0.1:${held.port}`;
  const proc = spawn(BINARY, [], {
    env: { ...home.env, WEBKIT_INSPECTOR_SERVER: target },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: ownGroup,
  });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  let app;
  try {
    app = await attachApp(home.env, target);
    await todayReady(app.session);
    await run(proc, app.session, () => log);
  } finally {
    await app?.close();
    proc.kill('SIGKILL');
    await held.release();
    await killApp(home);
    await removeHome(home);
  }
}
