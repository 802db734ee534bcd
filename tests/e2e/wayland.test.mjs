// The program in a Wayland session: a headless Weston with XWayland. With an X server reachable
// GTK runs on X11 (GDK_BACKEND unset), so the widget's window commands reach a real X window;
// with none, the Wayland backend stays and the commands answer their clear text.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freshHome, startApp, waitFor } from './support/harness.mjs';
import { xWindows } from './support/x11.mjs';

const haveWeston = spawnSync('sh', ['-c', 'command -v weston && command -v Xwayland'], { encoding: 'utf8' }).status === 0;
const SOCKET = 'wl-mirv-e2e';

describe('a Wayland session', { skip: !haveWeston && 'weston or Xwayland missing' }, () => {
  let weston;
  let runtimeDir;
  let xDisplay;
  before(async () => {
    runtimeDir = mkdtempSync(join(tmpdir(), 'mirv-wayland-'));
    chmodSync(runtimeDir, 0o700);
    const log = join(runtimeDir, 'weston.log');
    const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    weston = spawn('weston', ['--backend=headless-backend.so', '--xwayland', `--socket=${SOCKET}`, `--log=${log}`, '--idle-time=0'], {
      env,
      stdio: 'ignore',
    });
    xDisplay = await waitFor(
      () => {
        const m = existsSync(log) && /xserver listening on display (:\d+)/.exec(readFileSync(log, 'utf8'));
        return m && existsSync(join(runtimeDir, SOCKET)) ? m[1] : null;
      },
      { what: 'weston with XWayland' },
    );
  });
  after(() => {
    weston?.kill('SIGTERM');
    rmSync(runtimeDir, { recursive: true, force: true });
  });

  const homeIn = (extra, without = []) => {
    const home = freshHome();
    home.env = { ...home.env, XDG_RUNTIME_DIR: runtimeDir, WAYLAND_DISPLAY: SOCKET, ...extra };
    for (const name of ['GDK_BACKEND', ...without]) delete home.env[name];
    return home;
  };

  test("with XWayland there, GTK runs on X11 and the widget's move answers success", async () => {
    const home = homeIn({ DISPLAY: xDisplay });
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('widget.html');
      assert.deepEqual(await s.invoke('widget_move', { x: 120, y: 80 }), { ok: null });
      assert.deepEqual(await s.invoke('widget_set_top', { top: true }), { ok: null });
      // The windows are X windows on XWayland's display.
      assert.ok(
        xWindows(home.env).some((w) => w.title === '岚 Mirv'),
        JSON.stringify(xWindows(home.env)),
      );
    } finally {
      await app.close();
    }
  });

  test("with no X server, the Wayland backend stays and the widget's move says it has no window handle", async () => {
    const home = homeIn({}, ['DISPLAY']);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('widget.html');
      assert.deepEqual(await s.invoke('widget_move', { x: 120, y: 80 }), { err: 'widget_move: 空窗口句柄' });
    } finally {
      await app.close();
    }
  });
});
