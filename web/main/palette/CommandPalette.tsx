// The command palette: a search field over the jump targets, the actions and the tasks. The root
// owns whether it is open and what each action does; the palette runs the chosen row and closes.
// The keyboard stays in the search field: arrows move the active row, Enter runs it, Escape closes.
import type { JSX } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { PaletteTask } from '../../data/paletteSearch';
import { useComposition } from '../../ui/ime';
import { useLayer } from '../../ui/layer';
import { logWarn } from '../../ui/logHelpers';
import type { CommandPaletteProps } from '../app/viewProps';
import { EMPTY_TEXT, FOOT_TEXT, PLACEHOLDER, effectiveIndex, paletteItems, type PaletteItem } from './paletteModel';

/** How an empty task title is shown (the row's text stays the stored title). */
const UNNAMED = '（未命名）';
const NONE: readonly PaletteTask[] = [];

export function CommandPalette(props: CommandPaletteProps) {
  const { open, findTasks, version, onClose, onNavigate, onNewTask, onPlanToday, onImport, onExport, onOpenTask } = props;
  const [query, setQuery] = useState('');
  const [stored, setStored] = useState(0);
  const [found, setFound] = useState<readonly PaletteTask[]>(NONE);
  const asked = useRef(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const ime = useComposition();
  const baseId = useId();

  // The palette keeps the keyboard while open (see ui/layer): the search field has it, what is
  // under the palette is inert, Escape closes it and the focus goes back to where it was.
  const cover = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  useLayer(open, box, { onEscape: onClose, initial: () => inputRef.current }, cover);

  // Every opening starts afresh.
  useEffect(() => {
    if (!open) return undefined;
    setQuery('');
    setStored(0);
    // Nothing of an opening outlives it: the next one asks for the recent tasks straight away.
    return () => setQuery('');
  }, [open]);

  // The tasks of the query are asked for each query and again when the tasks change; until the
  // answer comes the earlier one stays, and only the answer to the latest question is kept.
  const q = query.trim().toLowerCase();
  useEffect(() => {
    const ask = ++asked.current;
    if (!open) {
      setFound(NONE);
      return;
    }
    findTasks(q).then(
      (tasks) => {
        if (ask === asked.current) setFound(tasks);
      },
      (e: unknown) => logWarn('[CommandPalette]', 'palette load failed', e),
    );
  }, [open, q, version, findTasks]);

  const items = useMemo(
    () => (open ? paletteItems(query, found, { onNavigate, onNewTask, onPlanToday, onImport, onExport, onOpenTask }, Date.now()) : []),
    [open, query, found, onNavigate, onNewTask, onPlanToday, onImport, onExport, onOpenTask],
  );
  const active = effectiveIndex(stored, items.length);

  useLayoutEffect(() => {
    if (!open || active < 0) return;
    const el = listRef.current?.querySelector<HTMLElement>(`[data-idx="${active}"]`);
    el?.scrollIntoView?.({ block: 'nearest' });
  }, [open, active, items]);

  if (!open) return null;

  const choose = (idx: number) => {
    const item: PaletteItem | undefined = items[idx];
    if (!item) return;
    item.run();
    onClose();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (items.length === 0) return;
      const next = active + (e.key === 'ArrowDown' ? 1 : -1);
      setStored(Math.max(0, Math.min(items.length - 1, next)));
      return;
    }
    if (e.key === 'Enter') {
      if (ime.owns(e)) return;
      e.preventDefault();
      choose(active);
    }
  };

  const optionId = (idx: number) => `${baseId}-opt-${idx}`;
  const listId = `${baseId}-list`;

  const rows: JSX.Element[] = [];
  items.forEach((item, idx) => {
    if (idx === 0 || items[idx - 1]!.group !== item.group) {
      rows.push(
        <div key={'g-' + item.group} class="palette__group" role="presentation">
          {item.group}
        </div>,
      );
    }
    const on = idx === active;
    rows.push(
      <button
        key={item.key}
        id={optionId(idx)}
        type="button"
        class={on ? 'palette__item palette__item--active' : 'palette__item'}
        role="option"
        aria-selected={on ? 'true' : 'false'}
        tabIndex={-1}
        data-idx={idx}
        data-key={item.key}
        onMouseMove={() => {
          if (idx !== active) setStored(idx);
        }}
        onMouseDown={(e) => e.preventDefault()}
        onClick={() => choose(idx)}
      >
        <span class={item.label === '' ? 'palette__label palette__label--unnamed' : 'palette__label'}>
          {item.label === '' ? UNNAMED : item.label}
        </span>
        {item.hint !== '' ? <span class="palette__hint">{item.hint}</span> : null}
      </button>,
    );
  });

  return createPortal(
    <div ref={cover} class="palette" role="presentation" onClick={() => onClose()}>
      <div
        ref={box}
        tabIndex={-1}
        class="palette__box"
        role="dialog"
        aria-modal="true"
        aria-label="命令面板"
        onClick={(e) => e.stopPropagation()}
      >
        <input
          ref={inputRef}
          class="palette__input"
          type="text"
          value={query}
          placeholder={PLACEHOLDER}
          aria-label="搜索命令或任务"
          role="combobox"
          aria-expanded="true"
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={active >= 0 ? optionId(active) : undefined}
          autoComplete="off"
          spellcheck={false}
          onInput={(e) => {
            setQuery(e.currentTarget.value);
            setStored(0);
          }}
          {...ime.handlers}
          onKeyDown={onKeyDown}
        />
        <div ref={listRef} id={listId} class="palette__list" role="listbox" aria-label="命令与任务">
          {items.length === 0 ? <div class="palette__empty">{EMPTY_TEXT}</div> : rows}
        </div>
        <div class="palette__foot" aria-hidden="true">
          {FOOT_TEXT}
        </div>
      </div>
    </div>,
    document.body,
  );
}
