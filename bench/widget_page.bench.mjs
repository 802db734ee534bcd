// @ts-check
// What the desktop widget's page holds and does with its card shown and with it hidden (the
// user's "隐藏小组件", stored from an earlier run), on a store of 10,000 tasks (BENCH_SIZES to
// change), the day's backup there, the widget's default modules. For each state, one start:
//   - PSS of the web process and of the whole process tree 10 s after the start;
//   - the widget page's DOM (elements) and the intervals it runs (the automation build counts them);
//   - during one idle minute and a second (the widget's minute refresh and its clock fall inside):
//     the web process's CPU time and the widget window's bridge calls and bytes;
//   - one task marked done in the main window: the widget window's bridge calls and bytes.
// The floor is the shown card: the hidden one should cost less, and read nothing.
// (WebKitGTK gives a page no figure of its script heap: the web process's PSS stands for it.)

import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appProcesses, startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';
import { exeName, pssKiB } from './support/processes.mjs';

const SIZES = (process.env.BENCH_SIZES ?? '10000').split(',').map(Number);
const IDLE_AFTER_MS = 10_000;
const IDLE_WINDOW_MS = 61_000;
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

const pssMiB = (pid) => pssKiB(pid) / 1024;
const cpuMs = (pid) => {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / TICKS;
  } catch {
    return 0;
  }
};

const painted = (s) =>
  waitFor(async () => s.exec(`return performance.getEntriesByName('today-list-painted').length === 1`), {
    timeout: 180000,
    what: 'Today painted',
  });
const bridge = async (s, op) =>
  JSON.parse((await s.run('return await window.webkit.messageHandlers.mirvBridge.postMessage(args.op);', { op })).ok);

async function measure(database, hidden) {
  const home = benchHome(database, { backedUp: true });
  if (hidden) {
    // An earlier run in which the user hid the card: the flag is stored.
    const first = await startApp({ home });
    try {
      await painted(first.session);
      await first.session.run(`await mirv.emit('mirv://widget-visible', { visible: false }); return 1;`);
      await waitFor(async () => first.session.exec(`return localStorage.getItem('mirv.widget.visible') === 'false'`), {
        what: 'the hidden flag',
      });
    } finally {
      await first.close({ keepHome: true });
    }
  }
  const started = Date.now();
  const app = await startApp({ home });
  const s = app.session;
  try {
    await painted(s);
    await s.waitPageIdle(0, { timeout: 120000 });
    await sleep(Math.max(0, started + IDLE_AFTER_MS - Date.now()));
    const pids = appProcesses(home, { helpers: true });
    const web = pids.filter((p) => exeName(p) === 'WebKitWebProcess');
    const out = { pss: pids.reduce((a, p) => a + pssMiB(p), 0), webPss: web.reduce((a, p) => a + pssMiB(p), 0) };
    await s.window('widget.html');
    Object.assign(
      out,
      await s.exec(`return { elements: document.getElementsByTagName('*').length, intervals: window.__MIRV_TEST__.intervals(),
        visibility: document.visibilityState };`),
    );
    await s.window('index.html');
    await bridge(s, 'reset');
    const cpu0 = web.reduce((a, p) => a + cpuMs(p), 0);
    await sleep(IDLE_WINDOW_MS);
    out.idleCpuMs = web.reduce((a, p) => a + cpuMs(p), 0) - cpu0;
    out.idle = (await bridge(s, 'reset')).widget ?? {};
    const card = await s.exec(
      `const c = document.querySelector('.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done) .task-card__check');
       if (!c) return null; c.scrollIntoView({ block: 'center' }); return true;`,
    );
    if (!card) throw new Error('no open card on Today');
    const calls = (await s.pageCalls()).length;
    await s.click(
      '.tabpane[data-pane="today"] .day-group:not([aria-labelledby="group-0"]) .task-card:not(.task-card--done) .task-card__check',
    );
    await s.waitPageIdle(calls, { timeout: 60000 });
    // The widget answers the change on its own time: wait until its counts stand still.
    let counts = await bridge(s, 'read');
    for (;;) {
      await sleep(500);
      const again = await bridge(s, 'read');
      if (JSON.stringify(again) === JSON.stringify(counts)) break;
      counts = again;
    }
    out.change = counts.widget ?? {};
    return out;
  } finally {
    await app.close();
  }
}

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-widget-'));
try {
  const empty = await emptyDatabase(work);
  for (const n of SIZES) {
    const db = fullDatabase(empty, work, { count: n });
    const shown = await measure(db, false);
    const hidden = await measure(db, true);
    const kb = (b) => ((b ?? 0) / 1024).toFixed(1);
    const line = (name, r) =>
      `  card ${name}: tree PSS ${r.pss.toFixed(0)} MiB, web process ${r.webPss.toFixed(0)} MiB; widget page: ${r.elements} elements, ` +
      `intervals [${r.intervals.join(', ')}] ms, visibility ${r.visibility}; idle ${IDLE_WINDOW_MS / 1000} s: web process CPU ${r.idleCpuMs.toFixed(0)} ms, ` +
      `widget bridge ${r.idle.calls ?? 0} calls (${kb(r.idle.callBytes)} KB out, ${kb(r.idle.answerBytes)} KB back), ${r.idle.events ?? 0} events; ` +
      `one mark done in the main window: widget bridge ${r.change.calls ?? 0} calls (${kb(r.change.answerBytes)} KB back), ${r.change.events ?? 0} events`;
    console.log(`Widget page, ${n.toLocaleString('en')} tasks (the floor is the shown card):`);
    console.log(line('shown ', shown));
    console.log(line('hidden', hidden));
    console.log(
      `  hidden vs shown: tree PSS ${(hidden.pss / shown.pss).toFixed(2)}x, web process ${(hidden.webPss / shown.webPss).toFixed(2)}x, ` +
        `idle CPU ${(hidden.idleCpuMs / Math.max(1, shown.idleCpuMs)).toFixed(2)}x; the hidden card read ${(hidden.idle.calls ?? 0) + (hidden.change.calls ?? 0)} times ` +
        `(goal 0) ${(hidden.idle.calls ?? 0) + (hidden.change.calls ?? 0) === 0 ? 'met' : 'MISSED'}`,
    );
  }
} finally {
  removeDir(work);
}
