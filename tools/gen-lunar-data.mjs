#!/usr/bin/env node
// @ts-check
// Builds web/data/lunarData.ts: the Chinese lunisolar calendar for the Gregorian years
// 1900-2100 (new year, month order with the leap month, month lengths) and the dates of the 24
// solar terms of each year, all in Beijing time (UTC+8).
//
// Source: lunar-javascript (a port of the 寿星万年历 calendar). Cross-check: date-chinese, an
// independent implementation on VSOP87 and Meeus' lunar phases; its new moons and principal
// terms are reduced to UTC+8 dates here and turned into months by the rule of the modern
// calendar (a 岁 of 13 months gets one leap month: the first month after the 冬至 month that
// holds no principal term), so the check does not share the month-numbering code of either
// package. date-chinese counts years before 1929 in Beijing local mean time (+7:45:40); the
// check uses UTC+8 for every year, the reference of the published calendar.
//
// Every disagreement between the two is listed in `resolved` below with the value kept and the
// reason; an unexplained one stops the run.
//
//   node tools/gen-lunar-data.mjs          compute, cross-check, write the module
//   node tools/gen-lunar-data.mjs --check  compute and cross-check, compare with the module on disk
//
// The unit test web/data/lunarData.test.ts runs buildLunarData() (the primary source
// with the resolutions applied) and fails when the committed module differs from it.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const require = createRequire(import.meta.url);

export const FIRST_YEAR = 1900;
export const LAST_YEAR = 2100;
export const OUTPUT = fileURLToPath(new URL('../web/data/lunarData.ts', import.meta.url));

/** The term names in the order of the data lists: 冬至 (December of the year) first. */
export const TERM_NAMES = [
  '冬至',
  '小寒',
  '大寒',
  '立春',
  '雨水',
  '惊蛰',
  '春分',
  '清明',
  '谷雨',
  '立夏',
  '小满',
  '芒种',
  '夏至',
  '小暑',
  '大暑',
  '立秋',
  '处暑',
  '白露',
  '秋分',
  '寒露',
  '霜降',
  '立冬',
  '小雪',
  '大雪',
];

/**
 * Disagreements between the two implementations, decided once. `kind` "term": `year` and
 * `pos` name the term, `keep` its month*100+day. `kind` "row": `year` names the row, `keep`
 * the whole row. `found` records what each package gave, so that a change of either package
 * shows up as a new disagreement.
 */
const LMT_NOTE =
  'the new moon falls a few minutes after midnight in UTC+8 (both packages agree on the instant ' +
  'within 3 s; ΔT of those years is observed, about 17-22 s), so the month begins on the later day. ' +
  'lunar-javascript reproduces here the almanac of the time, reckoned in Beijing local mean time ' +
  '(UTC+7:45:40), where the new moon fell before midnight; UTC+8 is the reference of this table';

const row = (y, ny, m, d) => ({ y, ny, m, d });

