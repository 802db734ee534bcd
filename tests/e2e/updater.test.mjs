// Signed updates in the real program, run from a copy of the automation build in a temporary
// folder (the build's own outputs are never replaced). A loopback HTTPS server, with a
// certificate from a throwaway CA, offers the next version: a copy of the same program whose
// compiled-in version text reads 0.31.2, signed with a key pair the test makes with minisign.
// The automation build's update settings (endpoint, public key, CA, size bound) point at them.
// A package file left by a crash goes at the start; a tampered download, an old package signed
// for its own version but offered as a newer one, and a package above the size bound are
// refused with a Chinese note and the old executable stays; a copy in a folder that is not
// writable hears of the update but leaves it to the package manager; the signed one is
// downloaded with progress, replaces the executable, and the program restarts as the new
// version. Screenshots of the about section during and after the checks go to
// build/screenshots/.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync,
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { attachApp, BINARY, freshHome, removeHome, waitFor } from './support/harness.mjs';
import { page } from './support/page.mjs';
import { reservePort } from './support/ports.mjs';
import { projectVersion } from './support/version.mjs';

const CURRENT = projectVersion();
const NEXT = '0.31.2';
const NOTES = '修复了提醒在夏令时切换当天的时间';
// The manifest's key for this system, as the program names it.
const PLATFORM = { x64: 'linux-x86_64', arm64: 'linux-aarch64' }[process.arch];

const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');
const run = (cmd, args, cwd) => execFileSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });

