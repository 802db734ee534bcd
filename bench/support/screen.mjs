// @ts-check
// What the on-screen benchmarks share: the probe of real input and the screen's frames
// (build/bench/bench_x11_probe: XTEST and X DAMAGE under Xvfb), a desktop that changes the
// screen only when asked, and the driver's side of one program run under the probe (the window,
// the page settled and quiet, a pointer moved and a click, the first frame after it, the frame
// that shows an answer noted by the page, the blank page's floors).

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { appProcesses, ROOT, waitFor } from '../../tests/e2e/support/harness.mjs';

export const PROBE = join(ROOT, 'build', 'bench', 'bench_x11_probe');

export class Probe {
  /** @param {NodeJS.ProcessEnv} env */
  constructor(env) {
    this.child = spawn(PROBE, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    /** @type {Array<(v: any) => void>} */
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => this.waiting.shift()?.(JSON.parse(line)));
    this.ready = new Promise((res) => this.waiting.push(res));
  }
  /** @param {string} line @returns {Promise<any>} */
  ask(line) {
    return new Promise((res, rej) => {
      this.waiting.push((v) => (v && v.error ? rej(new Error(`probe ${line}: ${v.error}`)) : res(v)));
      this.child.stdin.write(line + '\n');
    });
  }
  close() {
    this.child.stdin.end();
  }
}

/**
 * Prints a goal's line: the ratio, the goal and whether it was met (or that it was not measured).
 * @param {string} text @param {number} value @param {number} limit
 */
export function goal(text, value, limit) {
  console.log(
    Number.isFinite(value)
      ? `  ${text}: ${value.toFixed(2)}× (goal ≤ ${limit}×) ${value <= limit ? 'met' : 'MISSED'}`
      : `  ${text}: not measured in this run (goal ≤ ${limit}×)`,
  );
}

/** @param {{x: number, y: number, w: number, h: number}} w */
export const rectArgs = (w) => `${w.x} ${w.y} ${w.w} ${w.h}`;

/**
 * The frames on screen in the window since `t`: [{start, end, pixels}].
 * @param {Probe} probe @param {number} t @param {{x: number, y: number, w: number, h: number}} win
 * @returns {Promise<Array<{start: number, end: number, pixels: number}>>}
 */
export async function framesSince(probe, t, win) {
  const r = await probe.ask(`frames ${t} ${rectArgs(win)}`);
  return r.frames.map((/** @type {number[]} */ [start, end, pixels]) => ({ start, end, pixels }));
}

/**
 * A desktop that changes the screen only when asked: no blinking caret (a change every half
 * second) and classic scroll bars (overlay ones fade in and out for two seconds after every move
 * of the pointer or scroll). For the bare window and the program alike. `overlayScrolling`
 * keeps the overlay scroll bars a desktop has by default, for what is measured at rest with the
 * pointer over a page: what they draw then is the page's cost.
 * @param {any} home @param {{ overlayScrolling?: boolean }} [options]
 */
export function quietDesktop(home, { overlayScrolling = false } = {}) {
  const dir = join(home.env.XDG_CONFIG_HOME, 'gtk-3.0');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'settings.ini'), `[Settings]\ngtk-cursor-blink = false\ngtk-overlay-scrolling = ${overlayScrolling}\n`);
  return home;
}

/**
 * The page's side: floors on the blank page, and a watch that notes when the DOM shows an answer
 * (`want`: an element `css`, with a `value` or a `text`, and no element `absent`) and, in the
 * page's own clock, how long after the input that came and the frame that drew it (the time a
 * message posted from the next animation frame is received).
 */
export const PAGE_HELPER = `
if (!window.__onScreen) {
  const full = document.createElement('div');
  full.id = 'bench-full';
  full.style.cssText = 'position:fixed;inset:0;z-index:2147483646;display:none;background:#ffffff';
  full.addEventListener('click', () => {
    const on = full.dataset.on !== '1';
    full.dataset.on = on ? '1' : '0';
    full.style.background = on ? '#e8eefc' : '#ffffff';
  });
  const small = document.createElement('button');
  small.id = 'bench-small';
  small.type = 'button';
  small.style.cssText = 'position:fixed;left:40px;top:40px;width:40px;height:40px;z-index:2147483647;display:none;background:#ffffff';
  small.addEventListener('click', (e) => {
    e.stopPropagation();
    small.classList.toggle('on');
    small.textContent = small.classList.contains('on') ? '✓' : '';
    small.style.background = small.classList.contains('on') ? '#3370ff' : '#ffffff';
  });
  document.body.append(full, small);
  window.__onScreen = {
    at: null,
    page: null,
    observer: null,
    holds(want) {
      if (want.absent !== undefined && document.querySelector(want.absent)) return false;
      const el = document.querySelector(want.css);
      if (!el) return false;
      if (want.value !== undefined && el.value !== want.value) return false;
      if (want.text !== undefined && !el.textContent.includes(want.text)) return false;
      return true;
    },
    watch(want) {
      this.at = null;
      this.page = null;
      this.observer?.disconnect();
      let t0 = null;
      // The input: the first click, key or text that comes.
      const inputs = ['click', 'keydown', 'input'];
      const onInput = (e) => {
        const now = performance.now();
        // The event's own time stamp is on the page's clock; one far off counts from now.
        t0 = e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 5000 ? e.timeStamp : now;
        for (const type of inputs) window.removeEventListener(type, onInput, true);
        check();
      };
      for (const type of inputs) window.addEventListener(type, onInput, true);
      const check = () => {
        if (t0 === null || this.at !== null || !this.holds(want)) return;
        const dom = performance.now();
        this.at = performance.timeOrigin + dom;
        this.observer.disconnect();
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => (this.page = { dom: dom - t0, drawn: performance.now() - t0 });
          ch.port2.postMessage(0);
        });
      };
      this.observer = new MutationObserver(check);
      this.observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    },
    blank(on) {
      document.getElementById('root').style.display = on ? 'none' : '';
      full.style.display = small.style.display = on ? 'block' : 'none';
    },
  };
}
return 1;`;

