// Installing 岚 Mirv as a desktop program. `cmake --install` puts the build into a temporary
// prefix (its path has a space, as a user's may) and `make uninstall` takes it out again; the
// installed program is started the way a desktop menu starts it, through its desktop entry found
// by id in the prefix's share folder (gtk-launch), in fresh per-user folders; the start-at-login
// entry it leaves is skipped by the desktop once the program is uninstalled. The Debian package
// of `make package` is read with dpkg-deb and installed into a throwaway root. Pictures of the
// application icon on light and dark panels go to build/screenshots/ for a person to look at.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProcesses, freshHome, killApp, removeHome, ROOT, waitFor } from './support/harness.mjs';
import { SYSTEM_PYTHON } from './support/stand_ins.mjs';
import { snapshot } from './support/tree.mjs';
import { projectVersion } from './support/version.mjs';

const BUILD = join(ROOT, 'build');
const ID = 'com.volenix.mirv';
const VERSION = projectVersion();
const SIZES = [16, 24, 32, 48, 64, 128, 256];
const LEGAL = ['privacy.md', 'terms.md', 'notices.md'];
// Debian's own documents of the package: the copyright file and the compressed changelog.
const DEBIAN_DOCS = ['copyright', 'changelog.gz'];
const SHOTS = join(BUILD, 'screenshots');
// xprop and xwininfo print window names as UTF-8 only in a UTF-8 locale.
const UTF8 = { LC_ALL: 'C.UTF-8' };

