// The two global key combinations of the main window: primary modifier + Alt + O / N.
import { primaryModifier, secondaryModifier } from '../../ui/platform';

export type ShortcutAction = 'toggleWindow' | 'quickAdd';

export interface ShortcutKeyEvent {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const shortcutTable: Readonly<Record<string, ShortcutAction>> = {
  o: 'toggleWindow',
  n: 'quickAdd',
};

export function matchGlobalShortcut(e: ShortcutKeyEvent): ShortcutAction | null {
  if (!primaryModifier(e) || !e.altKey || e.shiftKey || secondaryModifier(e)) return null;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  return Object.prototype.hasOwnProperty.call(shortcutTable, key) ? shortcutTable[key]! : null;
}
