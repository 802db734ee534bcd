// The chart's model over the rows it draws and counts: a dot per open top-level task, placed at
// one instant, and the sums of the curves and the overdue summary at that instant. It is built
// once from every row and then patched with the rows a write named: a patch takes those rows out
// and puts them in again as read now, and answers which dots changed. Nothing in a patch goes
// over the other rows or their dots. As time passes the page places the dots again at a later
// instant (`moveTo`), which goes over them all.
import {
  chartPoint,
  chartTally,
  tallyBurndown,
  tallyDone,
  tallyLoad,
  tallyTask,
  type ChartPoint,
  type ChartTally,
  type SeriesPoint,
} from '../../data/quadrant';
import type { ChartTask } from '../../data/repository';
import { SERIES_DAYS, type CurveMode } from './canvasGeometry';

/** How many changes the model remembers for a drawing that is behind (see `changedSince`). */
export const PATCH_LOG_SIZE = 16;

/** The place of `id` in rows ordered by id: its index, or where it would go. */
function indexOf(rows: readonly { id: number }[], id: number): { at: number; found: boolean } {
  let lo = 0;
  let hi = rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid]!.id < id) lo = mid + 1;
    else hi = mid;
  }
  return { at: lo, found: lo < rows.length && rows[lo]!.id === id };
}

export class ChartModel {
  /** The instant the dots stand at and the curves count from. */
  now: number;
  /** Raised by every patch. */
  version = 0;
  private readonly rows: ChartTask[];
  private readonly points = new Map<number, ChartPoint>();
  private tally: ChartTally;
  private log: { version: number; ids: readonly number[] }[] = [];

  private constructor(rows: ChartTask[], now: number) {
    this.now = now;
    this.rows = rows;
    this.tally = chartTally(now, SERIES_DAYS);
    for (const row of rows) this.take(row);
  }

  /** The model of `rows` (each id once) at `now`. */
  static of(rows: readonly ChartTask[], now: number): ChartModel {
    const ordered = [...rows];
    if (ordered.some((r, i) => i > 0 && ordered[i - 1]!.id >= r.id)) ordered.sort((a, b) => a.id - b.id);
    return new ChartModel(ordered, now);
  }

  /**
   * The dots placed again and the curves counted again at another instant (the time passed
   * since they were): answers the ids whose dot moved or changed.
   */
  moveTo(now: number): number[] {
    this.now = now;
    this.tally = chartTally(now, SERIES_DAYS);
    const moved: number[] = [];
    for (const row of this.rows) {
      tallyTask(this.tally, row, 1);
      const before = this.points.get(row.id);
      const p = chartPoint(row, now);
      if (!p || !before) continue;
      if (p.x !== before.x || p.y !== before.y || p.overdue !== before.overdue) moved.push(row.id);
      this.points.set(row.id, p);
    }
    this.logged(moved);
    return moved;
  }

  /** The number of dots. */
  get count(): number {
    return this.points.size;
  }

  task(id: number): ChartTask | undefined {
    const { at, found } = indexOf(this.rows, id);
    return found ? this.rows[at] : undefined;
  }

  point(id: number): ChartPoint | undefined {
    return this.points.get(id);
  }

  /** Every dot in drawing order (by id). */
  *eachPoint(): Generator<ChartPoint> {
    for (const row of this.rows) {
      const p = this.points.get(row.id);
      if (p) yield p;
    }
  }

  series(mode: CurveMode): SeriesPoint[] {
    if (mode === 'burndown') return tallyBurndown(this.tally);
    if (mode === 'done') return tallyDone(this.tally);
    return tallyLoad(this.tally);
  }

  overdue(): SeriesPoint {
    return { ...this.tally.overdue };
  }

  /**
   * After a write of the rows `written`: those rows as they are now (`fresh`, each of them that
   * the chart still reads; a row not among them is gone from it). Answers the ids whose dot
   * came, went or changed.
   */
  patch(written: readonly number[], fresh: readonly ChartTask[]): number[] {
    if (written.length === 0 && fresh.length === 0) return [];
    const changed = new Set<number>();
    for (const id of written) {
      const { at, found } = indexOf(this.rows, id);
      if (!found) continue;
      this.drop(this.rows[at]!);
      this.rows.splice(at, 1);
      changed.add(id);
    }
    for (const row of fresh) {
      const { at, found } = indexOf(this.rows, row.id);
      if (found) {
        this.drop(this.rows[at]!);
        this.rows[at] = row;
      } else {
        this.rows.splice(at, 0, row);
      }
      this.take(row);
      changed.add(row.id);
    }
    const ids = [...changed].sort((a, b) => a - b);
    this.logged(ids);
    return ids;
  }

  private logged(ids: readonly number[]): void {
    this.version += 1;
    this.log.push({ version: this.version, ids });
    if (this.log.length > PATCH_LOG_SIZE) this.log = this.log.slice(this.log.length - PATCH_LOG_SIZE);
  }

  /** The ids whose dot changed after `version`; null when the model no longer knows (draw all again). */
  changedSince(version: number): number[] | null {
    if (version === this.version) return [];
    if (version > this.version || version < 0) return null;
    const after = this.log.filter((e) => e.version > version);
    if (after.length !== this.version - version) return null;
    const ids = new Set<number>();
    for (const e of after) for (const id of e.ids) ids.add(id);
    return [...ids].sort((a, b) => a - b);
  }

  private take(row: ChartTask): void {
    tallyTask(this.tally, row, 1);
    const p = chartPoint(row, this.now);
    if (p) this.points.set(row.id, p);
  }

  private drop(row: ChartTask): void {
    tallyTask(this.tally, row, -1);
    this.points.delete(row.id);
  }
}
