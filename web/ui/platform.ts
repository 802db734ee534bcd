// Platform tests and the modifier keys of the application's key bindings.

interface NavigatorLike {
  platform?: string;
  userAgent?: string;
}

function nav(): NavigatorLike | null {
  try {
    return typeof navigator === 'undefined' || !navigator ? null : (navigator as NavigatorLike);
  } catch {
    return null;
  }
}

function texts(): { platform: string; ua: string } | null {
  const n = nav();
  if (!n) return null;
  return {
    platform: typeof n.platform === 'string' ? n.platform.toLowerCase() : '',
    ua: typeof n.userAgent === 'string' ? n.userAgent.toLowerCase() : '',
  };
}

export function isMac(): boolean {
  const t = texts();
  if (!t) return false;
  if (t.platform !== '') return t.platform.includes('mac');
  return t.ua.includes('macintosh') || t.ua.includes('mac os x');
}

export function isWindows(): boolean {
  const t = texts();
  if (!t) return false;
  if (t.platform !== '') return t.platform.includes('win');
  return t.ua.includes('windows');
}

/** Linux desktops (not Android, whose platform text also names Linux). */
export function isLinux(): boolean {
  const t = texts();
  if (!t) return false;
  if (t.ua.includes('android')) return false;
  if (t.platform !== '') return t.platform.includes('linux');
  return t.ua.includes('linux') || t.ua.includes('x11');
}

/** Windows, macOS and Linux: the desktop widget and its settings are offered. */
export function isDesktopPlatform(): boolean {
  return isWindows() || isMac() || isLinux();
}

/**
 * Whether the card can be embedded in the desktop's wallpaper layer: under the Windows desktop's
 * icon layer, or on X11 just above the window that the window manager marks as the desktop.
 * Where no such window turns up, embedding answers false and the card stays a floating window.
 */
export function isWallpaperLayerPlatform(): boolean {
  return isWindows() || isLinux();
}

/** The operating system's name as the pages show it. */
export function platformName(): string {
  if (isWindows()) return 'Windows';
  if (isMac()) return 'macOS';
  return 'Linux';
}

export interface ModifierState {
  ctrlKey: boolean;
  metaKey: boolean;
}

/** Command on macOS, Control elsewhere. */
export function primaryModifier(e: ModifierState): boolean {
  return isMac() ? e.metaKey : e.ctrlKey;
}

/** Control on macOS, the Meta (Windows) key elsewhere. */
export function secondaryModifier(e: ModifierState): boolean {
  return isMac() ? e.ctrlKey : e.metaKey;
}