/**
 * The driver's side of one program run under the probe, once its page is drawn: installs the
 * page's helper, finds the main window, and answers what the rounds use. `settlePage` waits until
 * the page has answered every call it made and the window was quiet for `quietMs`.
 * @param {Probe} probe
 * @param {any} s the WebDriver session
 * @param {any} home
 * @param {{ quietMs: number }} options
 */
export async function screenRun(probe, s, home, { quietMs }) {
  await s.exec(PAGE_HELPER);
  const pid = appProcesses(home)[0];
  /** @type {{x: number, y: number, w: number, h: number}} */
  const win = await waitFor(() => probe.ask(`find ${pid}`), { what: 'the main window' });
  let calls = 0;
  const settlePage = async () => {
    await s.waitPageIdle(calls, { timeout: 120000 });
    calls = (await s.pageCalls()).length;
    await probe.ask(`quiet ${quietMs} 20000 ${rectArgs(win)}`);
  };
  await settlePage();
  /** @param {string} css @returns {Promise<{x: number, y: number} | null>} */
  const rectOf = (css) =>
    s.exec(
      `const el = document.querySelector(arguments[0]); if (!el) return null;
       const r = el.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 };`,
      [css],
    );
  /** @param {{x: number, y: number}} p */
  const at = (p) => ({ x: Math.round(win.x + p.x), y: Math.round(win.y + p.y) });
  /**
   * Moves the pointer over the target and waits until the window is quiet (hover drawn).
   * @param {string} css
   */
  const pointAt = async (css) => {
    const p = at(await waitFor(() => rectOf(css), { what: css }));
    await probe.ask(`move ${p.x} ${p.y}`);
    await probe.ask(`quiet ${quietMs} 10000 ${rectArgs(win)}`);
    return p;
  };
  /** @param {number} t */
  const firstFrameAfter = async (t) =>
    waitFor(async () => (await framesSince(probe, t, win))[0] ?? null, { timeout: 20000, interval: 10, what: 'a frame' });
  /**
   * The first frame that starts after the DOM showed the answer (noted by the page's watch),
   * from the input at `t0`, in ms.
   * @param {number} t0
   */
  const answerFrame = async (t0) => {
    const dom = await waitFor(() => s.exec('return window.__onScreen.at'), {
      timeout: 120000,
      interval: 10,
      what: 'the answer in the DOM',
    });
    const f = await waitFor(async () => (await framesSince(probe, t0, win)).find((x) => x.start >= dom) ?? null, {
      timeout: 20000,
      interval: 10,
      what: 'the frame of the answer',
    });
    return f.end - t0;
  };
  /** The page's own times of the answer its watch noted: {dom, drawn} in ms from the input event. */
  const pageTimes = () => waitFor(() => s.exec('return window.__onScreen.page'), { timeout: 30000, interval: 10, what: 'the drawn frame' });
  /**
   * A floor, on the blank page: a full-window change (a click that recolours a layer covering the
   * window) or a small one (a 40 px button that changes its colour and text). Answers the ms
   * from the click to its first frame on screen, and the page's own times of the full change.
   * @param {'full' | 'small'} which
   */
  const floor = async (which) => {
    await s.exec('window.__onScreen.blank(true); return 1;');
    const p = await pointAt(which === 'full' ? '#bench-full' : '#bench-small');
    const on = await s.exec('return document.getElementById("bench-full").dataset.on === "1" ? "0" : "1"');
    await s.exec('window.__onScreen.watch(arguments[0]); return 1;', [
      which === 'full' ? { css: `#bench-full[data-on="${on}"]` } : { css: '#bench-small' },
    ]);
    // The full layer is clicked away from the button.
    const { t } = await probe.ask(
      which === 'full' ? `click ${win.x + Math.round(win.w / 2)} ${win.y + Math.round(win.h / 2)}` : `click ${p.x} ${p.y}`,
    );
    const f = await firstFrameAfter(t);
    const page = await pageTimes();
    await s.exec('window.__onScreen.blank(false); return 1;');
    await settlePage();
    return { screen: f.end - t, page };
  };
  return { win, settlePage, rectOf, pointAt, firstFrameAfter, answerFrame, pageTimes, floor };
}
