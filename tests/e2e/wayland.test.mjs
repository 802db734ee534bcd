// The program in a Wayland session: Weston with XWayland. With an X server reachable GTK runs on
// X11 (GDK_BACKEND unset), so the widget's window commands reach a real X window; with none, the
// Wayland backend stays and the commands answer their clear text. Either way the compositor
// places the windows: a move or a stacking request that it does not carry out answers so, and
// the card is dragged by the compositor. The drag is made with real input: Weston runs as a
// window of the test's X display (its X11 backend), which takes XTEST input as its seat's.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appProcesses, freshHome, startApp, waitFor } from './support/harness.mjs';
import { startTrayHost, trayShown } from './support/stand_ins.mjs';
import { x11, xWindows } from './support/x11.mjs';

const haveWeston = spawnSync('sh', ['-c', 'command -v weston && command -v Xwayland'], { encoding: 'utf8' }).status === 0;
const SOCKET = 'wl-mirv-e2e';
const CARD = '岚 Mirv 小组件';
const MOVE_REFUSED = 'widget_move: 桌面合成器不允许程序移动窗口（Wayland），卡片未移动';
const TOP_REFUSED = 'widget_set_top: 桌面合成器不支持窗口置顶（Wayland），层次未变';
const BOTTOM_REFUSED = 'widget_to_bottom: 桌面合成器不支持窗口置底（Wayland），层次未变';

/**
 * Starts Weston with XWayland in a fresh runtime folder, with `backend` ("headless" or "x11": a
 * window on the test's X display), and its debug protocol on. Answers {runtimeDir, xDisplay,
 * scene, stop}.
 */
async function startWeston(backend) {
  const runtimeDir = mkdtempSync(join(tmpdir(), 'mirv-wayland-'));
  chmodSync(runtimeDir, 0o700);
  const log = join(runtimeDir, 'weston.log');
  const env = { ...process.env, XDG_RUNTIME_DIR: runtimeDir };
  if (backend !== 'x11') delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const size = backend === 'x11' ? ['--use-pixman', '--width=1024', '--height=640'] : [];
  const weston = spawn(
    'weston',
    [`--backend=${backend}-backend.so`, ...size, '--xwayland', '--debug', `--socket=${SOCKET}`, `--log=${log}`, '--idle-time=0'],
    {
      env,
      stdio: 'ignore',
    },
  );
  const xDisplay = await waitFor(
    () => {
      const m = existsSync(log) && /xserver listening on display (:\d+)/.exec(readFileSync(log, 'utf8'));
      return m && existsSync(join(runtimeDir, SOCKET)) ? m[1] : null;
    },
    { what: `weston (${backend}) with XWayland` },
  );
  return {
    runtimeDir,
    xDisplay,
    /** Weston's scene graph (its views and where they are), for a failure's message. */
    scene: () =>
      spawnSync('timeout', ['5', 'weston-debug', 'scene-graph'], { env: { ...env, WAYLAND_DISPLAY: SOCKET }, encoding: 'utf8' }).stdout,
    stop() {
      weston.kill('SIGTERM');
      rmSync(runtimeDir, { recursive: true, force: true });
    },
  };
}

/** A per-user folder for a program in that session; `extra` and `without` adjust its environment. */
function homeIn(session, extra, without = []) {
  const home = freshHome();
  home.env = { ...home.env, XDG_RUNTIME_DIR: session.runtimeDir, WAYLAND_DISPLAY: SOCKET, ...extra };
  for (const name of ['GDK_BACKEND', ...without]) delete home.env[name];
  return home;
}

/** The card's X window on XWayland's display (position of its client area on the screen). */
const cardIn = (env) => x11(env, 'state').windows.find((w) => w.name === CARD && w.types.length);