/** Runs a command; answers its standard output, or throws with everything it printed. */
function run(cmd, args, { env = process.env, cwd = ROOT } = {}) {
  const r = spawnSync(cmd, args, { env, cwd, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.error ?? `exit ${r.status ?? r.signal}`}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

/** The keys of a desktop entry's [Desktop Entry] group. */
function desktopKeys(text) {
  const keys = {};
  let group = null;
  for (const line of text.split('\n')) {
    if (/^\[.*\]$/.test(line)) group = line;
    else if (group === '[Desktop Entry]' && line.includes('=')) keys[line.slice(0, line.indexOf('='))] = line.slice(line.indexOf('=') + 1);
  }
  return keys;
}

/** What an install puts under a prefix, relative to it (the package: relative to /usr). */
const INSTALLED = [
  'bin/mirv',
  `share/applications/${ID}.desktop`,
  `share/metainfo/${ID}.metainfo.xml`,
  ...SIZES.map((n) => `share/icons/hicolor/${n}x${n}/apps/${ID}.png`),
  `share/icons/hicolor/scalable/apps/${ID}.svg`,
  ...LEGAL.map((f) => `share/doc/mirv/${f}`),
  ...DEBIAN_DOCS.map((f) => `share/doc/mirv/${f}`),
];

/** After a test that failed half-way: what is still installed into the prefix goes, record and all. */
const uninstallQuietly = (prefix) => spawnSync('make', ['-s', 'uninstall', `PREFIX=${prefix}`], { cwd: ROOT, stdio: 'ignore' });

/** Whether GLib takes a desktop entry as one it can start (TryExec and Exec's program exist). */
const glibStarts = (file, env = process.env) =>
  run(
    SYSTEM_PYTHON,
    [
      '-c',
      `
import gi, sys
gi.require_version('Gio', '2.0')
from gi.repository import Gio
try:
    print('yes' if Gio.DesktopAppInfo.new_from_filename(sys.argv[1]) else 'no')
except TypeError:  # the constructor answered NULL
    print('no')`,
      file,
    ],
    { env },
  ).trim() === 'yes';

/** Width and height of a picture, by ImageMagick. */
const pictureSize = (file) => run('identify', ['-format', '%w %h', file]).trim().split(' ').map(Number);

/** Checks the installed tree under `root` (a prefix, or a package's /usr): files, icons, validators. */
function checkInstalledTree(root) {
  for (const rel of INSTALLED) assert.ok(statSync(join(root, rel)).isFile(), `${rel} is installed`);
  assert.ok(statSync(join(root, 'bin/mirv')).mode & 0o111, 'the program is executable');
  for (const n of SIZES) assert.deepEqual(pictureSize(join(root, `share/icons/hicolor/${n}x${n}/apps/${ID}.png`)), [n, n], `${n} px icon`);
  run('desktop-file-validate', [join(root, `share/applications/${ID}.desktop`)]);
  run('appstreamcli', ['validate', '--no-net', '--pedantic', join(root, `share/metainfo/${ID}.metainfo.xml`)]);
  for (const f of LEGAL)
    assert.equal(readFileSync(join(root, 'share/doc/mirv', f), 'utf8'), readFileSync(join(ROOT, 'docs/legal', f), 'utf8'));
}

/** The X top-level windows of a process: [{id, instance, cls, name, mapped, props}]. */
function windowsOf(pid) {
  const env = { ...process.env, ...UTF8 };
  const out = [];
  for (const m of run('xwininfo', ['-root', '-tree'], { env }).matchAll(/^\s*(0x[0-9a-f]+) .*\("[^"]*" "[^"]*"\)/gm)) {
    const id = m[1];
    const props = run('xprop', ['-id', id, '_NET_WM_PID', 'WM_CLASS', '_NET_WM_NAME'], { env });
    if (!new RegExp(`^_NET_WM_PID\\(CARDINAL\\) = ${pid}$`, 'm').test(props)) continue;
    const cls = props.match(/^WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"$/m);
    const name = props.match(/^_NET_WM_NAME\(UTF8_STRING\) = "(.*)"$/m);
    const mapped = /Map State: IsViewable/.test(run('xwininfo', ['-id', id], { env }));
    out.push({ id, instance: cls?.[1], cls: cls?.[2], name: name?.[1], mapped });
  }
  return out;
}

/** The sizes of the images in a window's _NET_WM_ICON, as xprop reads them (empty when unset). */
function windowIconSizes(id) {
  const text = run('xprop', ['-id', id, '_NET_WM_ICON'], { env: { ...process.env, ...UTF8 } });
  return [...text.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => [Number(m[1]), Number(m[2])]);
}

describe('install into a prefix, start from the desktop entry, uninstall', () => {
  let work, prefix, home, before_;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'mirv-install-'));
    // A prefix whose folders do not exist yet, with a space in its path.
    prefix = join(work, 'my apps', 'mirv');
    before_ = snapshot(work);
    home = freshHome();
    home.exeDir = join(prefix, 'bin');
  });
  after(async () => {
    await killApp(home);
    await removeHome(home);
    uninstallQuietly(prefix);
    rmSync(work, { recursive: true, force: true });
  });

  test('the install holds the program, its entry, metadata, icons and legal documents, all valid', () => {
    run('cmake', ['--install', BUILD, '--prefix', prefix]);
    checkInstalledTree(prefix);
    // The whole tree as AppStream reads it: the metainfo's launchable names the installed entry.
    run('appstreamcli', ['validate-tree', '--no-net', prefix]);
    const entry = desktopKeys(readFileSync(join(prefix, `share/applications/${ID}.desktop`), 'utf8'));
    assert.equal(entry.Name, '岚 Mirv');
    assert.equal(entry.Icon, ID);
    assert.equal(entry.StartupNotify, 'true');
    // The full path, quoted for its space: a per-user bin folder is often not on PATH.
    assert.equal(entry.Exec, `"${prefix}/bin/mirv"`);
  });

  test('started through its desktop entry, the main window has the class of the entry and the icon', async () => {
    const entry = desktopKeys(readFileSync(join(prefix, `share/applications/${ID}.desktop`), 'utf8'));
    const env = { ...home.env, XDG_DATA_DIRS: `${join(prefix, 'share')}:/usr/local/share:/usr/share` };
    // The icon the entry names is found in the installed theme.
    const found = run(
      SYSTEM_PYTHON,
      [
        '-c',
        `
import gi, sys
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
info = Gtk.IconTheme.get_default().lookup_icon(sys.argv[1], 256, 0)
print(info.get_filename() if info else '')`,
        entry.Icon,
      ],
      { env },
    ).trim();
    assert.equal(found, join(prefix, `share/icons/hicolor/256x256/apps/${ID}.png`));

    // The program keeps whatever the launcher gave it: no pipes for it to hold open.
    assert.equal(spawnSync('gtk-launch', [ID], { env, stdio: 'ignore' }).status, 0);
    const pid = await waitFor(() => appProcesses(home)[0], { what: 'the installed program' });
    const main = await waitFor(() => windowsOf(pid).find((w) => w.mapped && w.name === '岚 Mirv'), { what: 'the main window' });
    assert.equal(main.cls, entry.StartupWMClass);
    assert.equal(main.instance, entry.StartupWMClass);
    // The compiled-in images, smallest first, as many as one X request carries (GDK leaves out
    // those that do not fit: the 256 px one, on the usual request size).
    const icons = windowIconSizes(main.id);
    assert.ok(icons.length >= 4, `_NET_WM_ICON holds ${JSON.stringify(icons)}`);
    assert.deepEqual(
      icons,
      SIZES.slice(0, icons.length).map((n) => [n, n]),
    );

    // The first start switches start at login on: its entry names the installed program and icon.
    const autostart = join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    await waitFor(() => existsSync(autostart), { what: 'the start-at-login entry' });
    const keys = desktopKeys(readFileSync(autostart, 'utf8'));
    assert.equal(keys.Exec, `"${prefix}/bin/mirv"`);
    assert.equal(keys.TryExec, `${prefix}/bin/mirv`);
    assert.equal(keys.Icon, ID);
    run('desktop-file-validate', [autostart]);
    assert.equal(glibStarts(autostart), true, 'the installed program starts at login');
    await killApp(home);
  });

  test('make uninstall leaves the folders as they were before the install', () => {
    // Installed once more over the first (as a newer build would be): still all of it goes.
    run('cmake', ['--install', BUILD, '--prefix', prefix]);
    run('make', ['-s', 'uninstall', `PREFIX=${prefix}`]);
    assert.deepEqual(snapshot(work), before_);
    // Once more is an error that says so, and removes nothing.
    assert.throws(() => run('make', ['-s', 'uninstall', `PREFIX=${prefix}`]), /Nothing was installed into/);
    // The start-at-login entry is the user's and stays, but names a program that is gone: the
    // desktop skips it instead of failing to start it at every login.
    const autostart = join(home.env.XDG_CONFIG_HOME, 'autostart', 'mirv.desktop');
    assert.ok(existsSync(autostart));
    assert.equal(glibStarts(autostart), false, 'the entry of an uninstalled program is skipped');
  });
});

