// @ts-check
// What a person feels in the main window on a mirv.db of 10,000 tasks, each against the same
// floor measured in the same run: a check box marked on Today, a tab switch, a task opened in
// the editor and a word typed into the list's search, from the input event (its own time
// stamp) until the frame that shows the answer has been drawn.
//
// The floor is a blank page's same DOM update: a bare button outside the page's components,
// whose click handler changes its class and text, with the page's root hidden (display none),
// in the same web view of the same program. Floor rounds are interleaved with the others.
//
// "Drawn" is the end of the animation frame after the DOM showed the answer: the time a
// message posted from that frame's requestAnimationFrame callback is received. The clicks and
// keys are real input through WebKitWebDriver.
//
// Cache state: one start of the program on a fresh per-user folder (cold disk cache of the web
// view), then WARMUP rounds that are not counted, so the measured rounds run with the web
// process's caches and the page's code warm. Under Xvfb there is no GPU: GL is Mesa's software
// rasterizer, and the program's own choice of renderer applies. The machine's load average is
// printed with the figures: the ratios hold up under load better than the times.

import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 15);
const WARMUP = 2;

/**
 * The page's side: `arm` waits for the next input event of a type, then for the DOM to show
 * what `want` describes (an element, with a class or not, a display, a value, a text), then for
 * the frame that draws it. Descriptions, not code: the pages allow no evaluated code.
 */
