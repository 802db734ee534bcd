// Keyboard helpers of the task cards (input methods: ui/ime.ts).

/** Ctrl, ⌘ or Shift: the modifiers that turn a click on a task into a selection. */
export function hasSelectionModifier(e: { ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): boolean {
  return e.ctrlKey || e.metaKey || e.shiftKey;
}

/**
 * Whether an element lies in a part of the window that is not shown: a hidden tab pane (inert),
 * the tabs under a page stacked over them (covered), or what lies under a dialog (inert). A key
 * that reaches such an element (it held the focus when its part was covered) acts on nothing.
 */
export function outOfReach(el: Element): boolean {
  return el.closest('[inert], [data-covered]') !== null;
}
