// End-to-end harness: WebKitWebDriver drives build/mirv-automation in fresh per-user folders.
// Every test file calls startApp() and gets a session with helpers to find windows by URL,
// run scripts in a page and call the native half through the page's own `invoke`.

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, relative, resolve } from 'node:path';
import { afterEach, beforeEach } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { inspect, isDeepStrictEqual } from 'node:util';
import Database from 'better-sqlite3';
import { PATIENCE } from './patience.mjs';
import { listeningPort } from './ports.mjs';
import { stopProcess } from './processes.mjs';

// The tests' local time: a whole-hour zone in which it is midday when the file starts, so that a
// test placing tasks earlier or later "today" holds at whatever hour the run happens. The
// program gets the same zone (freshHome copies the environment). A file that needs its own
// zone sets process.env.TZ after importing this module.
{
  let offset = 12 - new Date().getUTCHours();
  if (offset > 12) offset -= 24;
  process.env.TZ = offset === 0 ? 'Etc/UTC' : `Etc/GMT${offset > 0 ? '-' : '+'}${Math.abs(offset)}`;
}

export { PATIENCE };

export const ROOT = resolve(import.meta.dirname, '..', '..', '..');
export const BINARY = join(ROOT, 'build', 'mirv-automation');
/** Where a failed test's evidence is kept: <file>/<test>/ with the program's home and standard error. */
export const FAILURES = join(ROOT, 'build', 'e2e-failures');

/** The per-user folders this file made and has not removed: what runs with them ends with the file. */
const homes = new Set();

export function freshHome() {
  const dir = mkdtempSync(join(tmpdir(), 'mirv-e2e-'));
  const env = {
    ...process.env,
    HOME: dir,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_STATE_HOME: join(dir, 'state'),
    NO_AT_BRIDGE: '1',
  };
  const home = { dir, env, appDir: join(dir, 'data', 'com.volenix.mirv') };
  homes.add(home);
  return home;
}

// How long a start of the program may take to show its page and migrate its database.
const START_TIMEOUT = PATIENCE;

async function waitFor(fn, { timeout = PATIENCE, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message ?? last}` : ''}`);
}
export { waitFor };

/**
 * Waits until `read()` answers a value deeply equal to `want`, and answers it: how a test asserts
 * what arrives after what it did (a page's drawing, a row, a stored setting). Runs out as
 * waitFor does, failing with the last value read beside the one wanted.
 */
export async function waitEqual(read, want, { timeout = PATIENCE, interval = 100, what = 'the value' } = {}) {
  const end = Date.now() + timeout;
  let last;
  let failed;
  for (;;) {
    try {
      last = await read();
      failed = undefined;
      if (isDeepStrictEqual(last, want)) return last;
    } catch (e) {
      failed = e;
    }
    if (Date.now() >= end) break;
    await sleep(interval);
  }
  const seen = failed ? `the read failed: ${failed.message ?? failed}` : `read ${inspect(last, { depth: 6 })}`;
  throw new Error(`timed out waiting for ${what} to be ${inspect(want, { depth: 6 })}; last ${seen}`);
}

