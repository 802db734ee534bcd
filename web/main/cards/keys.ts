// Keyboard helpers of the task cards (input methods: ui/ime.ts).

/** Ctrl, ⌘ or Shift: the modifiers that turn a click on a task into a selection. */
export function hasSelectionModifier(e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): boolean {
  return e.ctrlKey || e.metaKey || e.shiftKey;
}
