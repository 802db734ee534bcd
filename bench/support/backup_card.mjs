// @ts-check
// The backup card of 我的 → 同步与备份 as a person reaches it, and the toast an import through it
// ends with.

import { waitFor } from '../../tests/e2e/support/harness.mjs';

/**
 * Waits for the main page's tab bar, opens 我的 → 同步与备份 and waits until every button of the
 * backup card takes clicks.
 * @param {any} s the main page's session
 */
export async function openBackupCard(s) {
  await s.window('index.html');
  await waitFor(async () => s.exec('return !!document.querySelector(".tabbar")'), { timeout: 60000, what: 'shell' });
  await s.click('.tabbar [data-tab="mine"]');
  await s.click('[data-pane="mine"] [data-mine-entry="sync"]');
  await waitFor(
    async () =>
      s.exec(
        'const buttons = [...document.querySelectorAll("[data-backup-card] button")]; return buttons.length > 0 && buttons.every((b) => !b.disabled)',
      ),
    { what: 'backup card' },
  );
}

/**
 * Waits for the toast an import ends with (it starts "导入"); answers its text.
 * @param {any} s the main page's session
 * @param {{timeout: number, interval: number}} wait
 */
export const importToast = (s, { timeout, interval }) =>
  waitFor(
    async () => {
      const t = await s.exec('const el = document.querySelector(".toast__msg"); return el ? el.textContent : null');
      return t && t.startsWith('导入') ? t : null;
    },
    { timeout, interval, what: 'import toast' },
  );