describe('install into a prefix that holds other programs', () => {
  let prefix;
  before(() => {
    prefix = mkdtempSync(join(tmpdir(), 'mirv-prefix-'));
  });
  after(() => {
    uninstallQuietly(prefix);
    rmSync(prefix, { recursive: true, force: true });
  });

  test('their files stay, and the icon cache the prefix keeps names the icon only while it is installed', () => {
    const hicolor = join(prefix, 'share/icons/hicolor');
    mkdirSync(join(hicolor, '48x48/apps'), { recursive: true });
    mkdirSync(join(prefix, 'share/applications'), { recursive: true });
    mkdirSync(join(prefix, 'bin'), { recursive: true });
    writeFileSync(join(hicolor, 'index.theme'), readFileSync('/usr/share/icons/hicolor/index.theme'));
    writeFileSync(join(hicolor, '48x48/apps/other.png'), readFileSync(join(BUILD, `icons/hicolor/48x48/apps/${ID}.png`)));
    writeFileSync(join(prefix, 'share/applications/other.desktop'), '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n');
    writeFileSync(join(prefix, 'bin/other'), '#!/bin/sh\n', { mode: 0o755 });
    run('gtk-update-icon-cache', ['-q', hicolor]);
    const cache = join(hicolor, 'icon-theme.cache');
    const namesOurs = () => readFileSync(cache).includes(Buffer.from(ID));
    const others = () => Object.fromEntries(Object.entries(snapshot(prefix)).filter(([p]) => p !== 'share/icons/hicolor/icon-theme.cache'));
    const before_ = others();
    assert.equal(namesOurs(), false);

    run('cmake', ['--install', BUILD, '--prefix', prefix]);
    for (const rel of INSTALLED) assert.ok(existsSync(join(prefix, rel)), rel);
    assert.equal(namesOurs(), true, 'the stale cache would hide the new icon');

    run('make', ['-s', 'uninstall', `PREFIX=${prefix}`]);
    assert.deepEqual(others(), before_);
    assert.equal(namesOurs(), false);
  });
});