export const resolved = [
  {
    kind: 'row',
    year: 1914,
    found: {
      'lunar-javascript': 'ny 1-26 m [1 2 3 4 5 -5 6 7 8 9 10 11 12] d [30 30 29 30 29 30 29 30 29 29 30 29 30]',
      'date-chinese': 'ny 1-26 m [1 2 3 4 5 -5 6 7 8 9 10 11 12] d [30 30 29 30 29 30 29 30 29 30 29 29 30]',
    },
    keep: row(1914, [1, 26], [1, 2, 3, 4, 5, -5, 6, 7, 8, 9, 10, 11, 12], [30, 30, 29, 30, 29, 30, 29, 30, 29, 30, 29, 29, 30]),
    reason: `month 11 begins 1914-11-18 (new moon 00:01:43 UTC+8): ${LMT_NOTE}`,
  },
  {
    kind: 'row',
    year: 1915,
    found: {
      'lunar-javascript': 'ny 2-14 m [1 2 3 4 5 6 7 8 9 10 11 12] d [30 29 30 30 29 30 29 30 29 30 29 29]',
      'date-chinese': 'ny 2-14 m [1 2 3 4 5 6 7 8 9 10 11 12] d [30 29 30 30 29 30 29 30 29 30 29 30]',
    },
    keep: row(1915, [2, 14], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [30, 29, 30, 30, 29, 30, 29, 30, 29, 30, 29, 30]),
    reason: `the lunar year 1916 begins 1916-02-04 (new moon 00:05:16 UTC+8), so month 12 of 1915 has 30 days: ${LMT_NOTE}`,
  },
  {
    kind: 'row',
    year: 1916,
    found: {
      'lunar-javascript': 'ny 2-3 m [1 2 3 4 5 6 7 8 9 10 11 12] d [30 30 29 30 29 30 30 29 30 29 30 29]',
      'date-chinese': 'ny 2-4 m [1 2 3 4 5 6 7 8 9 10 11 12] d [29 30 29 30 29 30 30 29 30 29 30 29]',
    },
    keep: row(1916, [2, 4], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [29, 30, 29, 30, 29, 30, 30, 29, 30, 29, 30, 29]),
    reason: `the lunar new year is 1916-02-04 (new moon 00:05:16 UTC+8): ${LMT_NOTE}`,
  },
  {
    kind: 'row',
    year: 1920,
    found: {
      'lunar-javascript': 'ny 2-20 m [1 2 3 4 5 6 7 8 9 10 11 12] d [29 30 29 29 30 29 29 30 29 30 30 30]',
      'date-chinese': 'ny 2-20 m [1 2 3 4 5 6 7 8 9 10 11 12] d [29 30 29 29 30 29 29 30 30 29 30 30]',
    },
    keep: row(1920, [2, 20], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [29, 30, 29, 29, 30, 29, 29, 30, 30, 29, 30, 30]),
    reason: `month 10 begins 1920-11-11 (new moon 00:04:50 UTC+8): ${LMT_NOTE}`,
  },
  {
    kind: 'row',
    year: 2057,
    found: {
      'lunar-javascript': 'ny 2-4 m [1 2 3 4 5 6 7 8 9 10 11 12] d [29 30 30 29 30 29 30 30 29 29 30 29]',
      'date-chinese': 'ny 2-4 m [1 2 3 4 5 6 7 8 9 10 11 12] d [29 30 30 29 30 29 30 29 30 29 30 29]',
    },
    keep: row(2057, [2, 4], [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], [29, 30, 30, 29, 30, 29, 30, 30, 29, 29, 30, 29]),
    reason:
      'month 9 begins 2057-09-29. Both packages put the new moon at 2057-09-29 00:01:45 dynamical time ' +
      '(UTC+8); they differ only in the predicted ΔT (date-chinese 109 s, giving 09-28 23:59:57 UTC+8; ' +
      'lunar-javascript 88 s, giving 09-29 00:00:25). ΔT was 69 s in 2025 and has hardly grown since ' +
      '2016; it would have to pass 106 s by 2057 for the new moon to fall before midnight, so the later ' +
      'day is the better estimate (a near-midnight case that a future ΔT could still move)',
  },
];

// ---- civil day numbers (days from 1970-01-01, proleptic Gregorian) --------------------------

export function daysFromCivil(y, m, d) {
  const yy = m <= 2 ? y - 1 : y;
  const era = Math.floor(yy / 400);
  const yoe = yy - era * 400;
  const mp = (m + 9) % 12;
  const doy = Math.floor((153 * mp + 2) / 5) + d - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146097 + doe - 719468;
}

export function civilFromDays(n) {
  const z = n + 719468;
  const era = Math.floor(z / 146097);
  const doe = z - era * 146097;
  const yoe = Math.floor((doe - Math.floor(doe / 1460) + Math.floor(doe / 36524) - Math.floor(doe / 146096)) / 365);
  const doy = doe - (365 * yoe + Math.floor(yoe / 4) - Math.floor(yoe / 100));
  const mp = Math.floor((5 * doy + 2) / 153);
  const d = doy - Math.floor((153 * mp + 2) / 5) + 1;
  const m = mp < 10 ? mp + 3 : mp - 9;
  return [m <= 2 ? era * 400 + yoe + 1 : era * 400 + yoe, m, d];
}

// ---- primary source: lunar-javascript -------------------------------------------------------

