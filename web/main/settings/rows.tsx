// The row kinds every settings section is made of: value, action, choice, switch and input rows,
// the actions line and the note.
import type { ComponentChildren, JSX } from 'preact';

type DataAttrs = Record<`data-${string}`, string | undefined>;

export function ValueRow({
  name,
  value,
  mono,
  children,
  attrs,
}: {
  name: string;
  value: ComponentChildren;
  mono?: boolean;
  children?: ComponentChildren;
  attrs?: DataAttrs;
}) {
  return (
    <div class="setting-row" {...attrs}>
      <span class="setting-row__name">{name}</span>
      <span class={mono ? 'setting-row__value setting-row__value--mono' : 'setting-row__value'}>{value}</span>
      {children}
    </div>
  );
}

export function ActionRow({
  name,
  value,
  disabled,
  onClick,
  attrs,
  label,
  busy,
}: {
  name: string;
  value: ComponentChildren;
  disabled?: boolean;
  onClick: () => void;
  attrs?: DataAttrs;
  /** Accessible name when the visible name alone says too little. */
  label?: string;
  /** Work started from this row is running. */
  busy?: boolean;
}) {
  return (
    <button
      type="button"
      class="setting-row"
      disabled={disabled}
      aria-label={label}
      aria-busy={busy ? 'true' : undefined}
      onClick={onClick}
      {...attrs}
    >
      <span class="setting-row__name">{name}</span>
      <span class="setting-row__value">{value}</span>
    </button>
  );
}

export interface Choice<T extends string | number> {
  id: T;
  label: string;
  attrs?: DataAttrs;
}

export function ChoiceRow<T extends string | number>({
  name,
  group,
  choices,
  selected,
  onPick,
}: {
  name: string;
  group: string;
  choices: readonly Choice<T>[];
  selected: T;
  onPick: (id: T) => void;
}) {
  return (
    <div class="setting-row setting-row--choice">
      <span class="setting-row__name">{name}</span>
      <div class="seg" role="group" aria-label={group}>
        {choices.map((c) => (
          <button
            key={String(c.id)}
            type="button"
            class={c.id === selected ? 'on' : undefined}
            aria-pressed={c.id === selected ? 'true' : 'false'}
            onClick={() => onPick(c.id)}
            {...c.attrs}
          >
            {c.label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function SwitchRow({
  name,
  value,
  checked,
  label,
  disabled,
  onChange,
  attrs,
}: {
  name: string;
  value: string;
  checked: boolean;
  /** Accessible name of the checkbox. */
  label: string;
  disabled?: boolean;
  onChange: (next: boolean, input: HTMLInputElement) => void;
  attrs?: DataAttrs;
}) {
  const change = (e: JSX.TargetedEvent<HTMLInputElement>) => onChange(e.currentTarget.checked, e.currentTarget);
  return (
    <label class={disabled ? 'setting-row switch-row switch-row--busy' : 'setting-row switch-row'} {...attrs}>
      <span class="setting-row__name">{name}</span>
      <span class="setting-row__value">{value}</span>
      <span class="switch">
        <input type="checkbox" role="switch" checked={checked} disabled={disabled} aria-label={label} onChange={change} />
        <span class="switch__track" aria-hidden="true">
          <span class="switch__knob" />
        </span>
      </span>
    </label>
  );
}

export function Note({ children, pre }: { children: ComponentChildren; pre?: boolean }) {
  return <div class={pre ? 'settings__note settings__note--pre' : 'settings__note'}>{children}</div>;
}
