// @ts-check
// The calendar reader of the subscriptions (web/exchange/icsReader.ts) on the hostile calendars
// of the subscription tests, in Node.js. Each calendar is read as a refresh reads it
// (readIcsWindow: in slices of about ICS_SLICE_MS, with a pause for the event loop between
// them) while a timer asks to run every millisecond; printed are the whole reading against the
// same reading straight through without pauses (parseIcs and occurrencesInWindow: the floor),
// and the longest the timer had to wait (how long the page could not answer a click) against
// the longest wait of the same timer on an idle event loop, measured just before.
//
// Then values and lists that a careless reader would take in quadratic time: a value with a
// million blanks on either side, and a rule with two lists of 200,000 items, each against the
// same text of half the size (twice its time is the floor: a ratio near 1 is linear).
//
// Caches: warm. The calendars are built in memory, and each is read once before the measured
// rounds (the reader's code compiled by the JIT); the figures are the medians of ROUNDS.

import { join } from 'node:path';
import { loadavg } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { runnerImport } from 'vite';
import { ROOT } from '../tests/e2e/support/harness.mjs';

process.env.TZ = 'Asia/Shanghai';
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);

const load = async (path) => (await runnerImport(join(ROOT, path), { configFile: false, logLevel: 'silent', root: ROOT })).module;
const reader = await load('web/exchange/icsReader.ts');
const hostile = await load('web/exchange/testing/hostileIcs.ts');

const DAY0 = new Date(2025, 2, 5).getTime();
const DAYS = 90;
const MAX = 500;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x) => (x >= 100 ? x.toFixed(0) : x.toFixed(1));

/** Runs `work` while a timer asks to run every millisecond: its time, and the timer's longest wait. */
async function watched(work) {
  let last = performance.now();
  let longest = 0;
  const timer = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 1);
  const t0 = performance.now();
  try {
    await work();
    const ms = performance.now() - t0;
    longest = Math.max(longest, performance.now() - last);
    return { ms, longest };
  } finally {
    clearInterval(timer);
  }
}

const straight = (text) => {
  const budget = reader.newIcsBudget();
  reader.occurrencesInWindow(reader.parseIcs(text, budget), DAY0, DAYS, MAX, budget);
};
const timed = (fn) => {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
};

const calendars = [
  ['1,000 series on every second of the day', hostile.everySecondCalendar(DAY0)],
  ['100,000 one-off events', hostile.plainCalendar(DAY0)],
  ['an EXDATE line of 150,000 dates', hostile.exdateCalendar(DAY0)],
  ['40,000 series counted by week number', hostile.weekNumberCalendar()],
];

console.log(`The calendar reader (medians of ${ROUNDS} rounds, warm; load average ${loadavg()[0].toFixed(1)}):`);
for (const [name, text] of calendars) {
  straight(text);
  await reader.readIcsWindow(text, DAY0, DAYS, MAX);
  /** @type {{read: number[], floor: number[], hold: number[], idle: number[]}} */
  const rows = { read: [], floor: [], hold: [], idle: [] };
  for (let r = 0; r < ROUNDS; r++) {
    rows.idle.push((await watched(() => sleep(200))).longest);
    const sliced = await watched(() => reader.readIcsWindow(text, DAY0, DAYS, MAX));
    rows.read.push(sliced.ms);
    rows.hold.push(sliced.longest);
    rows.floor.push(timed(() => straight(text)));
  }
  const [read, floor, hold, idle] = [median(rows.read), median(rows.floor), median(rows.hold), median(rows.idle)];
  console.log(
    `  ${name}: read in ${fmt(read)} ms (straight through ${fmt(floor)} ms, ${(read / floor).toFixed(2)}x); ` +
      `event loop held at most ${fmt(hold)} ms (idle timer ${fmt(idle)} ms, ${(hold / idle).toFixed(1)}x; slice ${reader.ICS_SLICE_MS} ms)`,
  );
}

/** A value with `n` blanks on either side, and a rule with two lists of `n` / 5 items. */
const blanks = (n) => {
  const b = ' '.repeat(n);
  return [
    'BEGIN:VCALENDAR',
    'BEGIN:VEVENT',
    `UID:${b}u${b}`,
    `SUMMARY:${b}会${b}`,
    `DTSTART:${b}20250301T090000Z${b}`,
    'END:VEVENT',
    'END:VCALENDAR',
  ].join('\r\n');
};
const lists = (n) => {
  const items = (make) => Array.from({ length: n / 5 }, (_, i) => make(i)).join(',');
  const codes = ['SU', 'MO', 'TU', 'WE', 'TH', 'FR', 'SA'];
  const rule = `RRULE:FREQ=MONTHLY;BYDAY=${items((i) => `${i % 2 ? '-' : '+'}${(i % 999) + 1}${codes[i % 7]}`)};BYMONTHDAY=${items((i) => String((i % 31) + 1))}`;
  return ['BEGIN:VCALENDAR', 'BEGIN:VEVENT', 'UID:a', 'DTSTART:20250301T090000Z', rule, 'END:VEVENT', 'END:VCALENDAR'].join('\r\n');
};
for (const [name, make] of /** @type {const} */ ([
  ['a value with 1,000,000 blanks on either side', blanks],
  ['a rule with two lists of 200,000 items', lists],
])) {
  const full = make(1_000_000);
  const half = make(500_000);
  reader.parseIcs(full);
  reader.parseIcs(half);
  const f = [];
  const h = [];
  for (let r = 0; r < ROUNDS; r++) {
    f.push(timed(() => reader.parseIcs(full)));
    h.push(timed(() => reader.parseIcs(half)));
  }
  const [whole, part] = [median(f), median(h)];
  console.log(`  ${name}: parsed in ${fmt(whole)} ms (twice the half: ${fmt(2 * part)} ms, ${(whole / (2 * part)).toFixed(2)}x)`);
}