class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  async cmd(method, path, body) {
    if (method === 'GET' && path === '/screenshot') return this.screenshot();
    return this.send(method, path, body);
  }

  /**
   * A screenshot of the current window. Where the program draws its pages without compositing
   * (on the CPU, as under Xvfb), the driver takes it at the page's next drawing, which a page
   * at rest never makes: while the driver waits, the page draws an invisible change every 50 ms
   * (a transparent outline of the root element, on and off), and stops and is left as it was once
   * the screenshot is there.
   */
  async screenshot() {
    await this.send('POST', '/execute/sync', {
      script: `const h = document.documentElement;
        if (!window.__mirvShotTick) {
          const before = h.style.outline;
          let on = false;
          const id = setInterval(() => { on = !on; h.style.outline = on ? '1px solid transparent' : before; }, 50);
          window.__mirvShotTick = () => { clearInterval(id); h.style.outline = before; };
        }
        return true;`,
      args: [],
    });
    try {
      return await this.send('GET', '/screenshot');
    } finally {
      await this.send('POST', '/execute/sync', {
        script: 'if (window.__mirvShotTick) { window.__mirvShotTick(); delete window.__mirvShotTick; } return true;',
        args: [],
      }).catch(() => {});
    }
  }

  async send(method, path, body) {
    let res;
    try {
      res = await fetch(`${this.base}/session/${this.id}${path}`, {
        method,
        headers: { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(PATIENCE),
      });
    } catch (e) {
      throw this.driverEnded(method, path) ?? e;
    }
    const data = await res.json();
    // Once the driver has ended, another program may listen on its port: say what happened.
    if (!res.ok) throw this.driverEnded(method, path) ?? new Error(`${method} ${path}: ${JSON.stringify(data.value)}`);
    return data.value;
  }

  /** An error saying that the session's driver has ended, or null while it runs. */
  driverEnded(method, path) {
    const d = this.driver;
    if (!d || (d.exitCode === null && d.signalCode === null)) return null;
    return new Error(`${method} ${path}: WebKitWebDriver ended (${d.exitCode ?? d.signalCode})`);
  }

  handles() {
    return this.cmd('GET', '/window/handles');
  }

  switchTo(handle) {
    return this.cmd('POST', '/window', { handle });
  }

  url() {
    return this.cmd('GET', '/url');
  }

  /** Switches to the window whose page URL ends with `page` (index.html, widget.html, settings.html). */
  async window(page) {
    return waitFor(
      async () => {
        for (const h of await this.handles()) {
          await this.switchTo(h);
          const u = await this.url();
          if (u.endsWith('/' + page)) return h;
        }
        return null;
      },
      { what: `window ${page}` },
    );
  }

  /** The page addresses of every window the driver sees, in the driver's order. */
  async pages() {
    const out = [];
    for (const h of await this.handles()) {
      await this.switchTo(h);
      out.push(await this.url());
    }
    return out;
  }

  /**
   * The card-settings popup's window, made: the program makes it only when it is first opened,
   * so until then no handle shows its page. Opens it from the card's page, hides it again and
   * switches to it (hidden, as the other tests expect it).
   */
  async settingsWindow() {
    if (!(await this.pages()).some((u) => u.endsWith('/settings.html'))) {
      await this.window('widget.html');
      const shown = await this.invoke('widget_settings', { show: true });
      if (shown.err) throw new Error(`widget_settings: ${shown.err}`);
      await this.window('settings.html');
      await this.window('widget.html');
      await this.invoke('widget_settings', { show: false });
    }
    return this.window('settings.html');
  }

  /** Runs a script body in the current page; `arguments` as with WebDriver. */
  exec(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  /**
   * Runs an async function body in the current page. The body sees `args` and the runtime
   * interface that the automation build injects into every page as `mirv` ({invoke, listen,
   * once, emit, emitTo}); its resolved value comes back as {ok: value} or {err: text}.
   * @param {string} body
   * @param {any} [args]
   */
  async run(body, args = []) {
    const script = `
      const done = arguments[arguments.length - 1];
      const args = arguments[0];
      (async () => { const mirv = window.__MIRV_TEST__; ${body} })()
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: typeof e === 'string' ? e : String(e && e.message || e) }));`;
    return this.cmd('POST', '/execute/async', { script, args: [args] });
  }

  /** The first element matching a CSS selector in the current page (WebDriver element id). */
  async find(css) {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }

  /** Clicks the first element matching a CSS selector, waiting for it to appear. */
  async click(css) {
    const id = await waitFor(() => this.find(css), { what: `element ${css}` });
    return this.cmd('POST', `/element/${id}/click`, {});
  }

  /** The page's visible text. */
  bodyText() {
    return this.exec('return document.body.innerText');
  }

  /** Waits until the page's text contains `text`. */
  waitText(text, timeout = PATIENCE) {
    return waitFor(async () => (await this.bodyText()).includes(text), { timeout, what: `text ${text}` });
  }

  /** invoke() from the current page: resolves {ok} or {err}. */
  invoke(cmd, args) {
    return this.run('return await mirv.invoke(args.cmd, args.args);', { cmd, args });
  }

  /** The current page's own calls so far, oldest first: [{cmd, event, settled, ok}]. */
  pageCalls() {
    return this.exec('return window.__MIRV_TEST__.pageCalls()');
  }

  /**
   * Waits until the current page has made a call of `cmd` (with `event` as its event name,
   * when given) that has been answered, after the first `after` calls; answers the number of
   * calls seen then, to pass as `after` to a later wait.
   */
  async waitPageCall(cmd, { event, after = 0, timeout = PATIENCE } = {}) {
    return waitFor(
      async () => {
        const calls = await this.pageCalls();
        const hit = calls.slice(after).findIndex((c) => c.cmd === cmd && c.settled && (event === undefined || c.event === event));
        return hit >= 0 ? after + hit + 1 : null;
      },
      { timeout, what: `the page's ${cmd}${event ? ' ' + event : ''}` },
    );
  }

  /**
   * Waits until every call the current page made after the first `after` has been answered.
   * The page goes from one answered call straight to its next one, so a chain of calls (a
   * reminder pass, a reload) has ended once nothing is left waiting.
   */
  async waitPageIdle(after = 0, { timeout = PATIENCE } = {}) {
    return waitFor(async () => (await this.pageCalls()).slice(after).every((c) => c.settled), {
      timeout,
      what: 'the page to finish its calls',
    });
  }
}

/**
 * The program's processes started with this per-user folder (found through /proc): the program
 * itself (run from build/, or from `home.exeDir` when the test set one) and, with `helpers`,
 * the web engine's processes it started.
 */
export function appProcesses(home, { helpers = false } = {}) {
  const want = `XDG_DATA_HOME=${home.env.XDG_DATA_HOME}`;
  const exeDir = home.exeDir ?? join(ROOT, 'build');
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readlinkSync(`/proc/${name}/exe`);
      const ours = exe.startsWith(exeDir) || (helpers && /\/WebKit(Web|Network)Process$/.test(exe));
      if (!ours) continue;
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(want)) pids.push(Number(name));
    } catch {
      /* gone, or not ours */
    }
  }
  return pids;
}

