// Whether the page runs inside the desktop runtime (its script-message bridge is present).

export function hasNativeBridge(): boolean {
  try {
    return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.mirv;
  } catch {
    return false;
  }
}