describe('the Debian package', () => {
  const arch = spawnSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).stdout.trim();
  const deb = join(BUILD, `mirv_${VERSION}_${arch}.deb`);
  let work;
  before(() => {
    work = mkdtempSync(join(tmpdir(), 'mirv-deb-'));
    rmSync(deb, { force: true });
    // What `make package` runs once the build is there.
    run('cpack', ['--config', 'CPackConfig.cmake'], { cwd: BUILD });
  });
  after(() => rmSync(work, { recursive: true, force: true }));

  test('its control data: name, version, maintainer, description, computed dependencies and a Chinese font', () => {
    const info = run('dpkg-deb', ['-I', deb]);
    const field = (name) => info.match(new RegExp(`^ ${name}: (.*)$`, 'm'))?.[1];
    assert.equal(field('Package'), 'mirv');
    assert.equal(field('Version'), VERSION);
    assert.equal(field('Architecture'), arch);
    // A name with a contact address.
    assert.match(field('Maintainer') ?? '', /^\S.* <[^@\s>]+@[^@\s>]+\.[a-z]+>$/);
    // The summary and every line of the long description fit 80 columns.
    const description = run('dpkg-deb', ['-f', deb, 'Description']).replace(/\n$/, '').split('\n');
    assert.ok(description.length >= 3, description.join('\n'));
    for (const line of description) assert.ok([...line].length < 80, `too long: ${line}`);
    // The pages are Chinese: the package brings one Chinese font (none comes with the libraries).
    assert.match(field('Depends') ?? '', /(^|, )fonts-noto-cjk \| fonts-wqy-microhei \| fonts-wqy-zenhei(,|$)/);
    // Found by dpkg-shlibdeps from the libraries the program links, none listed by hand.
    const depends =
      field('Depends')
        ?.split(', ')
        .map((d) => d.split(' ')[0]) ?? [];
    for (const lib of ['libc6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsqlite3-0', 'libsodium23', 'libcurl4']) {
      assert.ok(depends.includes(lib), `Depends names ${lib}: ${field('Depends')}`);
    }
  });

  test('its files: all under /usr, owned by root, with the entry, metadata, icons and documents', () => {
    const rows = run('dpkg-deb', ['-c', deb])
      .trim()
      .split('\n')
      .map((l) => {
        const [mode, owner, , , , path] = l.split(/\s+/);
        return { mode, owner, path: path.replace(/^\.\//, '/') };
      });
    for (const r of rows) {
      assert.ok(r.path === '/' || r.path.startsWith('/usr/'), r.path);
      assert.equal(r.owner, 'root/root', r.path);
      if (r.mode.startsWith('d')) assert.equal(r.mode, 'drwxr-xr-x', r.path);
    }
    const files = rows
      .filter((r) => !r.mode.startsWith('d'))
      .map((r) => r.path)
      .sort();
    assert.deepEqual(files, INSTALLED.map((rel) => `/usr/${rel}`).sort());
    assert.equal(rows.find((r) => r.path === '/usr/bin/mirv').mode, '-rwxr-xr-x');
  });

  test('unpacked, its entry starts /usr/bin/mirv and everything validates', () => {
    const root = join(work, 'unpacked');
    run('dpkg-deb', ['-x', deb, root]);
    checkInstalledTree(join(root, 'usr'));
    const entry = desktopKeys(readFileSync(join(root, `usr/share/applications/${ID}.desktop`), 'utf8'));
    assert.equal(entry.Exec, '"/usr/bin/mirv"');
    // Stripped: the package carries no debugging sections.
    assert.doesNotMatch(run('readelf', ['-S', join(root, 'usr/bin/mirv')]), /\.debug_info/);
    // The copyright file in Debian's machine-readable form, naming the program's licence and the
    // third-party notices; the changelog's latest entry is this version.
    const copyright = readFileSync(join(root, 'usr/share/doc/mirv/copyright'), 'utf8');
    assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
    assert.match(copyright, /^Files: \*\nCopyright: .+\nLicense: (\S+)\n/m);
    assert.match(copyright, /\/usr\/share\/doc\/mirv\/notices\.md/);
    const changelog = run('zcat', [join(root, 'usr/share/doc/mirv/changelog.gz')]);
    assert.match(changelog.split('\n')[0], new RegExp(`^mirv \\(${VERSION.replace(/[.]/g, '\\.')}\\) `));
  });

  test('dpkg installs it into a throwaway root and removes it without a trace', () => {
    const root = join(work, 'root');
    const admin = join(root, 'var/lib/dpkg');
    for (const d of ['info', 'updates', 'triggers']) mkdirSync(join(admin, d), { recursive: true });
    mkdirSync(join(root, 'var/log'));
    writeFileSync(join(admin, 'status'), '');
    const empty = snapshot(root);
    // dpkg wants the system folders on PATH; the libraries it depends on are not in this root.
    const env = { ...process.env, PATH: `/usr/local/sbin:/usr/sbin:/sbin:${process.env.PATH}` };
    // Everything of dpkg's stays in the throwaway root (its database and its log), so that a user
    // who is not root may run it too: the files are theirs then, not root's.
    const dpkg = (...args) =>
      run('dpkg', ['--root', root, `--admindir=${admin}`, `--log=${join(root, 'var/log/dpkg.log')}`, '--force-not-root', ...args], {
        env,
      });
    dpkg('--force-depends', '--install', deb);
    const listed = dpkg('--listfiles', 'mirv');
    for (const rel of INSTALLED) {
      assert.ok(existsSync(join(root, 'usr', rel)), rel);
      assert.match(listed, new RegExp(`^/usr/${rel.replace(/[.]/g, '\\.')}$`, 'm'));
    }
    assert.match(readFileSync(join(root, 'var/log/dpkg.log'), 'utf8'), / install mirv:/);
    dpkg('--purge', 'mirv');
    const left = Object.keys(snapshot(root)).filter((p) => !p.startsWith('var/'));
    assert.deepEqual(
      left,
      Object.keys(empty).filter((p) => !p.startsWith('var/')),
    );
  });
});

describe('the application icon, to look at', () => {
  test('each size on a light and a dark panel, with the small ones enlarged pixel by pixel', () => {
    mkdirSync(SHOTS, { recursive: true });
    const shown = [16, 32, 64, 256];
    const icon = (n) => join(BUILD, `icons/hicolor/${n}x${n}/apps/${ID}.png`);
    for (const n of shown) {
      assert.deepEqual(pictureSize(icon(n)), [n, n]);
      // Drawn, and not a full square: some of it is transparent, much of it is not.
      const cover = Number(run('convert', [icon(n), '-alpha', 'extract', '-format', '%[fx:mean]', 'info:']));
      assert.ok(cover > 0.3 && cover < 0.98, `${n} px icon covers ${cover}`);
    }
    for (const [name, panel] of [
      ['light', '#f3f3f3'],
      ['dark', '#2b2b2b'],
    ]) {
      // First row: the four sizes as they are; second row: 16 and 32 enlarged eight times.
      const args = ['-size', '600x560', `xc:${panel}`];
      let x = 24;
      for (const n of shown) {
        args.push(icon(n), '-geometry', `+${x}+${24 + 256 - n}`, '-composite');
        x += n + 32;
      }
      args.push('(', icon(16), '-scale', '800%', ')', '-geometry', '+24+312', '-composite');
      args.push('(', icon(32), '-scale', '800%', ')', '-geometry', '+184+296', '-composite');
      const out = join(SHOTS, `app-icon-${name}.png`);
      run('convert', [...args, out]);
      assert.deepEqual(pictureSize(out), [600, 560]);
    }
  });
});