function lunarJavascript() {
  const { LunarYear, Solar } = require('lunar-javascript');
  const dayOfJulian = (jd) => {
    const s = Solar.fromJulianDay(jd);
    return daysFromCivil(s.getYear(), s.getMonth(), s.getDay());
  };
  const rows = [];
  const terms = {};
  for (let y = FIRST_YEAR; y <= LAST_YEAR; y++) {
    const months = LunarYear.fromYear(y).getMonthsInYear();
    const [, nm, nd] = civilFromDays(dayOfJulian(months[0].getFirstJulianDay()));
    rows.push({
      y,
      ny: [nm, nd],
      m: months.map((x) => x.getMonth()),
      d: months.map((x) => x.getDayCount()),
    });
    // 31 instants from 大雪 of December y-1 to 惊蛰 of the next year, Beijing time: index 1 is
    // 冬至 of y-1, 2..24 are 小寒..大雪 of y, 25 is 冬至 of y.
    const jds = LunarYear.fromYear(y).getJieQiJulianDays();
    const code = (jd) => {
      const [, m, d] = civilFromDays(dayOfJulian(jd));
      return m * 100 + d;
    };
    terms[y] = [code(jds[25]), ...jds.slice(2, 25).map(code)];
  }
  return { rows, terms };
}

// ---- cross-check: date-chinese --------------------------------------------------------------

async function dateChinese() {
  const { CalendarChinese } = await import('date-chinese');
  class BeijingTime extends CalendarChinese {
    /** @override */
    timeshiftUTC() {
      return 8 / 24;
    }
  }
  // date-chinese's own astronomy library, resolved from the package that depends on it
  const { julian } = createRequire(require.resolve('date-chinese'))('astronomia');
  const cal = new BeijingTime();
  // The package's results are JDE values at a midnight of UTC+8. They are read as dates
  // directly (JDE -> UT -> UTC+8, one minute of margin against rounding), not through the
  // package's Chinese-date round trip, which is itself under test.
  const dayOf = (jde) => Math.floor((julian.JDEToDate(jde).getTime() + 8 * 3600e3 + 60e3) / 86400e3);
  // Position k of Gregorian year y in the package's numbering, solarTerm(t, g): t 1 = 立春 …
  // 22 = 冬至 in year g, 23 = 小寒 and 24 = 大寒 in year g + 1.
  const termDay = (y, k) => {
    if (k === 0) return dayOf(cal.solarTerm(22, y));
    if (k <= 2) return dayOf(cal.solarTerm(22 + k, y - 1));
    return dayOf(cal.solarTerm(k - 2, y));
  };
  const terms = {};
  const termDays = {};
  for (let y = FIRST_YEAR - 1; y <= LAST_YEAR + 1; y++) {
    termDays[y] = [];
    for (let k = 0; k < 24; k++) termDays[y].push(termDay(y, k));
    if (y >= FIRST_YEAR && y <= LAST_YEAR) {
      terms[y] = termDays[y].map((n) => {
        const [, m, d] = civilFromDays(n);
        return m * 100 + d;
      });
    }
  }
  // New moons (first days of months) from before the winter solstice of 1898 to after 2101.
  const moons = [];
  let nm = cal.previousNewMoon(cal.newYear(FIRST_YEAR - 1) - 80);
  const stop = daysFromCivil(2102, 3, 1);
  for (let guard = 0; guard < 3000; guard++) {
    const n = dayOf(nm);
    if (moons.length === 0 || n > moons[moons.length - 1]) {
      const gap = moons.length ? n - moons[moons.length - 1] : 29;
      if (gap !== 29 && gap !== 30) throw new Error(`date-chinese: ${gap} days between new moons before day ${n}`);
      moons.push(n);
    }
    if (n > stop) break;
    nm = cal.nextNewMoon(nm + 1);
  }
  // Principal terms (even positions) as sorted day numbers.
  const principal = [];
  for (let y = FIRST_YEAR - 1; y <= LAST_YEAR + 1; y++) {
    for (let k = 0; k < 24; k += 2) principal.push(termDays[y][k]);
  }
  principal.sort((a, b) => a - b);
  const monthOf = (day) => {
    let i = moons.length - 1;
    while (i >= 0 && moons[i] > day) i--;
    return i;
  };
  const holdsPrincipal = (i) => principal.some((z) => z >= moons[i] && z < moons[i + 1]);
  // Label every month from the 冬至 month of 1898 on: the solstice month is 11.
  const label = new Map();
  for (let y = FIRST_YEAR - 2; y <= LAST_YEAR; y++) {
    const a = monthOf(termDays[y] ? termDays[y][0] : dayOf(cal.solarTerm(22, y)));
    const b = monthOf(termDays[y + 1] ? termDays[y + 1][0] : dayOf(cal.solarTerm(22, y + 1)));
    let leapAt = -1;
    if (b - a === 13) {
      for (let j = a + 1; j < b; j++) {
        if (!holdsPrincipal(j)) {
          leapAt = j;
          break;
        }
      }
      if (leapAt < 0) throw new Error(`date-chinese: 13 months after the solstice of ${y} but no month without a principal term`);
    } else if (b - a !== 12) {
      throw new Error(`date-chinese: ${b - a} months between the solstices of ${y} and ${y + 1}`);
    }
    let num = 11;
    for (let j = a; j < b; j++) {
      if (j === leapAt) {
        // repeats the month before it (num is the next ordinary month's number)
        label.set(j, -(((num + 10) % 12) + 1));
        continue;
      }
      label.set(j, num);
      num = (num % 12) + 1;
    }
  }
  const rows = [];
  const firstMonths = [];
  for (const [i, n] of [...label.entries()].sort((p, q) => p[0] - q[0])) if (n === 1) firstMonths.push(i);
  for (let y = FIRST_YEAR; y <= LAST_YEAR; y++) {
    const start = firstMonths.find((i) => civilFromDays(moons[i])[0] === y);
    const next = firstMonths.find((i) => civilFromDays(moons[i])[0] === y + 1);
    if (start === undefined || next === undefined) throw new Error(`date-chinese: no new year found for ${y}`);
    const [, m, d] = civilFromDays(moons[start]);
    /** @type {{y: number, ny: number[], m: number[], d: number[]}} */
    const row = { y, ny: [m, d], m: [], d: [] };
    for (let i = start; i < next; i++) {
      row.m.push(label.get(i));
      row.d.push(moons[i + 1] - moons[i]);
    }
    rows.push(row);
  }
  return { rows, terms };
}