const PROBE = `
window.__bench = window.__bench || {
  result: null,
  holds(want) {
    const el = document.querySelector(want.css);
    if (!el) return false;
    if (want.cls && el.classList.contains(want.cls[0]) !== want.cls[1]) return false;
    if (want.display !== undefined && el.style.display !== want.display) return false;
    if (want.value !== undefined && el.value !== want.value) return false;
    if (want.text !== undefined && !el.textContent.includes(want.text)) return false;
    return true;
  },
  arm(type, want) {
    const bench = this;
    bench.result = null;
    let t0 = null;
    let tDom = null;
    const onInput = (e) => {
      const now = performance.now();
      // The event's own time stamp is on the page's clock; one far off counts from now.
      t0 = e.timeStamp > 0 && e.timeStamp <= now && now - e.timeStamp < 5000 ? e.timeStamp : now;
      window.removeEventListener(type, onInput, true);
      probe();
    };
    window.addEventListener(type, onInput, true);
    const done = () => {
      tDom = performance.now();
      observer.disconnect();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          bench.result = { ms: performance.now() - t0, domMs: tDom - t0 };
        };
        ch.port2.postMessage(0);
      });
    };
    const probe = () => {
      if (t0 !== null && tDom === null && bench.holds(want)) done();
    };
    const observer = new MutationObserver(probe);
    observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  },
};
if (!document.getElementById('bench-floor')) {
  const b = document.createElement('button');
  b.id = 'bench-floor';
  b.type = 'button';
  b.style.cssText = 'position:fixed;left:8px;top:8px;width:40px;height:40px;z-index:2147483647;display:none';
  b.addEventListener('click', () => {
    b.classList.toggle('on');
    b.textContent = b.classList.contains('on') ? '✓' : '';
  });
  document.body.appendChild(b);
}
return 1;`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s[Math.floor(s.length / 2)];
};

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'mirv-bench-interact-'));
  let app = null;
  try {
    const empty = await emptyDatabase(work);
    const full = fullDatabase(empty, work);
    // The day's automatic backup exists: none runs during the rounds.
    app = await startApp({ home: benchHome(full, { backedUp: true }) });
    const s = app.session;
    await waitFor(async () => s.exec(`return performance.getEntriesByName('today-list-painted').length === 1`), {
      timeout: 120000,
      what: 'Today painted',
    });
    await s.exec(PROBE);
    let calls = 0;
    const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
    const loadBefore = load();

    /** Waits until the page has answered every call it made (a reload, a write). */
    const settle = async () => {
      await s.waitPageIdle(calls, { timeout: 60000 });
      calls = (await s.pageCalls()).length;
      await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;');
    };
    /** One measure: arms the probe, does the input, waits for the drawn frame. */
    const measure = async (type, want, act) => {
      await s.exec(`window.__bench.arm(arguments[0], arguments[1]);`, [type, want]);
      await act();
      const r = await waitFor(async () => s.exec('return window.__bench.result'), {
        timeout: 30000,
        interval: 20,
        what: `${type} answered`,
      });
      await settle();
      return r;
    };
    const element = (css) => waitFor(() => s.find(css), { what: css });
    const clickEl = async (id) => s.cmd('POST', `/element/${id}/click`, {});

    const floor = async () => {
      await s.run(
        `document.getElementById('root').style.display = 'none';
         document.getElementById('bench-floor').style.display = 'block';
         await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;`,
      );
      const id = await element('#bench-floor');
      const on = await s.exec(`return !document.getElementById('bench-floor').classList.contains('on')`);
      const r = await measure('click', { css: '#bench-floor', cls: ['on', on] }, () => clickEl(id));
      await s.run(
        `document.getElementById('bench-floor').style.display = 'none';
         document.getElementById('root').style.display = '';
         await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;`,
      );
      await settle();
      return r;
    };

    const tab = (id) => `.tabbar__item[data-tab="${id}"]`;
    const showTab = async (id) => {
      await s.click(tab(id));
      await waitFor(
        async () => s.exec(`return !document.querySelector('.tabpane[data-pane="${id}"]').classList.contains('tabpane--hidden')`),
        {
          what: id,
        },
      );
      await settle();
    };

    const checkDone = async () => {
      // An open card of a day (not overdue: a done overdue task leaves the list), in view.
      const taskId = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done)');
         if (!c) return null; c.scrollIntoView({ block: 'center' }); return c.dataset.taskId;`,
      );
      if (!taskId) throw new Error('no open card left on Today');
      await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;');
      const card = `.tabpane[data-pane="today"] .task-card[data-task-id="${taskId}"]`;
      const id = await element(`${card} .task-card__check`);
      return measure('click', { css: card, cls: ['task-card--done', true] }, () => clickEl(id));
    };

    const switchTab = async (to) => {
      const id = await element(tab(to));
      return measure('click', { css: `.tabpane[data-pane="${to}"]`, cls: ['tabpane--hidden', false] }, () => clickEl(id));
    };

    const openEditor = async () => {
      const picked = await s.exec(
        `const c = document.querySelector('.tabpane[data-pane="today"] .day-group .task-card');
         c.scrollIntoView({ block: 'center' });
         return { id: c.dataset.taskId, title: c.querySelector('.task-card__title').textContent };`,
      );
      await s.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;');
      // The card's meta line: a click on the title waits for a possible double click (rename).
      const id = await element(`.tabpane[data-pane="today"] .task-card[data-task-id="${picked.id}"] .task-card__meta`);
      const r = await measure('click', { css: '[data-page-host="edit"] .title-input', value: picked.title }, () => clickEl(id));
      await s.click('[data-page-host="edit"] .edit__head-btn');
      await waitFor(async () => (await s.exec(`return document.querySelectorAll('[data-page-host="edit"]').length`)) === 0, {
        what: 'editor closed',
      });
      await settle();
      return r;
    };

    const words = ['整', '回', '准', '检', '预'];
    const typeSearch = async (round) => {
      const word = words[round % words.length];
      const input = await element('[data-list-search]');
      if ((await s.exec(`return document.querySelectorAll('.list-search__clear').length`)) > 0) await s.click('.list-search__clear');
      await waitFor(async () => (await s.exec(`return document.querySelectorAll('[data-list-results]').length`)) === 0, {
        what: 'search cleared',
      });
      await settle();
      // From the text's arrival in the field (its input event) to the drawn results.
      return measure('input', { css: '[data-list-results] .task-card__title', text: word }, () =>
        s.cmd('POST', `/element/${input}/value`, { text: word }),
      );
    };

    /** @type {Record<'floor' | 'check' | 'tab' | 'editor' | 'search' | 'firstShow', number[]>} */
    const times = { floor: [], check: [], tab: [], editor: [], search: [], firstShow: [] };
    const dom = { floor: [], check: [], tab: [], editor: [], search: [] };
    // The list pane is made on its first show (measured once, not a switch).
    times.firstShow.push((await switchTab('list')).ms);
    await showTab('today');

    for (let round = 0; round < WARMUP + ROUNDS; round++) {
      const keep = round >= WARMUP;
      const add = (name, r) => {
        if (!keep) return;
        times[name].push(r.ms);
        dom[name].push(r.domMs);
      };
      add('floor', await floor());
      add('check', await checkDone());
      add('floor', await floor());
      add('tab', await switchTab('list'));
      add('search', await typeSearch(round));
      add('tab', await switchTab('today'));
      add('floor', await floor());
      add('editor', await openEditor());
      if (keep) process.stdout.write('.');
    }
    process.stdout.write('\n');

    const f = median(times.floor);
    const line = (label, name, goal) => {
      const m = median(times[name]);
      const ratio = m / f;
      console.log(
        `  ${label.padEnd(52)} p50 ${m.toFixed(1).padStart(6)} ms  ${ratio.toFixed(2)}x the floor (goal ≤ ${goal}x)${ratio <= goal ? '' : '  MISSED'}` +
          `; in the DOM after ${median(dom[name]).toFixed(1)} ms`,
      );
    };
    console.log(`Interactions in the main window, 10,000 tasks, ${ROUNDS} rounds after ${WARMUP} warm-up rounds, one program run.`);
    console.log('Cache state: fresh per-user folder at start (cold web cache), warm after the warm-up rounds.');
    console.log(
      `Display: Xvfb without a GPU (GL: Mesa's software rasterizer); WEBKIT_SKIA_ENABLE_CPU_RENDERING ${process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING ?? 'unset'}; ` +
        `load average ${loadBefore} before, ${load()} after.`,
    );
    console.log(
      `  floor: a blank page's same DOM update (bare button's class and text, page root hidden), p50 ${f.toFixed(1)} ms over ${times.floor.length} clicks; in the DOM after ${median(dom.floor).toFixed(1)} ms`,
    );
    line('mark a task done on Today: click → card drawn', 'check', 3);
    line('switch tab (Today ↔ 清单): click → pane drawn', 'tab', 2);
    line('open the editor: click → task drawn in it', 'editor', 2);
    line('type in search: text in the field → results drawn', 'search', 2);
    console.log(
      `  first show of the 清单 pane (made on first show): ${times.firstShow[0].toFixed(1)} ms (${(times.firstShow[0] / f).toFixed(2)}x), not a goal`,
    );
  } finally {
    await app?.close();
    removeDir(work);
  }
}

await main();
