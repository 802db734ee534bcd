// `make install` and `make uninstall` as a person runs them. An install takes what `make` built
// (it never builds: a missing or stale build is named, with `make` to run first), installs the
// program stripped, refuses a prefix that the desktop could not start the program from, and keeps
// its record in the prefix, so that `make uninstall` works without the build folder (after
// `make clean`). `make run` builds the program alone.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ROOT } from './support/harness.mjs';
import { snapshot } from './support/tree.mjs';

/** Runs make in the project (quietly, unless it only prints); answers its status and what it printed. */
function make(...args) {
  return makeIn(process.env, ...args);
}

/** The same in the environment `env`. */
function makeIn(env, ...args) {
  const r = spawnSync('make', args.includes('-n') ? args : ['-s', ...args], { cwd: ROOT, env, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return { status: r.status, out: r.stdout, err: r.stderr };
}

/** The names of an ELF file's sections, by readelf. */
function sections(file) {
  const r = spawnSync('readelf', ['-S', '-W', file], { encoding: 'utf8', maxBuffer: 16 << 20 });
  assert.equal(r.status, 0, r.stderr);
  return [...r.stdout.matchAll(/^\s*\[\s*\d+\]\s+(\S+)/gm)].map((m) => m[1]);
}

describe('make install and make uninstall', () => {
  let work;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'mirv-make-install-'));
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  test('the program goes in stripped; make uninstall, without the build folder, leaves the prefix as it was', () => {
    // A prefix that holds something already, with a space in its path.
    const prefix = join(work, 'my prefix');
    mkdirSync(join(prefix, 'share/applications'), { recursive: true });
    writeFileSync(join(prefix, 'share/applications/other.desktop'), '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n');
    const before_ = snapshot(work);
    try {
      const r = make('install', `PREFIX=${prefix}`);
      assert.equal(r.status, 0, r.err);
      const program = join(prefix, 'bin/mirv');
      const names = sections(program);
      assert.ok(names.includes('.text'), names.join(' '));
      for (const debug of ['.symtab', '.debug_info', '.debug_line']) assert.ok(!names.includes(debug), `${debug} in ${program}`);
      // The build's own program keeps what the install left out.
      assert.ok(sections(join(ROOT, 'build/mirv')).includes('.debug_info'));
      // The record of the install lives in the prefix.
      const record = readFileSync(join(prefix, 'share/mirv/installed.txt'), 'utf8');
      assert.match(record, new RegExp(`^file ${program.replace(/[.]/g, '\\.')}$`, 'm'));

      // As after `make clean`: a build folder that does not exist.
      const u = make('uninstall', `PREFIX=${prefix}`, `BUILD=${join(work, 'no build')}`);
      assert.equal(u.status, 0, u.err);
      assert.deepEqual(snapshot(work), before_);
    } finally {
      make('uninstall', `PREFIX=${prefix}`);
    }
  });

  test('an install whose bin folder is not on PATH says how to start the program from this shell', () => {
    // make install alone: into ~/.local of a home whose ~/.local/bin did not exist at login (so
    // Debian's ~/.profile did not put it on PATH).
    const home = join(work, 'home');
    mkdirSync(home);
    const env = { ...process.env, HOME: home };
    const bin = join(home, '.local/bin');
    try {
      const r = makeIn(env, 'install');
      assert.equal(r.status, 0, r.err);
      assert.ok(existsSync(join(bin, 'mirv')));
      assert.match(r.out, new RegExp(`installed as ${bin.replace(/[.]/g, '\\.')}/mirv\n`));
      assert.match(r.out, /is not on PATH in this shell, so `mirv` alone is not found here: run \S+\/\.local\/bin\/mirv,/);
      assert.match(r.out, /log out and in again \(Debian's ~\/\.profile puts ~\/\.local\/bin on PATH at login/);

      // Another prefix off PATH: only how to start it.
      const prefix = join(work, 'off path');
      const o = make('install', `PREFIX=${prefix}`);
      assert.equal(o.status, 0, o.err);
      assert.match(o.out, /is not on PATH in this shell/);
      assert.match(o.out, /or add .*off path\/bin to PATH/);
      make('uninstall', `PREFIX=${prefix}`);

      // On PATH: nothing more to say.
      const on = makeIn({ ...env, PATH: `${bin}:${process.env.PATH}` }, 'install');
      assert.equal(on.status, 0, on.err);
      assert.doesNotMatch(on.out, /not on PATH/);
    } finally {
      makeIn(env, 'uninstall');
    }
  });

  test('a prefix the desktop could not start the program from is refused before anything is installed', () => {
    const cases = [
      ['%', join(work, '100%', 'apps'), /contains '%'/],
      ['line break', join(work, 'a\nb'), /contains a control character/],
      ['tab', join(work, 'a\tb'), /contains a control character/],
    ];
    const before_ = snapshot(work);
    for (const [what, prefix, message] of cases) {
      const r = make('install', `PREFIX=${prefix}`);
      assert.notEqual(r.status, 0, what);
      assert.match(r.err, message, what);
      assert.deepEqual(snapshot(work), before_, what);
    }
  });

  test('make install never builds: a missing or stale build is named, with `make` to run first', () => {
    const prefix = join(work, 'never');
    const build = join(work, 'build');
    mkdirSync(build);
    const missing = make('install', `PREFIX=${prefix}`, `BUILD=${build}`);
    assert.notEqual(missing.status, 0);
    assert.match(missing.err, /nothing is built in .* yet: run `make` first/);

    // Built once, long ago: every source is newer.
    const stamp = join(build, 'program.stamp');
    writeFileSync(stamp, '');
    utimesSync(stamp, new Date('2000-01-01'), new Date('2000-01-01'));
    const stale = make('install', `PREFIX=${prefix}`, `BUILD=${build}`);
    assert.notEqual(stale.status, 0);
    assert.match(stale.err, /is older than \S+: run `make` first/);

    // Nothing was configured or built, and nothing installed.
    assert.deepEqual(readdirSync(build), ['program.stamp']);
    assert.equal(existsSync(prefix), false);
  });

  test('make run builds the program alone: no test, benchmark or automation target', () => {
    // As after a change of one of its sources (with nothing changed, make asks CMake nothing).
    const r = make('-n', '-W', 'src/main.cpp', 'run');
    assert.equal(r.status, 0, r.err);
    const builds = r.out.split('\n').filter((l) => /cmake --build/.test(l));
    assert.ok(builds.length >= 1, r.out);
    for (const line of builds) assert.match(line, /--target mirv$/, line);
    assert.doesNotMatch(r.out, /install-deps\.sh --tests|MIRV_TESTS=ON|ctest|test_|bench_|fuzz_|mirv-automation/);
  });
});
