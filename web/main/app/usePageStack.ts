// The page stack above the tab shell: the main entry at the bottom, editors and the settings
// page pushed on top. No limit and no de-duplication; the main entry never goes.
import { useCallback, useRef, useState } from 'preact/hooks';
import type { PageEntry } from './appContext';

export interface StackItem {
  key: number;
  entry: PageEntry;
}

export interface PageStack {
  stack: StackItem[];
  top: StackItem;
  push(entry: PageEntry): void;
  pop(): void;
  /** Closes one entry (its own page asked); the main entry never goes. */
  closeEntry(key: number): void;
  /** Closes every page stacked over the tabs. */
  toMain(): void;
  openTask(id: number): void;
  newTask(day?: number): void;
  openSettings(section: string): void;
}

export function usePageStack(): PageStack {
  const [stack, setStack] = useState<StackItem[]>(() => [{ key: 0, entry: { k: 'main' } }]);
  const nextKey = useRef(0);

  const push = useCallback((entry: PageEntry) => {
    nextKey.current += 1;
    const key = nextKey.current;
    setStack((s) => [...s, { key, entry }]);
  }, []);
  const pop = useCallback(() => {
    setStack((s) => (s.length > 1 ? s.slice(0, -1) : s));
  }, []);
  const closeEntry = useCallback((key: number) => {
    setStack((s) => (key === 0 ? s : s.filter((item) => item.key !== key)));
  }, []);
  const toMain = useCallback(() => {
    setStack((s) => (s.length > 1 ? s.slice(0, 1) : s));
  }, []);
  const openTask = useCallback((id: number) => push({ k: 'edit', taskId: id, draftDay: 0 }), []);
  const newTask = useCallback((day?: number) => push({ k: 'edit', taskId: 0, draftDay: day ?? 0 }), []);
  const openSettings = useCallback((section: string) => push({ k: 'settings', section }), []);

  return { stack, top: stack[stack.length - 1]!, push, pop, closeEntry, toMain, openTask, newTask, openSettings };
}