/**
 * Ends whatever is left of the program for this per-user folder and waits until it is gone,
 * then until its web engine's processes have ended too: they end on their own once the program
 * has gone, after writing what they hold (web storage) into the folder.
 */
export async function killApp(home) {
  for (let i = 0; i < 50; i++) {
    const pids = appProcesses(home);
    if (pids.length === 0) break;
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
    await sleep(100);
  }
  try {
    await waitFor(() => appProcesses(home, { helpers: true }).length === 0, { timeout: 10000, what: 'web processes' });
  } catch {
    for (const pid of appProcesses(home, { helpers: true })) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
  }
}

/**
 * Removes the per-user folder. The web view's helper processes (not ours to find by path) may
 * still be writing their shader cache for a moment after the program is gone: a removal that
 * meets new files is tried again, for at most 10 s.
 */
async function removeHome(home) {
  for (let i = 0; ; i++) {
    try {
      rmSync(home.dir, { recursive: true, force: true });
      homes.delete(home);
      return;
    } catch (e) {
      if (e?.code !== 'ENOTEMPTY' || i >= 100) throw e;
      await sleep(100);
    }
  }
}

// ---- what a failed test leaves behind ------------------------------------------------------
//
// A program's per-user folder (its store, logs and any crash record) and its standard error are
// the evidence of a failure. A program closed while its test passes, or in a hook with no failed
// test behind it, leaves nothing; one closed by a test that then fails, one still running when a
// test fails (a program the file's tests share), and one whose start failed are moved to
// build/e2e-failures/<file>/<test>/ (home/, stderr.txt; -2, -3 for more programs), and the
// failure names that folder; one closed with its home kept for the test to go on with keeps its
// standard error there. A program the file's tests share goes to the folder of the first test
// that failed beside it: the note of each later failure names that one. The last lines of each
// one's standard error follow the failure in the run's output, for a run of which only that
// output is seen.

/** The programs started and not closed yet: {home, log, keepIn}. */
const running = new Set();
/** The WebKitWebDriver processes this file started that still run. */
const drivers = new Set();
/** The program record of each app startApp answered. */
const programs = new WeakMap();
/**
 * The test running now (between its hooks): {name, closed: programs it closed, removed once it
 * passed, kept: programs it closed keeping their home}.
 */
let current = null;
/** The evidence folders made in this run (an older run's are replaced at first use). */
const made = new Map();

const FILE = basename(process.argv[1] ?? 'e2e').replace(/\.test\.m?js$/, '');
const safeName = (text) => text.replace(/[^\p{L}\p{N}._-]+/gu, '_').slice(0, 60) || 'unnamed';

