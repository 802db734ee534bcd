// @ts-check
// The import's memory does not follow what lies between a backup's records: the web process's
// peak resident memory (VmHWM, over its whole run) while the program imports a backup of 20,000
// tasks with 200 MB of blanks after "tasks":[ , against its peak importing the same backup
// without them. Each import runs in a fresh program on a fresh per-user folder (same migrated
// empty mirv.db), through the backup card as a person imports; the runs alternate. Prints each
// run, the medians and their ratio (goal <= 1.5).

import { closeSync, mkdtempSync, openSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { appProcesses, startApp } from '../tests/e2e/support/harness.mjs';
import { openBackupCard, importToast } from './support/backup_card.mjs';
import { benchHome, emptyDatabase, removeDir } from './support/databases.mjs';
import { exeName, procKiB } from './support/processes.mjs';

const TASKS = 20_000;
const BLANKS = 200 * 1024 * 1024;
const ROUNDS = 2;
const GOAL = 1.5;
const NOW = Date.now();

/** The backup's text before and after the blanks (which go right after "tasks":[). */
function backupParts() {
  const tasks = Array.from({ length: TASKS }, (_, k) => {
    const i = k + 1;
    return JSON.stringify({
      id: i,
      title: `任务 ${i} 整理周报`,
      note: i % 4 === 0 ? '备注 ' + i : '',
      dueAt: NOW + (i % 300) * 3_600_000,
      isAllDay: i % 3 === 0,
      remindMinutes: -1,
      priority: i % 4,
      category: 'work',
      categoryId: 0,
      done: false,
      doneAt: 0,
      createdAt: NOW - 1000,
      updatedAt: NOW - 1000,
      parentId: 0,
      repeatRule: '',
    });
  });
  const head = `{"format":"mirv-backup","version":1,"exportedAt":${NOW},"appVersion":"bench","tasks":[`;
  return [head, tasks.join(',') + '],"tags":[],"taskTags":[],"categories":[]}'];
}

/** Writes the backup with `blanks` blanks after its head, a megabyte at a time. */
function writeBackup(file, blanks) {
  const [head, rest] = backupParts();
  const fd = openSync(file, 'w');
  writeSync(fd, head);
  const mib = Buffer.alloc(1024 * 1024, 0x20);
  for (let left = blanks; left > 0; left -= mib.length) writeSync(fd, left >= mib.length ? mib : mib.subarray(0, left));
  writeSync(fd, rest);
  closeSync(fd);
}

/** Imports `file` in a fresh program; answers the web process's peak resident memory (MiB) and the toast. */
async function importPeak(file, empty) {
  const home = benchHome(empty, { env: { MIRV_AUTOMATION_DIALOG_ANSWER: file } });
  const app = await startApp({ home });
  try {
    const s = app.session;
    await openBackupCard(s);
    await s.click('[data-backup-card] [data-backup-import]');
    const toast = await importToast(s, { timeout: 600000, interval: 50 });
    const web = appProcesses(home, { helpers: true }).filter((pid) => exeName(pid) === 'WebKitWebProcess');
    const peak = Math.max(...web.map((pid) => procKiB(pid, 'status', 'VmHWM'))) / 1024;
    return { peak, toast };
  } finally {
    await app.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = mkdtempSync(join(tmpdir(), 'mirv-bench-blanks-'));
try {
  const empty = await emptyDatabase(work);
  const plainFile = join(work, 'plain.json');
  const blankFile = join(work, 'blanks.json');
  writeBackup(plainFile, 0);
  writeBackup(blankFile, BLANKS);
  const plain = [];
  const blank = [];
  for (let round = 0; round < ROUNDS; round++) {
    plain.push(await importPeak(plainFile, empty));
    blank.push(await importPeak(blankFile, empty));
  }
  const p = median(plain.map((r) => r.peak));
  const b = median(blank.map((r) => r.peak));
  console.log(
    `Import of a backup of ${TASKS.toLocaleString('en')} tasks, peak resident memory of the web process (${ROUNDS} alternating rounds, medians):`,
  );
  console.log(`  without blanks: ${p.toFixed(0)} MiB (${plain.map((r) => r.peak.toFixed(0)).join(', ')})`);
  console.log(
    `  with ${BLANKS / 1048576} MiB of blanks after "tasks":[ : ${b.toFixed(0)} MiB (${blank.map((r) => r.peak.toFixed(0)).join(', ')})`,
  );
  console.log(`  ratio ${(b / p).toFixed(2)}x (goal <= ${GOAL}x) ${b / p <= GOAL ? 'met' : 'MISSED'}`);
  console.log(`  the program said: ${plain[0].toast} / ${blank[0].toast}`);
} finally {
  removeDir(work);
}
