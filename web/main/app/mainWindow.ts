// Normal and mini mode of the main window, and showing or hiding it on request.
import { logWarn } from '../../ui/logHelpers';
import { readStoredFlag, writeStoredFlag } from '../../ui/storage';

export const MINI_KEY = 'mirv.mini';

export const MINI_WIDTH = 420;
export const MINI_MIN = { width: 360, height: 480 } as const;
export const NORMAL_WIDTH = 1080;
export const NORMAL_MIN = { width: 880, height: 560 } as const;
export const FALLBACK_HEIGHT = 720;

export interface PhysicalSize {
  width: number;
  height: number;
}

/** What the mode switch needs of the desktop runtime's window control; sizes are logical px. */
export interface MainWindowControl {
  innerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
  isMaximized(): Promise<boolean>;
  unmaximize(): Promise<void>;
  setMinSize(width: number, height: number): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  isVisible(): Promise<boolean>;
  show(): Promise<void>;
  hide(): Promise<void>;
  unminimize(): Promise<void>;
  setFocus(): Promise<void>;
}

export function readMiniMode(): boolean {
  return readStoredFlag(MINI_KEY);
}

export function writeMiniMode(on: boolean): void {
  writeStoredFlag(MINI_KEY, on);
}

export function miniToggleLabel(on: boolean): string {
  return on ? '还原' : 'mini';
}

export async function currentLogicalHeight(win: MainWindowControl): Promise<number> {
  try {
    const size = await win.innerSize();
    let factor = await win.scaleFactor();
    if (!(factor > 0)) factor = 1;
    const height = size.height / factor;
    return height > 0 ? Math.round(height) : FALLBACK_HEIGHT;
  } catch {
    return FALLBACK_HEIGHT;
  }
}

/** `getWindow` gives the main window's control; a failure to get it counts as a failed switch. */
export async function applyWindowMode(mini: boolean, getWindow: () => MainWindowControl): Promise<boolean> {
  try {
    const win = getWindow();
    const height = await currentLogicalHeight(win);
    if (await win.isMaximized()) await win.unmaximize();
    if (mini) {
      // Lower the minimum before shrinking.
      await win.setMinSize(MINI_MIN.width, MINI_MIN.height);
      await win.setSize(MINI_WIDTH, height);
      await win.setAlwaysOnTop(true);
    } else {
      await win.setAlwaysOnTop(false);
      await win.setMinSize(NORMAL_MIN.width, NORMAL_MIN.height);
      await win.setSize(NORMAL_WIDTH, height);
    }
    return true;
  } catch (e) {
    logWarn('[mainWindow]', 'mini mode switch failed', e);
    return false;
  }
}

/** true: now shown; false: now hidden; null: the switch failed. */
export async function toggleMainWindow(getWindow: () => MainWindowControl): Promise<boolean | null> {
  try {
    const win = getWindow();
    if (await win.isVisible()) {
      await win.hide();
      return false;
    }
    await win.show();
    await win.unminimize();
    await win.setFocus();
    return true;
  } catch (e) {
    logWarn('[mainWindow]', 'toggle visibility failed', e);
    return null;
  }
}