/** The evidence folder of the test called `name` in this file, made empty on its first use. */
function evidenceFolder(name) {
  const dir = join(FAILURES, safeName(FILE), safeName(name));
  if (!made.has(dir)) {
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    made.set(dir, 0);
  }
  return dir;
}

/**
 * Writes a closed program's standard error into its evidence folder and moves its home there
 * (the standard error alone while the caller keeps the home to go on with it).
 */
function keepEvidence(program, { keepHome = false } = {}) {
  const dir = program.keepIn;
  if (program.suffix === undefined) {
    const n = made.get(dir) + 1;
    made.set(dir, n);
    program.suffix = n === 1 ? '' : `-${n}`;
  }
  writeFileSync(join(dir, `stderr${program.suffix}.txt`), program.log());
  if (keepHome || !existsSync(program.home.dir)) return;
  // Across file systems (the temporary folder to the build's) mv copies what a rename cannot,
  // sockets included. Where even that fails, the home stays and its place is written down.
  const home = join(dir, `home${program.suffix}`);
  if (spawnSync('mv', [program.home.dir, home], { stdio: 'ignore' }).status !== 0) {
    writeFileSync(`${home}.txt`, `${program.home.dir}\n`);
  }
}

/** What a closed program leaves: its evidence when a failure needs it, otherwise nothing. */
async function settle(program, { keepHome = false } = {}) {
  if (program.keepIn) {
    keepEvidence(program, { keepHome });
  } else if (keepHome) {
    // The caller goes on with the home (and closes or removes it later); should the test fail,
    // the standard error of this run is kept.
    current?.kept.push(program);
  } else if (current) {
    current.closed.push(program);
  } else {
    await removeHome(program.home);
  }
}

const near = (path) => relative(ROOT, path) || path;
/** The last lines of a program's standard error, which a failure repeats in the run's output. */
const lastWords = (program) =>
  program
    .log()
    .split('\n')
    .filter((line) => line.trim())
    .slice(-12)
    .map((line) => line.slice(0, 300));

// Only under the test runner: the benchmarks start the program through this module as well.
if (process.env.NODE_TEST_CONTEXT || /\.test\.m?js$/.test(process.argv[1] ?? '')) {
  beforeEach((t) => {
    current = { name: t.fullName ?? t.name, closed: [], kept: [] };
  });
  afterEach(async (t) => {
    const test = current;
    current = null;
    if (!test) return;
    if (t.passed) {
      for (const program of test.closed) await removeHome(program.home);
      return;
    }
    const dir = join(FAILURES, safeName(FILE), safeName(test.name));
    for (const program of [...test.kept, ...test.closed]) program.keepIn = dir;
    // A program still running (shared by the file's tests) is kept once it is closed, in the
    // folder of the first failed test it ran beside: a later failure's note names that folder.
    for (const program of running) program.keepIn ??= dir;
    const programs = [...new Set([...test.kept, ...test.closed, ...running])];
    const folders = new Set(programs.map((program) => program.keepIn));
    // The test's folder is made only when something goes into it; an older run's goes either way.
    if (folders.has(dir)) evidenceFolder(test.name);
    else if (!made.has(dir)) rmSync(dir, { recursive: true, force: true });
    for (const program of test.kept) keepEvidence(program, { keepHome: true });
    for (const program of test.closed) keepEvidence(program);
    for (const folder of folders) t.diagnostic(`the program's home and standard error are kept in ${near(folder)}`);
    // The last words of each program beside the failure, where only the run's output is seen.
    for (const program of programs) for (const line of lastWords(program)) t.diagnostic(`stderr: ${line}`);
  });
}

// ---- however the file ends ------------------------------------------------------------------
//
// Every program the file started ends with it: at its own end (a program a failed test left
// running), and when it is ended from outside: the runner's time-out (SIGTERM, and the next file
// starts at once), an interrupt, a closed terminal. Then the programs still running are kept as
// a failed test's are (home and standard error, named after the test under way), and whatever
// runs with one of the file's per-user folders is killed at once: the program, its web engine's
// processes, one a test started itself, and the drivers.

/** Kills, at once, every driver and every process started with one of the file's per-user folders. */
function killEverything() {
  for (const driver of drivers) driver.kill('SIGKILL');
  for (const home of homes) {
    for (const pid of appProcesses(home, { helpers: true })) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        /* already gone */
      }
    }
  }
}

