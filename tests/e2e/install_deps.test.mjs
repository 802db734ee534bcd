// The set-up's Debian packages as a user who is not root meets them (scripts/install-deps.sh, which
// `make run` calls): with a stand-in `sudo` on PATH for each kind of sudoers rule, and a stand-in
// `apt-get`, `dpkg-query`, Node.js and npm, on a copy of the set-up. Each run ends either with the
// missing packages installed through `sudo apt-get` (the command the README names, which a rule
// for apt-get alone allows) or with the `sudo apt-get install ...` line printed and the run
// stopped: never neither. The cases on a terminal run under script(1), which gives them one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PATIENCE, ROOT } from './support/harness.mjs';

const MISSING = ['cmake', 'libsodium-dev'];
const LINE = `  sudo apt-get install --no-install-recommends ${MISSING.join(' ')}`;

// The stand-ins: sudo with each kind of rule, apt-get, dpkg-query, Node.js, npm and id (each
// file says what it does).
const STAND_INS = join(ROOT, 'tests/e2e/support/deps_stand_ins');

describe('the set-up installs missing Debian packages through sudo, or prints the line to run', () => {
  let work, tools;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'mirv-install-deps-'));
    // The system's commands, all but those the tests stand in for (a sudo of the machine's
    // own would otherwise be found where the case has none).
    tools = join(work, 'tools');
    mkdirSync(tools);
    const own = new Set(['sudo', 'apt-get', 'dpkg-query', 'node', 'npm', 'npx', 'id']);
    for (const dir of ['/usr/local/bin', '/usr/bin', '/bin']) {
      if (!existsSync(dir)) continue;
      for (const name of readdirSync(dir)) {
        if (own.has(name) || existsSync(join(tools, name))) continue;
        symlinkSync(join(dir, name), join(tools, name));
      }
    }
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  /** A copy of the set-up under `run` (its `tree`) and the stand-ins on its PATH (its `bin`), a stand-in sudo with `sudo`. */
  function copyOfSetUp(run, sudo) {
    const tree = join(run, 'tree');
    const bin = join(run, 'bin');
    mkdirSync(join(tree, 'scripts'), { recursive: true });
    mkdirSync(bin);
    copyFileSync(join(ROOT, 'scripts/install-deps.sh'), join(tree, 'scripts/install-deps.sh'));
    copyFileSync(join(ROOT, 'scripts/node-versions'), join(tree, 'scripts/node-versions'));
    writeFileSync(join(tree, 'package-lock.json'), '{}\n');
    for (const name of ['apt-get', 'dpkg-query', 'node', 'npm', 'id', ...(sudo ? ['sudo'] : [])]) {
      copyFileSync(join(STAND_INS, name), join(bin, name));
      chmodSync(join(bin, name), 0o755);
    }
    return { tree, bin };
  }

  let runs = 0;
  /** One run of the set-up on a copy of it, as a user who is not root; what it did and printed. */
  function setUp({ sudo, terminal, aptFails }) {
    const run = join(work, `run-${++runs}`);
    const { tree, bin } = copyOfSetUp(run, sudo);
    const log = join(run, 'log');
    const installed = join(run, 'installed');
    const env = {
      PATH: `${bin}:${tools}`,
      HOME: run,
      LANG: 'C.UTF-8',
      STAND_IN_LOG: log,
      STAND_IN_INSTALLED: installed,
      STAND_IN_STAMP: join(run, 'sudo-stamp'),
      MIRV_MISSING: MISSING.join(' '),
      MIRV_SUDO: sudo ?? '',
      ...(aptFails ? { MIRV_APT_FAILS: '1' } : {}),
    };
    const script = join(tree, 'scripts/install-deps.sh');
    // On a terminal: script(1) runs it on one and passes the password typed there.
    const r = terminal
      ? spawnSync('script', ['-qec', script, '/dev/null'], { env, input: `${terminal}\n`, encoding: 'utf8', timeout: PATIENCE })
      : spawnSync(script, [], { env, input: '', encoding: 'utf8', timeout: PATIENCE });
    if (r.error) throw r.error;
    const read = (f) => (existsSync(f) ? readFileSync(f, 'utf8') : '');
    return {
      status: r.status,
      out: r.stdout + r.stderr,
      log: read(log),
      installed: read(installed).split('\n').filter(Boolean),
    };
  }

  const INSTALLED = 'installed';
  const LINE_PRINTED = 'the line printed';
  // `says`: the reason given before the line, where the case has one of its own.
  const NO_SUDO = /could not be used to install them \(sudo: a password is required\)/;
  const cases = [
    { what: 'sudo runs everything without a password', sudo: 'all', end: INSTALLED },
    { what: 'sudo runs apt-get alone, without a password', sudo: 'apt-get', end: INSTALLED },
    { what: 'not in sudoers', sudo: 'refused', end: LINE_PRINTED, says: NO_SUDO },
    { what: 'sudo needs a password, and there is no terminal to ask it on', sudo: 'password', end: LINE_PRINTED, says: NO_SUDO },
    {
      what: 'sudo allows apt-get alone with a password, and there is no terminal',
      sudo: 'password-apt-get',
      end: LINE_PRINTED,
      says: NO_SUDO,
    },
    { what: 'no sudo at all', sudo: null, end: LINE_PRINTED, says: /there is no sudo to install them with/ },
    { what: 'sudo runs it, and apt-get fails', sudo: 'all', aptFails: true, end: LINE_PRINTED, says: /sudo apt-get did not install them/ },
    { what: 'on a terminal: sudo runs apt-get alone, without a password', sudo: 'apt-get', terminal: 'right', end: INSTALLED },
    { what: 'on a terminal: the password given, sudo runs everything', sudo: 'password', terminal: 'right', end: INSTALLED },
    { what: 'on a terminal: the password given, sudo allows apt-get alone', sudo: 'password-apt-get', terminal: 'right', end: INSTALLED },
    {
      what: 'on a terminal: a wrong password',
      sudo: 'password',
      terminal: 'wrong',
      end: LINE_PRINTED,
      says: /sudo apt-get did not install them/,
    },
    {
      what: 'on a terminal: not in sudoers',
      sudo: 'refused',
      terminal: 'right',
      end: LINE_PRINTED,
      says: /sudo apt-get did not install them/,
    },
  ];
  for (const c of cases) {
    test(`${c.what}: ${c.end}`, () => {
      const r = setUp(c);
      const printed = r.out.includes(LINE);
      const done = r.status === 0 && r.installed.length > 0;
      // Never neither, never both.
      assert.ok(printed !== done, `${printed ? 'both' : 'neither'}: status ${r.status}\n${r.out}\n${r.log}`);
      if (c.end === INSTALLED) {
        assert.equal(r.status, 0, r.out);
        assert.deepEqual(r.installed, MISSING, r.log);
        // The very command the line names, as root through sudo.
        assert.match(r.log, new RegExp(`^apt-get install -y -qq --no-install-recommends ${MISSING.join(' ')} \\(root: 1\\)$`, 'm'));
        const throughSudo = r.log
          .split('\n')
          .filter((l) => l.startsWith('sudo '))
          .map((l) =>
            l
              .split(' ')
              .slice(1)
              .find((w) => !w.startsWith('-')),
          );
        assert.deepEqual([...new Set(throughSudo)], ['apt-get'], r.log);
      } else {
        assert.equal(r.status, 1, r.out);
        assert.deepEqual(r.installed, [], r.log);
        assert.match(r.out, /then run the same make command again/);
        // What is said is what is known: no claim of a password for a user that sudo refuses.
        assert.match(r.out, c.says);
        assert.doesNotMatch(r.out, /needs a password that there is no terminal to ask for/);
      }
    });
  }

  test('root installs them with apt-get itself; apt-get failing prints the line', () => {
    // (The stand-in id answers 0; the stand-in apt-get takes STAND_IN_ROOT for root.)
    for (const fails of [false, true]) {
      const run = join(work, `root-${fails}`);
      const { tree, bin } = copyOfSetUp(run, null);
      const installed = join(run, 'installed');
      const r = spawnSync(join(tree, 'scripts/install-deps.sh'), [], {
        env: {
          PATH: `${bin}:${tools}`,
          HOME: run,
          STAND_IN_LOG: join(run, 'log'),
          STAND_IN_INSTALLED: installed,
          STAND_IN_ROOT: '1',
          STAND_IN_UID: '0',
          MIRV_MISSING: MISSING.join(' '),
          ...(fails ? { MIRV_APT_FAILS: '1' } : {}),
        },
        input: '',
        encoding: 'utf8',
      });
      const out = r.stdout + r.stderr;
      if (fails) {
        assert.equal(r.status, 1, out);
        assert.ok(out.includes(LINE), out);
      } else {
        assert.equal(r.status, 0, out);
        assert.deepEqual(readFileSync(installed, 'utf8').split('\n').filter(Boolean), MISSING);
        assert.ok(!out.includes(LINE), out);
      }
    }
  });
});