// ---- building, checking, writing ------------------------------------------------------------

const sameRow = (a, b) =>
  a.y === b.y && a.ny[0] === b.ny[0] && a.ny[1] === b.ny[1] && a.m.join() === b.m.join() && a.d.join() === b.d.join();

const rowText = (r) => `ny ${r.ny.join('-')} m [${r.m.join(' ')}] d [${r.d.join(' ')}]`;

/** The data as committed: lunar-javascript with the recorded resolutions applied. */
export function buildLunarData() {
  const { rows, terms } = lunarJavascript();
  for (const r of resolved) {
    if (r.kind === 'term') terms[r.year][r.pos] = r.keep;
    else rows[r.year - FIRST_YEAR] = structuredClone(r.keep);
  }
  return { years: rows, terms };
}

/** Every disagreement between the two packages, each with a note on how it was resolved. */
export async function crossCheck() {
  const primary = lunarJavascript();
  const other = await dateChinese();
  const findings = [];
  for (let y = FIRST_YEAR; y <= LAST_YEAR; y++) {
    const a = primary.rows[y - FIRST_YEAR];
    const b = other.rows[y - FIRST_YEAR];
    if (!sameRow(a, b)) {
      const res = resolved.find((r) => r.kind === 'row' && r.year === y);
      findings.push({
        what: `row ${y}`,
        found: { 'lunar-javascript': rowText(a), 'date-chinese': rowText(b) },
        resolution: res
          ? res.found['lunar-javascript'] === rowText(a) && res.found['date-chinese'] === rowText(b)
            ? `kept ${rowText(res.keep)}: ${res.reason}`
            : null
          : null,
      });
    }
    for (let k = 0; k < 24; k++) {
      const p = primary.terms[y][k];
      const q = other.terms[y][k];
      if (p === q) continue;
      const res = resolved.find((r) => r.kind === 'term' && r.year === y && r.pos === k);
      findings.push({
        what: `term ${y} ${TERM_NAMES[k]}`,
        found: { 'lunar-javascript': p, 'date-chinese': q },
        resolution: res
          ? res.found['lunar-javascript'] === p && res.found['date-chinese'] === q
            ? `kept ${res.keep}: ${res.reason}`
            : null
          : null,
      });
    }
  }
  for (const r of resolved) {
    const what = r.kind === 'row' ? `row ${r.year}` : `term ${r.year} ${TERM_NAMES[r.pos]}`;
    if (!findings.some((f) => f.what === what)) {
      findings.push({ what, found: r.found, resolution: null, stale: true });
    }
  }
  return findings;
}

