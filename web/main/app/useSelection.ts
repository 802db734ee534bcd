// The multi-selection of the Today and list pages: the ids in the order they were added, the
// anchor of Shift-clicks, and the busy flag of the batch operations.
import { useCallback, useRef, useState, type MutableRef } from 'preact/hooks';
import { keepVisible, rangeIds, selectAllOrNone, toggleId, unionIds } from './selectionRules';

export interface SelectionControl {
  selection: number[];
  selectBusy: boolean;
  /** The selection as the operations read it at the moment they run. */
  selectionRef: MutableRef<number[]>;
  busyRef: MutableRef<boolean>;
  setBusy(on: boolean): void;
  selectTask(id: number, range: boolean, visibleIds: readonly number[]): void;
  clearSelection(): void;
  selectAllToggle(visibleIds: readonly number[]): void;
  pruneSelection(visibleIds: readonly number[]): void;
}

function sameIds(a: readonly number[], b: readonly number[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

export function useSelection(alive: MutableRef<boolean>): SelectionControl {
  const [selection, setSelection] = useState<number[]>([]);
  const [selectBusy, setSelectBusy] = useState(false);
  const selectionRef = useRef<number[]>([]);
  const anchorRef = useRef(0);
  const busyRef = useRef(false);

  const setSel = useCallback((next: number[]) => {
    if (sameIds(next, selectionRef.current)) return;
    selectionRef.current = next;
    if (alive.current) setSelection(next);
  }, []);

  const setBusy = useCallback((on: boolean) => {
    busyRef.current = on;
    if (alive.current) setSelectBusy(on);
  }, []);

  const selectTask = useCallback((id: number, range: boolean, visibleIds: readonly number[]) => {
    if (!(id > 0)) return;
    const sel = selectionRef.current;
    const anchor = anchorRef.current;
    let next: number[];
    if (range) next = anchor > 0 && anchor !== id ? unionIds(sel, rangeIds(visibleIds, anchor, id)) : unionIds(sel, [id]);
    else next = toggleId(sel, id);
    anchorRef.current = id;
    setSel(next);
  }, []);

  const clearSelection = useCallback(() => {
    anchorRef.current = 0;
    if (selectionRef.current.length === 0) return;
    setSel([]);
  }, []);

  const selectAllToggle = useCallback((visibleIds: readonly number[]) => {
    setSel(selectAllOrNone(visibleIds, selectionRef.current));
  }, []);

  const pruneSelection = useCallback((visibleIds: readonly number[]) => {
    const sel = selectionRef.current;
    if (visibleIds.length === 0 || sel.length === 0) return;
    const next = keepVisible(sel, visibleIds);
    if (next.length === sel.length) return;
    setSel(next);
  }, []);

  return { selection, selectBusy, selectionRef, busyRef, setBusy, selectTask, clearSelection, selectAllToggle, pruneSelection };
}