describe('a Wayland session', { skip: !haveWeston && 'weston or Xwayland missing' }, () => {
  let session;
  before(async () => {
    session = await startWeston('headless');
  });
  after(() => session?.stop());

  test('with XWayland there, GTK runs on X11; a move and the stacking the compositor ignores answer so, a resize works', async () => {
    const home = homeIn(session, { DISPLAY: session.xDisplay });
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('widget.html');
      // The windows are X windows on XWayland's display.
      assert.ok(
        xWindows(home.env).some((w) => w.title === '岚 Mirv'),
        JSON.stringify(xWindows(home.env)),
      );
      await waitFor(() => cardIn(home.env)?.mapped, { what: 'the card shown' });
      // A place the compositor never puts a window of its own accord: under its top panel.
      const to = { x: 3, y: 7 };
      assert.deepEqual(await s.invoke('widget_move', to), { err: MOVE_REFUSED });
      assert.deepEqual(await s.invoke('widget_set_top', { top: true }), { err: TOP_REFUSED });
      assert.deepEqual(await s.invoke('widget_set_top', { top: false }), { ok: null }, 'not top-most, as asked');
      assert.deepEqual(await s.invoke('widget_to_bottom'), { err: BOTTOM_REFUSED });
      const now = cardIn(home.env);
      assert.notDeepEqual([now.x, now.y], [to.x, to.y], 'the card did not move');
      assert.ok(!now.states.includes('_NET_WM_STATE_ABOVE') && !now.states.includes('_NET_WM_STATE_BELOW'), JSON.stringify(now.states));
      assert.deepEqual(await s.invoke('widget_resize', { w: 420, h: 340 }), { ok: null });
      await waitFor(() => cardIn(home.env).w === 420 && cardIn(home.env).h === 340, { what: 'the card resized' });
      // The compositor drags the card: the page hands each drag to it.
      assert.deepEqual(await s.invoke('widget_start_drag'), { ok: true });
    } finally {
      await app.close();
    }
  });

  test('with no tray host, closing the main window ends the program', async () => {
    const home = homeIn(session, { DISPLAY: session.xDisplay });
    const app = await startApp({ home });
    try {
      await waitFor(() => x11(home.env, 'shown', '岚 Mirv'), { what: 'the main window shown' });
      x11(home.env, 'close', '岚 Mirv');
      await waitFor(() => appProcesses(home).length === 0, { what: 'the program ended' });
    } finally {
      await app.close();
    }
  });

  test("with no X server, the Wayland backend stays and the widget's move says it has no window handle", async () => {
    const home = homeIn(session, {}, ['DISPLAY']);
    const app = await startApp({ home });
    try {
      const s = app.session;
      await s.window('widget.html');
      assert.deepEqual(await s.invoke('widget_move', { x: 120, y: 80 }), { err: 'widget_move: 空窗口句柄' });
      assert.deepEqual(await s.invoke('widget_start_drag'), { ok: true });
    } finally {
      await app.close();
    }
  });
});

