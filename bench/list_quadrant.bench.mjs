// @ts-check
// The list page's search and the quadrant page's load in the real program, on a mirv.db of
// 100,000 tasks, against the same SQL run directly with SQLite.
//
// The page's own user-timing measures give the time through the page ("list-search": from the
// typed text to the stored answer; "quadrant-load": from the start of a load to its stored
// answer). The statements the page sent are recorded at the bridge, with their values, and run
// again: through the bridge alone from the page (the IPC round trip with the rows' JSON, without
// the page's mapping), and directly with the SQLite shell, which uses the same SQLite library as
// the program (its own timer, output thrown away). Every statement's EXPLAIN QUERY PLAN comes
// from the program's own SQLite, through the bridge.
//
// Where the page cannot come within 1.5x of the direct SQL, the bench names the floor that
// proves it: the bridge's cost of carrying the same rows, measured by reading a temporary copy
// of the answer (the same rows and columns, no search work) through the bridge.

import { spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from '../tests/e2e/support/harness.mjs';
import { benchHome, emptyDatabase, fullDatabase, mulberry32, removeDir } from './support/databases.mjs';

const TASKS = Number(process.env.BENCH_TASKS ?? 100_000);
const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const GOAL = 1.5;
const DAY = 86_400_000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

const VERBS = ['整理', '回复', '准备', '检查', '预约', '提交', '阅读', '安排'];
const NOUNS = ['周报', '邮件', '材料', '账单', '体检', '合同', '报告', '方案'];

/**
 * 100,000 tasks of a lived-in database (the shared builder's shape). Words for the searches:
 * every title holds one verb and one noun (each in an eighth of the titles); one task in 2,000
 * holds 蓝鲸, one in 1,000 holds "50%", and many hold a bare 50.
 */
function searchDatabase(empty, dir) {
  const rand = mulberry32(20250610);
  const title = (i) => {
    let t = `${VERBS[rand(VERBS.length)]}${NOUNS[rand(NOUNS.length)]} ${i + 1}`;
    if (rand(2000) === 0) t += ' 蓝鲸';
    if (rand(1000) === 0) t += ' 完成 50%';
    else if (rand(50) === 0) t += ' 50 份';
    return t;
  };
  const note = (i) => (rand(4) === 0 ? `备注 ${i} 周五前` : '');
  return fullDatabase(empty, dir, { count: TASKS, rand, title, note });
}

/**
 * Records, in the page, every SQL statement sent through the bridge with its values. The page
 * holds the handler object, so that the engine keeps the wrapped one rather than making anew.
 */
const RECORDER = `
  const h = window.webkit.messageHandlers.mirv;
  window.__benchHandler = h;
  if (!window.__benchSql) window.__benchSql = [];
  if (!h.__benchWrapped) {
    const post = h.postMessage.bind(h);
    h.postMessage = (text) => {
      let entry = null;
      try {
        const m = JSON.parse(text);
        if (m.cmd === 'plugin:sql|select') {
          entry = { db: m.args.db, query: m.args.query, values: m.args.values, ms: 0 };
          window.__benchSql.push(entry);
        }
      } catch {}
      const t0 = performance.now();
      const reply = post(text);
      if (entry) reply.then(() => (entry.ms = performance.now() - t0), () => undefined);
      return reply;
    };
    h.__benchWrapped = true;
  }
  return true;`;

/** A value as an SQL expression without blanks or quotes (the shell's dot-commands split at blanks). */
function literal(v) {
  if (typeof v === 'number') return String(v);
  if (typeof v === 'string') return v === '' ? "''" : 'char(' + [...v].map((c) => c.codePointAt(0)).join(',') + ')';
  return 'NULL';
}

/**
 * Runs the statement with its `$N` values bound, once to warm the caches and `runs` times timed,
 * in the SQLite shell on the database file; answers the shell's real times in ms.
 */
function shellTimes(dbPath, query, values, runs) {
  const statement = query.replace(/\s+/g, ' ') + ';';
  const script = [
    '.parameter init',
    ...values.map((v, i) => `.parameter set $${i + 1} ${literal(v)}`),
    '.output /dev/null',
    statement,
    '.timer on',
    ...Array.from({ length: runs }, () => statement),
  ].join('\n');
  const r = spawnSync('sqlite3', ['-readonly', dbPath], { input: script, encoding: 'utf8', maxBuffer: 1 << 26 });
  const times = [...(r.stdout ?? '').matchAll(/Run Time: real ([\d.]+)/g)].map((m) => Number(m[1]) * 1000);
  if (times.length !== runs) throw new Error(`sqlite3 shell: ${r.stderr || r.stdout || r.error}`);
  return times;
}

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-list-'));
let app = null;
try {
  console.log(`Building a mirv.db of ${TASKS.toLocaleString('en')} tasks…`);
  const empty = await emptyDatabase(work);
  const full = searchDatabase(empty, work);

  // The day's automatic backup is there already, as on every start but the first of a day.
  const home = benchHome(full, { backedUp: true });
  app = await startApp({ home });
  const s = app.session;
  await waitFor(async () => s.exec('return performance.getEntriesByName("today-list-painted").length === 1'), {
    timeout: 120000,
    what: 'page',
  });
  await s.exec(RECORDER);
  // The start-up loads of every page are over when no statement has been sent for two seconds.
  let seen = -1;
  let quietSince = Date.now();
  await waitFor(
    async () => {
      const n = await s.exec('return window.__benchSql.length');
      if (n !== seen) {
        seen = n;
        quietSince = Date.now();
      }
      return Date.now() - quietSince >= 2000;
    },
    { timeout: 300000, interval: 250, what: 'start-up loads' },
  );
  const dbPath = join(home.appDir, 'mirv.db');
  const version = (
    await s.run(
      `const r = await mirv.invoke('plugin:sql|select', { db: args.db, query: 'SELECT sqlite_version() AS v', values: [] }); return r[0].v;`,
      { db: 'sqlite:' + dbPath },
    )
  ).ok;
  const shell = spawnSync('sqlite3', ['--version'], { encoding: 'utf8' }).stdout.trim().split(' ')[0];
  console.log(`program's SQLite ${version ?? '?'}; direct runs in the SQLite shell ${shell}`);

  /** Waits until the page has drawn two frames: what the last answer brought is on screen. */
  const painted = async () => {
    await s.exec(
      'window.__benchPainted = false; requestAnimationFrame(() => requestAnimationFrame(() => (window.__benchPainted = true))); return true;',
    );
    await waitFor(async () => s.exec('return window.__benchPainted === true'), { timeout: 180000, interval: 20, what: 'painted' });
  };

  /** Clears the recorded statements and the page's measures of `name`; runs `act`; answers the measure and the statements. */
  const measured = async (name, act) => {
    await painted();
    await s.exec(RECORDER);
    await s.exec('window.__benchSql.length = 0; performance.clearMeasures(arguments[0]); return true;', [name]);
    await act();
    const ms = await waitFor(
      async () =>
        s.exec('const m = performance.getEntriesByName(arguments[0]); return m.length > 0 ? m[m.length - 1].duration : null;', [name]),
      { timeout: 180000, interval: 20, what: name },
    );
    const sql = await s.exec('return window.__benchSql.slice()');
    return { ms, sql };
  };

  /** Through the bridge alone, from the page: median ms of the statement, and of a plain read of a copy of its rows. */
  const bridge = async ({ db, query, values }) => {
    const r = await s.run(
      `const t = () => performance.now();
       const run = async (q, v) => { const t0 = t(); const rows = await mirv.invoke('plugin:sql|select', { db: args.db, query: q, values: v }); return [t() - t0, rows.length]; };
       const plan = await mirv.invoke('plugin:sql|select', { db: args.db, query: 'EXPLAIN QUERY PLAN ' + args.query, values: args.values });
       const times = [];
       let rows = 0;
       for (let i = 0; i < args.runs; i++) { const [ms, n] = await run(args.query, args.values); times.push(ms); rows = n; }
       await mirv.invoke('plugin:sql|execute', { db: args.db, query: 'DROP TABLE IF EXISTS temp.bench_copy', values: [] });
       await mirv.invoke('plugin:sql|execute', { db: args.db, query: 'CREATE TEMP TABLE bench_copy AS ' + args.query, values: args.values });
       const copy = [];
       for (let i = 0; i < args.runs; i++) copy.push((await run('SELECT * FROM temp.bench_copy', []))[0]);
       await mirv.invoke('plugin:sql|execute', { db: args.db, query: 'DROP TABLE temp.bench_copy', values: [] });
       const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
       return { ms: med(times), copyMs: med(copy), rows, plan: plan.map((p) => p.detail) };`,
      { db, query, values, runs: RUNS },
    );
    if (r.err) throw new Error(r.err);
    return r.ok;
  };

  /** Median ms of the statement run directly, and the number of rows it answers. */
  const directMedian = (query, values) => {
    const ms = median(shellTimes(dbPath, query, values, RUNS));
    const r = spawnSync('sqlite3', ['-readonly', dbPath], {
      input: [
        '.parameter init',
        ...values.map((v, i) => `.parameter set $${i + 1} ${literal(v)}`),
        `SELECT count(*) FROM (${query.replace(/\s+/g, ' ')});`,
      ].join('\n'),
      encoding: 'utf8',
    });
    return { ms, rows: Number(r.stdout.trim()) };
  };

  const report = async (label, pageTimes, statements) => {
    const page = median(pageTimes);
    let directMs = 0;
    let bridgeMs = 0;
    let copyMs = 0;
    let rows = 0;
    let indexed = true;
    console.log(`\n${label}`);
    for (const st of statements) {
      const d = directMedian(st.query, st.values);
      const b = await bridge(st);
      directMs += d.ms;
      bridgeMs += b.ms;
      copyMs += b.copyMs;
      rows += d.rows;
      // A task table read without an index; the categories and tags tables hold a handful of rows.
      if (b.plan.some((p) => /^SCAN (tasks|task_tags|k|tt)\b/.test(p) && !/USING (COVERING )?INDEX/.test(p))) indexed = false;
      console.log(`  SQL: ${st.query.replace(/\s+/g, ' ')}  values ${JSON.stringify(st.values)}`);
      console.log(`    EXPLAIN QUERY PLAN (program): ${b.plan.join(' | ')}`);
      console.log(
        `    ${d.rows} rows; direct ${d.ms.toFixed(2)} ms; the page's own call waited ${st.ms.toFixed(0)} ms at the bridge; ` +
          `bridge alone ${b.ms.toFixed(2)} ms; bridge carrying a copy of the rows ${b.copyMs.toFixed(2)} ms`,
      );
    }
    const ratio = page / directMs;
    const floor = (directMs + copyMs) / directMs;
    console.log(
      `  through the page ${page.toFixed(2)} ms (median of ${pageTimes.length}); direct SQL ${directMs.toFixed(2)} ms; ratio ${ratio.toFixed(2)}x (goal ${GOAL}x)`,
    );
    if (ratio <= GOAL) {
      console.log(`  within the goal`);
    } else if (floor > GOAL) {
      console.log(
        `  goal out of reach: carrying the ${rows} rows through the bridge alone takes ${copyMs.toFixed(2)} ms, so no page can beat ` +
          `${floor.toFixed(2)}x (floor); the page is at ${(page / (directMs + copyMs)).toFixed(2)}x of that floor`,
      );
    } else {
      console.log(`  OVER THE GOAL: floor ${floor.toFixed(2)}x, page ${ratio.toFixed(2)}x`);
    }
    console.log(`  every task query uses an index: ${indexed ? 'yes' : 'NO'}`);
  };

  // ---- the list page's search ----

  await s.click('.tabbar [data-tab="list"]');
  const typeSearch = (text) =>
    s.exec(
      `const i = document.querySelector('[data-list-search]');
       i.value = arguments[0];
       i.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
      [text],
    );
  const searches = [
    ['a common word (every eighth title): 报告', '报告'],
    ['a rare word (one task in 2,000): 蓝鲸', '蓝鲸'],
    ['two tokens: 报告 周五', '报告 周五'],
    ['a literal "50%" (one in 1,000; a bare 50 in one in 50)', '50%'],
    ['no match: 不存在的词', '不存在的词'],
    ['a tag: #读书', '#读书'],
  ];
  for (const [label, text] of searches) {
    const times = [];
    let sql = [];
    for (let i = 0; i < RUNS; i++) {
      const m = await measured('list-search', () => typeSearch(text));
      times.push(m.ms);
      sql = m.sql;
    }
    await report(`List search, ${label}`, times, sql.slice(-1));
  }

  // ---- the quadrant page's load ----

  // The pane is made on its first show; then it is hidden again and its switch flipped there (a
  // hidden pane still loads for a change of its own): what is timed is the load, and the software
  // rasteriser under Xvfb is spared drawing thousands of dots again and again.
  await s.exec('performance.clearMeasures("quadrant-load"); return true;');
  await s.click('.tabbar [data-tab="quadrant"]');
  await waitFor(async () => (await s.exec('return performance.getEntriesByName("quadrant-load").length')) > 0, {
    timeout: 180000,
    what: 'quadrant page',
  });
  await s.click('.tabbar [data-tab="today"]');
  /** Sets the chart switch; answers whether that started a load. */
  const axis = async (on) =>
    s.exec(
      `const box = document.querySelector('[data-quad-axis]');
       if (box.checked === arguments[0]) return false;
       box.click();
       return true;`,
      [on],
    );
  for (const [label, on] of [
    ['Quadrant load, chart (the default)', true],
    ['Quadrant load, lists', false],
  ]) {
    const times = [];
    let sql = [];
    for (let i = 0; i < RUNS; i++) {
      // The other mode first, loaded, so that each measured load starts from rest.
      await s.exec('performance.clearMeasures("quadrant-load"); return true;');
      if (await axis(!on)) {
        await waitFor(async () => (await s.exec('return performance.getEntriesByName("quadrant-load").length')) > 0, {
          timeout: 180000,
          what: 'other mode',
        });
      }
      const m = await measured('quadrant-load', () => axis(on));
      times.push(m.ms);
      sql = m.sql;
    }
    await report(label, times, sql);
  }
} finally {
  await app?.close();
  removeDir(work);
}
