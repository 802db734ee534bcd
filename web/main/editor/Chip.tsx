// A chip button of the editor's choice groups: pressed state for assistive technology, an
// optional colour for the chosen chip (priority, category) and an optional dot before the text.
import type { ComponentChildren } from 'preact';

export interface ChipProps {
  active: boolean;
  disabled?: boolean;
  /** The chosen chip's fill; the brand colour when none. */
  color?: string;
  /** A small dot of this colour before the text while the chip is not chosen. */
  dot?: string;
  label?: string;
  onClick: () => void;
  children?: ComponentChildren;
}

export function Chip({ active, disabled, color, dot, label, onClick, children }: ChipProps) {
  const style = active && color ? { background: color, color: 'var(--on-brand)' } : undefined;
  return (
    <button
      type="button"
      class={active ? 'chip-btn chip-btn--active' : 'chip-btn'}
      style={style}
      aria-pressed={active ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      onClick={() => onClick()}
    >
      {dot && !active ? <span class="dot chip-btn__dot" style={{ background: dot }} aria-hidden="true" /> : null}
      {children}
    </button>
  );
}
