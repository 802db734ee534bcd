// The focus page's task choice: "不挂任务" and up to 60 open top-level tasks. Titles are text.
import type { PickerOption } from './focusRules';

export interface TaskPickerProps {
  options: readonly PickerOption[];
  value: number;
  onChange: (id: number) => void;
  labelledBy?: string;
}

export function TaskPicker({ options, value, onChange, labelledBy }: TaskPickerProps) {
  return (
    <div class="focus-picker">
      <select
        class="input focus-picker__select"
        data-focus-task
        aria-labelledby={labelledBy}
        value={String(value)}
        onChange={(e) => {
          const id = Number((e.currentTarget as HTMLSelectElement).value);
          onChange(Number.isFinite(id) && id > 0 ? id : 0);
        }}
      >
        <option value="0">不挂任务</option>
        {options.map((o) => (
          <option key={o.id} value={String(o.id)}>
            {o.title}
          </option>
        ))}
      </select>
      <span class="focus-picker__chevron" aria-hidden="true">
        ▾
      </span>
    </div>
  );
}