/**
 * Ends the programs still running with the file: killed with everything else of its folders; each
 * kept as a failed test's when a failure needs it (with `why`: always, under the test running now
 * or, outside a test, under `why`), its home removed otherwise.
 */
function endRunning(why) {
  killEverything();
  for (const program of running) {
    if (why) program.keepIn ??= evidenceFolder(current?.name ?? why);
    try {
      if (program.keepIn) {
        keepEvidence(program);
        process.stderr.write(`the program's home and standard error are kept in ${near(program.keepIn)}\n`);
      } else {
        rmSync(program.home.dir, { recursive: true, force: true });
      }
    } catch (e) {
      process.stderr.write(`could not keep or remove the program's home: ${e.message}\n`);
    }
  }
  running.clear();
}

if (process.env.NODE_TEST_CONTEXT || /\.test\.m?js$/.test(process.argv[1] ?? '')) {
  for (const [signal, number] of [
    ['SIGTERM', 15],
    ['SIGINT', 2],
    ['SIGHUP', 1],
  ]) {
    process.once(signal, () => {
      process.stderr.write(`${FILE}: ended by ${signal} (the runner's time-out, or from outside)\n`);
      endRunning(`the file ended by ${signal}`);
      process.exit(128 + number);
    });
  }
}
process.on('exit', () => endRunning(null));

/**
 * Starts WebKitWebDriver on a loopback port of the system's choosing with these extra arguments
 * (a `limit` shell line runs before it) and waits until it answers. Returns {driver, base, log}.
 */