/** The same program with every NUL-ended copy of its version text replaced (same length). */
function withVersion(program, from, to) {
  assert.equal(from.length, to.length);
  const needle = Buffer.from(from + '\0');
  const out = Buffer.from(program);
  let n = 0;
  for (let at = out.indexOf(needle); at >= 0; at = out.indexOf(needle, at + needle.length)) {
    out.write(to, at, 'latin1');
    n++;
  }
  assert.ok(n >= 1, 'the version text was not found in the program');
  return out;
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('signed updates', () => {
  let work, inst, exe, original, next, signature, oldSignature, home, server, app, s, target, base, child, held;
  // What the server offers: the manifest's version and signature, the package body (sent
  // without a length when `chunked`), and a gate the second half of the body waits for.
  const offer = { version: NEXT, signature: null, body: null, hold: null, chunked: false, served: 0 };
  // The name a download that a crash cut short left beside the executable.
  const STALE = 'mirv.update-Qx7Zp1';

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'mirv-update-'));
    inst = join(work, 'inst');
    mkdirSync(inst);
    exe = join(inst, 'mirv');
    copyFileSync(BINARY, exe);
    chmodSync(exe, 0o755);
    original = readFileSync(exe);

    // The update key pair and the next version, signed (prehashed, as minisign signs by default).
    run('minisign', ['-G', '-W', '-p', 'update.pub', '-s', 'update.key'], work);
    next = withVersion(original, CURRENT, NEXT);
    writeFileSync(join(work, 'mirv-next'), next);
    // The signing step names the version in the trusted comment: "mirv <version>".
    run('minisign', ['-S', '-s', 'update.key', '-m', 'mirv-next', '-x', 'mirv-next.minisig', '-t', `mirv ${NEXT}`], work);
    signature = readFileSync(join(work, 'mirv-next.minisig'));
    offer.signature = signature;
    // An old release, validly signed for its own version.
    writeFileSync(join(work, 'mirv-old'), original);
    run('minisign', ['-S', '-s', 'update.key', '-m', 'mirv-old', '-x', 'mirv-old.minisig', '-t', 'mirv 0.1.0'], work);
    oldSignature = readFileSync(join(work, 'mirv-old.minisig'));

    // A throwaway CA and a certificate for 127.0.0.1 that it issued.
    writeFileSync(join(work, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
    run(
      'openssl',
      [
        'req',
        '-x509',
        '-newkey',
        'ec',
        '-pkeyopt',
        'ec_paramgen_curve:prime256v1',
        '-nodes',
        '-keyout',
        'ca.key',
        '-out',
        'ca.pem',
        '-days',
        '1',
        '-subj',
        '/CN=Mirv throwaway update CA',
        '-addext',
        'basicConstraints=critical,CA:TRUE',
        '-addext',
        'keyUsage=critical,keyCertSign',
      ],
      work,
    );
    run(
      'openssl',
      [
        'req',
        '-newkey',
        'ec',
        '-pkeyopt',
        'ec_paramgen_curve:prime256v1',
        '-nodes',
        '-keyout',
        'server.key',
        '-out',
        'server.csr',
        '-subj',
        '/CN=127.0.0.1',
      ],
      work,
    );
    run(
      'openssl',
      [
        'x509',
        '-req',
        '-in',
        'server.csr',
        '-CA',
        'ca.pem',
        '-CAkey',
        'ca.key',
        '-CAcreateserial',
        '-out',
        'server.pem',
        '-days',
        '1',
        '-extfile',
        'server.ext',
      ],
      work,
    );

    server = createServer(
      { key: readFileSync(join(work, 'server.key')), cert: readFileSync(join(work, 'server.pem')) },
      async (req, res) => {
        const origin = `https://127.0.0.1:${server.address().port}`;
        if (req.url === '/latest.json') {
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(
            JSON.stringify({
              version: offer.version,
              notes: NOTES,
              pub_date: new Date().toISOString(),
              platforms: { [PLATFORM]: { url: `${origin}/package`, signature: offer.signature.toString('base64') } },
            }),
          );
          return;
        }
        if (req.url === '/package' && offer.body) {
          offer.served++;
          const body = offer.body;
          res.writeHead(200, { 'content-type': 'application/octet-stream', ...(offer.chunked ? {} : { 'content-length': body.length }) });
          const half = Math.floor(body.length / 2);
          res.write(body.subarray(0, half));
          if (offer.hold) await offer.hold.promise;
          res.end(body.subarray(half));
          return;
        }
        res.writeHead(404);
        res.end();
      },
    );
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    base = `https://127.0.0.1:${server.address().port}`;

    home = updateHome();
    writeFileSync(join(inst, STALE), next.subarray(0, 4096));
    // The program is started here, not by the driver: the driver attaches through the web
    // inspector's server, and attaches again after the program has replaced its own image. Its
    // port is held for the whole file (the server takes no port 0 and binds with SO_REUSEADDR),
    // so the new image finds it free again.
    held = await reservePort();
    target = `127.0.0.1:${held.port}`;
    child = spawn(exe, [], { env: { ...home.env, WEBKIT_INSPECTOR_SERVER: target }, stdio: 'ignore' });
    app = await attachApp(home.env, target);
    s = app.session;
  });

  /** Fresh per-user folders whose program asks the test's server (a package bound just above the next version's size). */
  function updateHome() {
    const h = freshHome();
    mkdirSync(h.appDir, { recursive: true });
    writeFileSync(join(h.appDir, 'onboarding.done'), '1');
    Object.assign(h.env, {
      MIRV_AUTOMATION_UPDATE_ENDPOINT: `${base}/latest.json`,
      MIRV_AUTOMATION_UPDATE_PUBKEY: readFileSync(join(work, 'update.pub')).toString('base64'),
      MIRV_AUTOMATION_UPDATE_CA: join(work, 'ca.pem'),
      MIRV_AUTOMATION_UPDATE_MAX_BYTES: String(next.length + 4096),
    });
    return h;
  }

  after(async () => {
    await app?.close();
    if (child && child.exitCode === null) {
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGKILL');
      await ended;
    }
    offer.hold?.resolve();
    if (server) {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
    if (home) await removeHome(home);
    await held?.release();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  const { count, text, textIs, bothThemes } = page(() => s);
  const rowValue = () => text('[data-row="update"] .setting-row__value');
  const waitValue = (want) =>
    waitFor(
      async () => {
        const v = await rowValue();
        return (typeof want === 'string' ? v === want : want.test(v ?? '')) ? v : null;
      },
      { what: `the update row reads ${want}` },
    );
  /** The row's texts from now on, in order, as the page shows them. */
  const recordLabels = () =>
    s.exec(`
      const el = document.querySelector('[data-row="update"] .setting-row__value');
      window.__updateLabels = [el.textContent];
      new MutationObserver(() => {
        const t = el.textContent;
        if (window.__updateLabels.at(-1) !== t) window.__updateLabels.push(t);
      }).observe(el, { childList: true, characterData: true, subtree: true });
      return true;`);
  const labels = () => s.exec('return window.__updateLabels');

  const shotBoth = (name) => bothThemes(`settings-about-${name}`);

  const openAbout = async () => {
    await waitFor(async () => (await count('.tabbar')) === 1, { what: 'shell' });
    await s.click('.tabbar [data-tab="mine"]');
    await waitFor(async () => (await count('[data-pane="mine"] [data-settings-entry="about"]')) === 1, { what: 'settings entries' });
    await s.click('[data-pane="mine"] [data-settings-entry="about"]');
    await waitFor(async () => (await count('[data-page-host="settings"] [data-settings-section="about"]')) === 1, {
      what: 'section about',
    });
  };
  const folder = () => readdirSync(inst).sort();

  test('a tampered package is refused with 检查失败 and the reason; the old executable stays', async () => {
    // The half-downloaded package a crash left went when the program started.
    await waitFor(() => !folder().includes(STALE), { what: 'the stale package file removed' });
    const tampered = Buffer.from(next);
    tampered[Math.floor(tampered.length / 3)] ^= 0x01;
    offer.body = tampered;
    offer.hold = null;
    await openAbout();
    assert.equal(await rowValue(), '›');
    await recordLabels();
    await s.click('[data-row="update"]');
    await waitValue('检查失败');
    await waitFor(async () => (await text('[data-update-note]')) !== null, { what: 'the note' });
    assert.equal(offer.served, 1);
    const shown = await labels();
    assert.deepEqual(shown.slice(0, 3), ['›', '检查中…', `发现 v${NEXT}`]);
    assert.equal(shown.at(-1), '检查失败');
    assert.equal(await text('[data-update-note]'), '更新包未通过签名校验，已拒绝安装');
    // Nothing of the download is left, and the program is the one that was there.
    assert.deepEqual(folder(), ['mirv']);
    assert.equal(sha(readFileSync(exe)), sha(original));
    await shotBoth('update-refused');
  });

  test('an old package signed for its own version and offered as a newer one is refused before any download', async () => {
    Object.assign(offer, { version: '99.0.0', signature: oldSignature, body: original, hold: null, served: 0 });
    await recordLabels();
    await s.click('[data-row="update"]');
    await waitValue('检查失败');
    await waitFor(async () => (await text('[data-update-note]')) === '更新包未通过签名校验，已拒绝安装', { what: 'the note' });
    assert.deepEqual(await labels(), ['检查失败', '检查中…', '检查失败']);
    assert.equal(offer.served, 0);
    assert.deepEqual(folder(), ['mirv']);
    assert.equal(sha(readFileSync(exe)), sha(original));
  });

  test('a package above the size bound is refused, with its length announced or not', async () => {
    Object.assign(offer, { version: NEXT, signature, body: Buffer.concat([next, Buffer.alloc(8192)]), served: 0 });
    for (const chunked of [false, true]) {
      offer.chunked = chunked;
      await recordLabels();
      await s.click('[data-row="update"]');
      await waitFor(
        async () => {
          const shown = await labels();
          return shown.length > 2 && shown.at(-1) === '检查失败';
        },
        { what: `the refusal (chunked: ${chunked})` },
      );
      await textIs('[data-update-note]', '更新包过大，已拒绝下载');
      assert.deepEqual(folder(), ['mirv']);
    }
    assert.equal(offer.served, 2);
    assert.equal(sha(readFileSync(exe)), sha(original));
    offer.chunked = false;
  });

  test('a copy in a folder it may not write is offered the update and told that the package manager updates it', async () => {
    Object.assign(offer, { version: NEXT, signature, body: next, hold: null, served: 0 });
    const ro = join(work, 'ro');
    mkdirSync(ro);
    copyFileSync(BINARY, join(ro, 'mirv'));
    chmodSync(join(ro, 'mirv'), 0o755);
    chmodSync(ro, 0o555);
    const roHome = updateHome();
    const roHeld = await reservePort();
    const roTarget = `127.0.0.1:${roHeld.port}`;
    const roChild = spawn(join(ro, 'mirv'), [], { env: { ...roHome.env, WEBKIT_INSPECTOR_SERVER: roTarget }, stdio: 'ignore' });
    const main = s;
    let roApp;
    try {
      roApp = await attachApp(roHome.env, roTarget);
      s = roApp.session;
      await openAbout();
      await s.click('[data-row="update"]');
      await waitValue(`发现 v${NEXT}`);
      await textIs('[data-update-note]', `新版本 v${NEXT} 已发布。此副本由软件包管理器安装，请通过软件包管理器更新。\n${NOTES}`);
      assert.equal(await s.exec('return document.querySelector(\'[data-row="update"]\').disabled'), false);
      assert.equal(offer.served, 0);
      assert.deepEqual(readdirSync(ro), ['mirv']);
      await shotBoth('update-package-managed');
    } finally {
      s = main;
      await roApp?.close();
      const ended = new Promise((r) => (roChild.exitCode !== null ? r() : roChild.once('exit', r)));
      roChild.kill('SIGKILL');
      await ended;
      chmodSync(ro, 0o755);
      await removeHome(roHome);
      await roHeld.release();
    }
  });

  test('the signed package downloads with progress, replaces the executable, and the program restarts as the new version', async () => {
    Object.assign(offer, { version: NEXT, signature, body: next });
    offer.hold = deferred();
    await recordLabels();
    await s.click('[data-row="update"]');
    // Half the package has arrived; the rest waits until the page has shown the progress.
    const during = await waitValue(/^下载中 [1-9]\d?%$/);
    const percent = Number(/(\d+)%/.exec(during)[1]);
    assert.ok(percent > 0 && percent < 100, during);
    assert.equal(await s.exec('return document.querySelector(\'[data-row="update"]\').disabled'), true);
    await shotBoth('update-downloading');
    offer.hold.resolve();
    await waitValue('已下载，点此重启');
    // The note follows once the flow has ended.
    await waitFor(async () => (await text('[data-update-note]')) === NOTES, { what: 'the release notes' });

    // The ready label came with the install: the new file is in place at once.
    assert.equal(sha(readFileSync(exe)), sha(next));
    const shown = await labels();
    assert.deepEqual(shown.slice(0, 4), ['检查失败', '检查中…', `发现 v${NEXT}`, '下载中 0%']);
    assert.equal(shown.at(-1), '已下载，点此重启');
    const percents = shown.filter((t) => t.startsWith('下载中 ')).map((t) => Number(/(\d+)%/.exec(t)[1]));
    assert.ok(percents.length >= 2, shown.join(' | '));
    assert.deepEqual(
      [...percents].sort((a, b) => a - b),
      percents,
      'the percentage never goes back',
    );
    assert.ok(percents.every((p) => p <= 100));

    // The new file is in place and executable; the old one waits beside it.
    assert.equal(sha(readFileSync(exe)), sha(next));
    assert.ok(statSync(exe).mode & 0o100);
    assert.equal(sha(readFileSync(`${exe}.old`)), sha(original));
    assert.deepEqual(folder(), ['mirv', 'mirv.old']);
    assert.equal(readlinkSync(`/proc/${child.pid}/exe`), `${exe} (deleted)`);
    await shotBoth('update-ready');

    // The click on the ready row restarts: the same process runs the new file.
    try {
      await s.click('[data-row="update"]');
    } catch {
      /* the page may go before the click is answered */
    }
    await waitFor(() => readlinkSync(`/proc/${child.pid}/exe`) === exe, { what: 'the process to run the new executable' });
    await app.close();
    app = await attachApp(home.env, target);
    s = app.session;
    assert.deepEqual(await s.invoke('app_version'), { ok: NEXT });
    // Started, the new program removes the executable it replaced.
    await waitFor(() => folder().length === 1, { what: 'the old executable removed' });
    assert.deepEqual(folder(), ['mirv']);
    assert.equal(child.exitCode, null);
  });
});
