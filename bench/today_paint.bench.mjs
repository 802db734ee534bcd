// @ts-check
// Time from the start of the program until the Today page has painted its task list, on a
// mirv.db of 10,000 tasks and on an empty one (the floor). The page sets the user-timing mark
// "today-list-painted" in the frame after its first list (or empty state) was drawn; the time is
// that mark's wall-clock instant less the instant the program was asked to start.
//
// Each start uses a fresh per-user folder past onboarding, holding a copy of the database, and
// fresh config and cache folders (cold: no web-engine or shader cache); the pages are drawn as
// the program chooses on this display.
// Runs alternate between the two databases; prints each run and the medians.

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, removeDir } from './support/databases.mjs';

const RUNS = 5;

/**
 * One start on a copy of the database: milliseconds from the start until the list was painted.
 * With `backedUp`, the day's automatic backup is already there, as on every start but the first
 * of a day.
 */
async function timeStart(database, backedUp = false) {
  const home = benchHome(database, { backedUp });
  const asked = Date.now();
  const app = await startApp({ home });
  try {
    const s = app.session;
    const at = await waitFor(
      async () =>
        s.exec(
          `const m = performance.getEntriesByName('today-list-painted')[0];
           return m ? { at: performance.timeOrigin + m.startTime, sinceLoad: m.startTime, cards: document.querySelectorAll('.tabpane[data-pane=today] .task-card').length } : null;`,
        ),
      { timeout: 120000, interval: 50, what: 'list painted' },
    );
    return { ms: at.at - asked, sinceLoad: at.sinceLoad, cards: at.cards };
  } finally {
    await app.close({ keepHome: true });
    removeDir(home.dir);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-today-'));
try {
  const empty = await emptyDatabase(work);
  const full = fullDatabase(empty, work);
  /** @type {Record<'empty' | 'full' | 'later', {ms: number, sinceLoad: number, cards: number}[]>} */
  const times = { empty: [], full: [], later: [] };
  const label = { empty: 'empty', full: '10,000 tasks', later: '10,000 tasks, later start of the day' };
  for (let i = 0; i < RUNS; i++) {
    for (const [name, db, backedUp] of /** @type {['empty' | 'full' | 'later', string, boolean][]} */ ([
      ['empty', empty, false],
      ['full', full, false],
      ['later', full, true],
    ])) {
      const r = await timeStart(db, backedUp);
      times[name].push(r);
      console.log(
        `run ${i + 1} ${label[name]}: ${r.ms.toFixed(0)} ms from start, ${r.sinceLoad.toFixed(0)} ms after the page began loading, ${r.cards} cards`,
      );
    }
  }
  const e = median(times.empty.map((r) => r.ms));
  const f = median(times.full.map((r) => r.ms));
  const eLoad = median(times.empty.map((r) => r.sinceLoad));
  const fLoad = median(times.full.map((r) => r.sinceLoad));
  const l = median(times.later.map((r) => r.ms));
  const lLoad = median(times.later.map((r) => r.sinceLoad));
  console.log(`Today page painted with its list, median of ${RUNS} starts:`);
  console.log(`  empty mirv.db (floor):  ${e.toFixed(0)} ms from start (${eLoad.toFixed(0)} ms after the page began loading)`);
  console.log(`  10,000 tasks, first start of the day (automatic backup runs): ${f.toFixed(0)} ms (${fLoad.toFixed(0)} ms)`);
  console.log(`  10,000 tasks, later start (backup of the day exists):          ${l.toFixed(0)} ms (${lLoad.toFixed(0)} ms)`);
  console.log(
    `  ratio to the floor, 10,000 tasks: ${(f / e).toFixed(2)}x from start, ${(fLoad / eLoad).toFixed(2)}x after the page began loading`,
  );
  console.log(
    `  ratio to the floor, later start:  ${(l / e).toFixed(2)}x from start, ${(lLoad / eLoad).toFixed(2)}x after the page began loading`,
  );
} finally {
  removeDir(work);
}