/** The TypeScript text of the data module. */
export function renderLunarData(data) {
  const out = [];
  out.push('// Generated by tools/gen-lunar-data.mjs; do not edit by hand. Chinese lunisolar calendar');
  out.push('// for the Gregorian years 1900-2100 in Beijing time (UTC+8): one row per lunar year and the');
  out.push('// dates of the 24 solar terms of each Gregorian year.');
  out.push('');
  out.push('/** One lunar year: it begins on `ny` ([month, day]) of Gregorian year `y`. */');
  out.push('export interface LunarYearRow {');
  out.push('  readonly y: number;');
  out.push('  readonly ny: readonly [number, number];');
  out.push('  /** Month numbers in order; a leap month is the negative of the month it follows. */');
  out.push('  readonly m: readonly number[];');
  out.push('  /** Length of each month of `m`, 29 or 30 days. */');
  out.push('  readonly d: readonly number[];');
  out.push('}');
  out.push('');
  out.push('export interface LunarTables {');
  out.push('  readonly years: readonly LunarYearRow[];');
  out.push('  /** Per Gregorian year, month*100+day of 冬至 (December), then 小寒 … 大雪 (January to December). */');
  out.push('  readonly terms: Readonly<Record<number, readonly number[]>>;');
  out.push('}');
  out.push('');
  out.push("/** The names of the 24 solar terms in the order of each year's list in `terms`: 冬至 first. */");
  out.push(`export const solarTermNames: readonly string[] = [${TERM_NAMES.map((n) => `'${n}'`).join(', ')}];`);
  out.push('');
  out.push('export const lunarData: LunarTables = {');
  out.push('  years: [');
  for (const r of data.years) {
    out.push(`    { y: ${r.y}, ny: [${r.ny.join(', ')}], m: [${r.m.join(', ')}], d: [${r.d.join(', ')}] },`);
  }
  out.push('  ],');
  out.push('  terms: {');
  for (let y = FIRST_YEAR; y <= LAST_YEAR; y++) out.push(`    ${y}: [${data.terms[y].join(', ')}],`);
  out.push('  },');
  out.push('};');
  out.push('');
  return out.join('\n');
}

async function main() {
  const check = process.argv.includes('--check');
  const findings = await crossCheck();
  let open = 0;
  for (const f of findings) {
    const tag = f.stale ? 'STALE' : f.resolution ? 'resolved' : 'OPEN';
    if (!f.resolution) open++;
    console.log(`${tag.padEnd(8)} ${f.what}: lunar-javascript ${f.found['lunar-javascript']} | date-chinese ${f.found['date-chinese']}`);
    if (f.resolution) console.log(`         ${f.resolution}`);
  }
  console.log(`${findings.length} disagreement(s), ${open} without a resolution`);
  const text = renderLunarData(buildLunarData());
  if (check) {
    let current = '';
    try {
      current = readFileSync(OUTPUT, 'utf8');
    } catch {
      /* missing counts as different */
    }
    const same = current === text;
    console.log(
      same ? `${path.relative(process.cwd(), OUTPUT)} is up to date` : `${path.relative(process.cwd(), OUTPUT)} differs from the generator`,
    );
    process.exitCode = open > 0 || !same ? 1 : 0;
    return;
  }
  if (open > 0) {
    console.error('not written: resolve the open disagreements first');
    process.exitCode = 1;
    return;
  }
  mkdirSync(path.dirname(OUTPUT), { recursive: true });
  const tmp = `${OUTPUT}.tmp`;
  writeFileSync(tmp, text);
  renameSync(tmp, OUTPUT);
  console.log(`wrote ${path.relative(process.cwd(), OUTPUT)}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  await main();
}