async function startDriver(env, extraArgs = [], limit = null) {
  const driverArgs = ['--port=0', '--host=127.0.0.1', ...extraArgs];
  const driver = limit
    ? spawn('sh', ['-c', `${limit} && exec WebKitWebDriver "$@"`, 'sh', ...driverArgs], {
        env,
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    : spawn('WebKitWebDriver', driverArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  drivers.add(driver);
  driver.once('exit', () => drivers.delete(driver));
  let log = '';
  driver.stdout.on('data', (d) => (log += d));
  driver.stderr.on('data', (d) => (log += d));
  // It does not say which port it got: the one its socket listens on.
  let port;
  try {
    port = await listeningPort(driver, { what: 'WebKitWebDriver' });
  } catch (e) {
    driver.kill('SIGKILL');
    throw new Error(`${e.message}\n${log}`);
  }
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/status`)).ok, { what: 'WebKitWebDriver' });
  return { driver, base, log: () => log };
}

/** Ends a driver: SIGTERM, and SIGKILL when it has not ended within two seconds. */
const stopDriver = (driver) => stopProcess(driver, { grace: 2000 });

/** Creates a session; answers the Session, or the driver's refusal as an Error. */
async function newSession(base, capabilities, driver) {
  const res = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ capabilities: { alwaysMatch: capabilities } }),
    signal: AbortSignal.timeout(PATIENCE),
  });
  const data = await res.json();
  if (!res.ok) throw new Error(`session: ${JSON.stringify(data.value)}`);
  return new Session(base, data.value.sessionId, driver);
}

/**
 * Switches to the page `file` (the main page unless named) and waits until its script has loaded
 * its runtime interface.
 */
export async function pageReady(session, file = 'index.html') {
  await session.window(file);
  await waitFor(async () => (await session.exec('return !!(window.__MIRV_TEST__ && window.__MIRV_TEST__.pageReady)')) === true, {
    what: `page runtime (${file})`,
    timeout: START_TIMEOUT,
  });
}

/**
 * Starts the driver and the program. Returns {session, home, close}. With `fileLimit` the
 * driver, and so the program it starts, may open at most that many descriptors (soft and hard
 * limit); with `softFileLimit` only the soft limit is lowered. `binary` starts another
 * executable in the program's place (a script that starts the program as another user).
 */
export async function startApp({ home = freshHome(), fileLimit, softFileLimit, binary = BINARY } = {}) {
  const limit = fileLimit ? `ulimit -n ${Number(fileLimit)}` : softFileLimit ? `ulimit -S -n ${Number(softFileLimit)}` : null;
  const { driver, base, log } = await startDriver(home.env, [], limit);
  let session;
  try {
    session = await newSession(base, { 'webkitgtk:browserOptions': { binary, args: [] } }, driver);
  } catch (e) {
    driver.kill('SIGKILL');
    throw new Error(`${e.message}\n${log()}`);
  }
  const program = { home, log, keepIn: null };
  running.add(program);
  const close = async ({ keepHome = false } = {}) => {
    try {
      await fetch(`${base}/session/${session.id}`, { method: 'DELETE', signal: AbortSignal.timeout(15000) });
    } catch {
      /* the driver may be gone already */
    }
    await stopDriver(driver);
    // The driver does not always take the program with it (its windows only hide on close).
    await killApp(home);
    running.delete(program);
    await settle(program, { keepHome });
  };
  // A start that fails half-way leaves neither the driver nor the program running (the driver, a
  // child of the test, would keep the test's process from ever ending), and keeps its evidence.
  await onFailure(pageReady(session), (e) => failedStart(program, close, e));
  const app = { session, home, close, log };
  programs.set(app, program);
  return app;
}

/** Closes a program whose start failed, keeps its home and standard error, and names them in the error. */
async function failedStart(program, close, error) {
  program.keepIn ??= evidenceFolder(current?.name ?? 'a start outside a test');
  await close();
  const said = error.message;
  const last = lastWords(program).map((line) => `stderr: ${line}\n`);
  error.message = `${said}\n(the program's home and standard error are kept in ${near(program.keepIn)})\n${last.join('')}`;
  // The runner shows the stack, which was written with the message as it was.
  if (typeof error.stack === 'string') error.stack = error.stack.replace(said, error.message);
}

/** Awaits `work`; when it fails, awaits `undo(error)` too before the failure goes on. */
async function onFailure(work, undo) {
  try {
    return await work;
  } catch (e) {
    await undo(e).catch(() => {});
    throw e;
  }
}

/**
 * A session on a program the test started itself (any executable, such as a copy in a
 * temporary folder) with the web inspector's server at `target` ("127.0.0.1:port", given to
 * the program as WEBKIT_INSPECTOR_SERVER). A program that replaced its own image listens there
 * again, so a new attach reaches the new image. Waits for the main page; `close` ends the
 * driver only, never the program.
 */
export async function attachApp(env, target, { timeout = PATIENCE } = {}) {
  const { driver, base, log } = await startDriver(env, [`--target=${target}`]);
  let session;
  try {
    session = await waitFor(() => newSession(base, {}, driver), { timeout, what: `a session on ${target}` });
    await pageReady(session);
  } catch (e) {
    await stopDriver(driver);
    throw new Error(`${e.message}\n${log()}`);
  }
  const close = async () => {
    try {
      await fetch(`${base}/session/${session.id}`, { method: 'DELETE', signal: AbortSignal.timeout(15000) });
    } catch {
      /* the program may have replaced itself already */
    }
    await stopDriver(driver);
  };
  return { session, close, log };
}

export { removeHome };

/**
 * Whether mirv.db holds the main page's schema: the version is written once every migration ran.
 * (The file alone says little: the widget's page may open it, and so create it, first.)
 */
export function databaseReady(path) {
  if (!existsSync(path)) return false;
  const db = new Database(path, { readonly: true, fileMustExist: true });
  try {
    db.pragma('busy_timeout = 5000');
    return db.pragma('user_version', { simple: true }) > 0;
  } finally {
    db.close();
  }
}

/** A per-user folder past onboarding: its first-run marker written (a fresh folder unless given). */
export function preparedHome(home = freshHome()) {
  mkdirSync(home.appDir, { recursive: true });
  writeFileSync(join(home.appDir, 'onboarding.done'), '1');
  return home;
}

/**
 * Starts the program past onboarding (a fresh per-user folder with its first-run marker) and
 * waits until the main page has created and migrated its database.
 */
export async function startPreparedApp({ fileLimit, softFileLimit } = {}) {
  const home = preparedHome();
  const app = await startApp({ home, fileLimit, softFileLimit });
  await onFailure(
    (async () => {
      await app.session.window('index.html');
      await waitFor(() => databaseReady(join(home.appDir, 'mirv.db')), { what: 'database', timeout: START_TIMEOUT });
    })(),
    (e) => failedStart(programs.get(app), app.close, e),
  );
  return app;
}
