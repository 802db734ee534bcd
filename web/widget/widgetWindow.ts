// The widget page's control of its own window: geometry applied through the native move and
// resize commands, the layer (wallpaper layer, top-most, bottom), the popup, and showing or
// hiding the card with the stored flag. Every operation logs its own failure under
// "[widgetWindow]" and answers a fallback; none of them throws.
import type { Invoke } from '../runtime/runtime';
import { errorText, logWarn } from '../ui/logHelpers';
import {
  fitGeometryToArea,
  loadWidgetPrefs,
  loadWidgetVisible,
  storeWidgetVisible,
  type WidgetGeometry,
  type WorkArea,
} from '../ui/widgetPrefs';

const TAG = '[widgetWindow]';

/** Written straight to the console when the wallpaper layer was wanted but not found. */
export const NO_WALLPAPER_LAYER_WARNING = '[widgetWindow] WorkerW 未找到，降级为普通透明窗（§9 R9）';

export interface WidgetWindowPorts {
  invoke: Invoke;
  /** The page's own window. */
  window: { show(): Promise<void>; hide(): Promise<void> };
  /** Whether this platform has a wallpaper layer to embed the card in. */
  wallpaperPlatform(): boolean;
  /** The screen's available area in physical pixels, or null. */
  workArea(): WorkArea;
  storage?: () => Storage | null;
}

export interface WidgetWindow {
  /** Fits the geometry into the work area, resizes, then moves; answers the fitted geometry (not stored). */
  applyWidgetGeometry(g: WidgetGeometry): Promise<WidgetGeometry>;
  moveWidget(x: number, y: number): Promise<void>;
  resizeWidget(w: number, h: number): Promise<void>;
  /** Top-most on or off; answers '' when done, else why not (the desktop refused). */
  setWidgetOnTop(top: boolean): Promise<string>;
  /** To the bottom of the stack; answers '' when done, else why not. */
  sendWidgetToBottom(): Promise<string>;
  /**
   * Calls `handler` after every stacking request the desktop did not carry out (also those made
   * when the card is shown): the card then is not top-most. Answers the remover.
   */
  onStackingRefused(handler: (why: string) => void): () => void;
  /**
   * A press on the card has started to drag it. Where the desktop places the windows (Wayland) it
   * moves the card itself from the held press, and the answer is true; elsewhere the page moves
   * the card (false, also on failure). With no press held nothing moves: the page asks once at
   * start which of the two it is.
   */
  startDrag(): Promise<boolean>;
  openWidgetSettings(): Promise<void>;
  /**
   * Stores the flag, then hides, releases and repaints, or embeds or releases, shows, and raises
   * or lowers the card. Runs one after another in call order, so the stored flag and the window
   * end in the state of the last call. Answers the flag.
   */
  applyWidgetVisibility(visible: boolean): Promise<boolean>;
  applyStoredWidgetVisibility(): Promise<boolean>;
}

export function createWidgetWindow(ports: WidgetWindowPorts): WidgetWindow {
  const storage = () => (ports.storage ? ports.storage() : undefined);

  const command = async <T>(cmd: string, args: Record<string, unknown>, what: string, fallback: T): Promise<T> => {
    try {
      return (await ports.invoke<T>(cmd, args)) as T;
    } catch (e) {
      logWarn(TAG, what, e);
      return fallback;
    }
  };
  const step = async (run: () => Promise<void>, what: string): Promise<void> => {
    try {
      await run();
    } catch (e) {
      logWarn(TAG, what, e);
    }
  };

  const attachWidget = async (): Promise<boolean> => (await command<unknown>('widget_attach', {}, 'attach failed', false)) === true;
  const detachWidget = async (): Promise<boolean> => (await command<unknown>('widget_detach', {}, 'detach failed', false)) === true;
  const repaintDesktop = () => command('widget_repaint', {}, 'repaint failed', undefined);
  const showWidget = () => step(() => ports.window.show(), 'show failed');
  const hideWidget = () => step(() => ports.window.hide(), 'hide failed');

  const moveWidget = async (x: number, y: number) => {
    await command('widget_move', { x: Math.round(x), y: Math.round(y) }, 'move failed', undefined);
  };
  const resizeWidget = async (w: number, h: number) => {
    await command('widget_resize', { w: Math.round(w), h: Math.round(h) }, 'resize failed', undefined);
  };
  // A stacking request answers why it was not done ('' when it was).
  const refusals = new Set<(why: string) => void>();
  const stacking = async (cmd: string, args: Record<string, unknown>, what: string): Promise<string> => {
    try {
      await ports.invoke(cmd, args);
      return '';
    } catch (e) {
      logWarn(TAG, what, e);
      const why = errorText(e) || what;
      for (const tell of [...refusals]) tell(why);
      return why;
    }
  };
  const setWidgetOnTop = (top: boolean) => stacking('widget_set_top', { top }, 'set_top failed');
  const sendWidgetToBottom = () => stacking('widget_to_bottom', {}, 'to_bottom failed');
  const startDrag = async (): Promise<boolean> => (await command<unknown>('widget_start_drag', {}, 'start drag failed', false)) === true;

  const applyOnce = async (visible: boolean): Promise<boolean> => {
    storeWidgetVisible(visible, storage());
    if (!visible) {
      await hideWidget();
      await detachWidget();
      await repaintDesktop();
      return false;
    }
    let wallpaper = false;
    try {
      wallpaper = loadWidgetPrefs(storage()).wallpaperLayer && ports.wallpaperPlatform();
    } catch {
      wallpaper = false;
    }
    if (wallpaper) {
      if (!(await attachWidget())) console.warn(NO_WALLPAPER_LAYER_WARNING);
    } else {
      await detachWidget();
    }
    await showWidget();
    if (!wallpaper) {
      if (loadWidgetPrefs(storage()).alwaysOnTop) await setWidgetOnTop(true);
      else await sendWidgetToBottom();
    }
    return true;
  };

  // Overlapping runs would interleave their native calls and could leave a shown card stored as
  // hidden (or the reverse): each run waits for the one before it.
  let queue: Promise<unknown> = Promise.resolve();
  const applyWidgetVisibility = (visible: boolean): Promise<boolean> => {
    const run = queue.then(() => applyOnce(visible));
    queue = run.catch(() => undefined);
    return run;
  };

  return {
    async applyWidgetGeometry(g) {
      const fitted = fitGeometryToArea(g, ports.workArea());
      await resizeWidget(fitted.w, fitted.h);
      await moveWidget(fitted.x, fitted.y);
      return fitted;
    },
    moveWidget,
    resizeWidget,
    setWidgetOnTop,
    sendWidgetToBottom,
    onStackingRefused(handler) {
      refusals.add(handler);
      return () => void refusals.delete(handler);
    },
    startDrag,
    openWidgetSettings: async () => {
      await command('widget_settings', { show: true }, 'open_settings failed', undefined);
    },
    applyWidgetVisibility,
    applyStoredWidgetVisibility: () => applyWidgetVisibility(loadWidgetVisible(storage())),
  };
}
