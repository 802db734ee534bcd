// List rules of the multi-selection; pure functions over id lists.

export function normalizeIds(ids: readonly number[]): number[] {
  const seen = new Set<number>();
  const out: number[] = [];
  for (const id of ids) {
    if (!(id > 0) || seen.has(id)) continue;
    seen.add(id);
    out.push(id);
  }
  return out;
}

export function toggleId(list: readonly number[], id: number): number[] {
  const base = normalizeIds(list);
  if (!(id > 0)) return base;
  return base.includes(id) ? base.filter((x) => x !== id) : [...base, id];
}

export function rangeIds(visible: readonly number[], anchor: number, id: number): number[] {
  const v = normalizeIds(visible);
  const at = v.indexOf(id);
  if (at < 0) return [];
  const from = v.indexOf(anchor);
  if (from < 0) return [id];
  return v.slice(Math.min(from, at), Math.max(from, at) + 1);
}

export function unionIds(a: readonly number[], b: readonly number[]): number[] {
  return normalizeIds([...a, ...b]);
}

export function isAllSelected(visible: readonly number[], selection: readonly number[]): boolean {
  const v = normalizeIds(visible);
  if (v.length === 0) return false;
  const s = new Set(selection);
  return v.every((id) => s.has(id));
}

export function selectAllOrNone(visible: readonly number[], selection: readonly number[]): number[] {
  return isAllSelected(visible, selection) ? [] : normalizeIds(visible);
}

export function keepVisible(selection: readonly number[], visible: readonly number[]): number[] {
  const v = new Set(visible);
  return normalizeIds(selection).filter((id) => v.has(id));
}

export function completedCountText(n: number): string {
  return '已完成 ' + Math.max(0, n) + ' 项';
}

export function rescheduledCountText(label: string, n: number): string {
  return '已改到' + label + ' · ' + Math.max(0, n) + ' 项';
}
