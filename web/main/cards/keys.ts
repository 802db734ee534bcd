// Keyboard helpers shared by the text inputs of the pages.

/**
 * Whether a key press belongs to an input-method composition (picking a candidate with Enter,
 * for one). WebKit sends the Enter that ends a composition after `compositionend`, with key code
 * 229, so the flag alone is not enough; `composing` is the caller's own record of
 * compositionstart/compositionend.
 */
export function isComposingKey(e: KeyboardEvent, composing = false): boolean {
  return composing || e.isComposing === true || e.keyCode === 229;
}

/** Ctrl, ⌘ or Shift: the modifiers that turn a click on a task into a selection. */
export function hasSelectionModifier(e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): boolean {
  return e.ctrlKey || e.metaKey || e.shiftKey;
}
