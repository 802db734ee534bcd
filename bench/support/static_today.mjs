// @ts-check
// Today's page as the program drew it, saved as one static page: the program is started on a
// copy of a store, and once its Today list has painted, its DOM is taken as it stands (the
// attributes its scripts set included), its scripts and links removed and every style sheet it
// used inlined as one <style>. The bare window loads that file: the floor of "what drawing this
// very content costs in this WebKit", without the program's script, bridge and store. The page
// posts the wall-clock time of its first animation frame to the bare window ("painted <ms>"), as
// the program's Today marks "today-list-painted" in the frame after its list was drawn.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, waitFor } from '../../tests/e2e/support/harness.mjs';
import { benchHome, removeDir } from './databases.mjs';

/** Runs in the program's main page: its document as static HTML text, and what it holds. */
const SAVE_PAGE = `
  const mark = 'requestAnimationFrame(() => webkit.messageHandlers.bare.postMessage(' +
    'String((performance.timeOrigin + performance.now()).toFixed(1))));';
  const copy = document.documentElement.cloneNode(true);
  for (const n of copy.querySelectorAll('script, link, style')) n.remove();
  let css = '';
  const sheets = [...document.styleSheets, ...(document.adoptedStyleSheets || [])];
  for (const sheet of sheets) {
    try {
      for (const rule of sheet.cssRules) css += rule.cssText + '\\n';
    } catch (e) {
      /* a sheet whose rules cannot be read: none of ours */
    }
  }
  const style = document.createElement('style');
  style.textContent = css;
  copy.querySelector('head').appendChild(style);
  const script = document.createElement('script');
  script.textContent = mark;
  copy.querySelector('body').appendChild(script);
  const cards = document.querySelectorAll('.tabpane[data-pane=today] .task-card').length;
  return { html: '<!doctype html>\\n' + copy.outerHTML, cards, nodes: document.getElementsByTagName('*').length, css: css.length };
`;

/**
 * Starts the program on a copy of `database`, waits for its Today list to paint (and for the
 * frame after it), saves the page into `dir` and ends the program. Answers the file's path and
 * what the page held. `binary` and `exeDir`: another build of the program, and the folder it runs from.
 * @param {string} database
 * @param {string} dir
 * @param {{binary?: string, exeDir?: string}} [other]
 * @returns {Promise<{path: string, cards: number, nodes: number, bytes: number, css: number}>}
 */
export async function saveTodayPage(database, dir, { binary, exeDir } = {}) {
  const home = benchHome(database);
  if (exeDir) home.exeDir = exeDir;
  const app = await startApp({ home, ...(binary ? { binary } : {}) });
  try {
    const s = app.session;
    await waitFor(async () => s.exec('return performance.getEntriesByName("today-list-painted").length === 1'), {
      timeout: 120000,
      what: 'Today painted',
    });
    // The frame after the mark: whatever the first render left to a later frame is in the DOM too.
    await s.run('await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));');
    const page = await s.exec(SAVE_PAGE);
    const path = join(dir, 'static-today.html');
    writeFileSync(path, page.html);
    return { path, cards: page.cards, nodes: page.nodes, bytes: Buffer.byteLength(page.html), css: page.css };
  } finally {
    await app.close({ keepHome: true });
    removeDir(home.dir);
  }
}