describe(
  'a Wayland session with a pointer',
  { skip: (!haveWeston && 'weston or Xwayland missing') || (!process.env.DISPLAY && 'needs xvfb-run') },
  () => {
    let session;
    before(async () => {
      session = await startWeston('x11');
    });
    after(() => session?.stop());

    test('the card dragged from a press on it lands where it was dropped', async () => {
      const home = homeIn(session, { DISPLAY: session.xDisplay });
      // A tray to close the main window into (without one, the close ends the program).
      const tray = await startTrayHost();
      const app = await startApp({ home });
      await trayShown(app);
      // The pointer is the test display's: Weston's output sits in its window on that display.
      const host = process.env;
      const { windows, screen } = x11(host, 'state');
      const output = windows.find((w) => w.name.startsWith('Weston Compositor'));
      const hostX = (x) => output.x + x;
      const hostY = (y) => output.y + y;
      // Weston takes the pointer as its seat's when it enters the output's window: the pointer
      // starts outside it, wherever it was (in the window Weston opened under it, or where an
      // earlier test left it).
      const inOutput = ({ x, y }) => x >= output.x && x < output.x + output.w && y >= output.y && y < output.y + output.h;
      const outside = [
        { x: screen.w - 1, y: screen.h - 1 },
        { x: 0, y: screen.h - 1 },
        { x: screen.w - 1, y: 0 },
        { x: 0, y: 0 },
      ].find((p) => !inOutput(p));
      assert.ok(outside, `a place on the screen ${JSON.stringify(screen)} outside the output ${JSON.stringify(output)}`);
      x11(host, 'hover', outside.x, outside.y);
      assert.deepEqual(x11(host, 'pointer'), outside);
      try {
        const s = app.session;
        // Only the card on the output: the main window goes to the tray.
        x11(home.env, 'close', '岚 Mirv');
        await waitFor(() => !x11(home.env, 'shown', '岚 Mirv'), { what: 'main hidden' });
        await waitFor(() => cardIn(home.env)?.mapped, { what: 'the card shown' });
        await s.window('widget.html');
        await waitFor(() => s.exec('return !!document.querySelector(".widget")'), { what: 'the card drawn' });
        // A point on the card away from rows and buttons: its first module's top.
        const at = await s.exec(
          'const r = document.querySelector(".widget").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + 12)]',
        );
        await s.exec(
          'window.__moves = []; window.addEventListener("pointermove", (e) => window.__moves.push([e.clientX, e.clientY])); return true',
        );
        // The compositor shows and places the card once it has a frame of it; Weston can miss a
        // first frame drawn before it knew the window, so the page draws again (a faint tint of
        // its background, test only) until the pointer over the card reaches the page, exactly at
        // the point aimed at.
        let nudge = 0;
        const start = await waitFor(
          async () => {
            const c = cardIn(home.env);
            x11(host, 'hover', hostX(c.x + at[0] + (nudge++ % 2)), hostY(c.y + at[1]));
            await s.exec('const b = document.body.style; b.backgroundColor = b.backgroundColor ? "" : "rgba(0, 0, 0, 0.01)"; return true');
            const moves = await s.exec('return window.__moves');
            return moves.some(([x, y]) => Math.abs(x - at[0]) <= 1 && y === at[1]) ? c : null;
          },
          { what: 'the card placed and under the pointer' },
        ).catch((e) => {
          throw new Error(`${e.message}: card ${JSON.stringify(cardIn(home.env))}; Weston's views:\n${session.scene()}`);
        });
        const press = { x: start.x + at[0], y: start.y + at[1] };
        const dragging = () => s.exec('return document.querySelector(".widget").classList.contains("widget--dragging")');
        x11(host, 'hover', hostX(press.x), hostY(press.y));
        x11(host, 'press', 1);
        await waitFor(dragging, { what: 'the press reached the page' });
        // Past the threshold the page hands the drag to the compositor and lets go of the press.
        x11(host, 'hover', hostX(press.x + 8), hostY(press.y + 5));
        await waitFor(async () => !(await dragging()), { what: 'the drag handed over' });
        // The compositor's move follows the pointer once it holds the drag (a motion each try).
        await waitFor(
          () => {
            x11(host, 'hover', hostX(press.x + 20 + (nudge++ % 2)), hostY(press.y + 12));
            return cardIn(home.env).x !== start.x;
          },
          { what: 'the compositor moving the card' },
        );
        const drop = { x: press.x + 180, y: press.y + 110 };
        x11(host, 'hover', hostX(drop.x), hostY(drop.y));
        await waitFor(() => cardIn(home.env).x === start.x + 180 && cardIn(home.env).y === start.y + 110, {
          what: `the card under the pointer: ${JSON.stringify(cardIn(home.env))} from ${JSON.stringify(start)}`,
        });
        // Released, the card stays where it was dropped: a motion after it reaches the page (the
        // compositor has let go of the pointer) and moves nothing.
        await s.exec('window.__moves = []; return true');
        x11(host, 'release', 1);
        x11(host, 'hover', hostX(drop.x + 30), hostY(drop.y + 20));
        await waitFor(async () => (await s.exec('return window.__moves.length')) > 0, { what: 'the page sees the pointer again' });
        const landed = cardIn(home.env);
        assert.deepEqual([landed.x, landed.y], [start.x + 180, start.y + 110]);
      } finally {
        x11(host, 'release', 1);
        await app.close();
        await tray.close();
      }
    });
  },
);
