// The dots of the chart, painted on one bitmap (a canvas in the picture, where the dots stand in
// its order of painting) rather than as an element each: a chart holds thousands of dots, and
// thousands of elements cost their styling every time the hidden tab is shown again. After a
// change only the places of the dots that changed are painted again, with the dots that reach
// into them, in their order. Of dots that cover each other whole (see `dotSpot`) only the last
// in drawing order is painted, and only it answers the pointer; when it goes, the one it covered
// is painted in its place.
import { plotX, plotY } from '../../data/quadrant';
import { dotRadius, dotSpot, type Rect } from './canvasGeometry';
import type { ChartModel } from './chartModel';

/** What the layer paints with: the part of a canvas's 2D context it uses. */
export interface DotPen {
  fillStyle: string | CanvasGradient | CanvasPattern;
  strokeStyle: string | CanvasGradient | CanvasPattern;
  lineWidth: number;
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  clearRect(x: number, y: number, w: number, h: number): void;
  save(): void;
  restore(): void;
  beginPath(): void;
  rect(x: number, y: number, w: number, h: number): void;
  clip(): void;
  arc(x: number, y: number, r: number, start: number, end: number): void;
  fill(): void;
  stroke(): void;
}

/** An outline: its colour (as the canvas takes it) and width in units of the picture. */
export interface Outline {
  color: string;
  width: number;
}

export interface DotLook {
  /** The scale of the dots (`dotScale`). */
  k: number;
  /** The colour text of a category's dots; "" keeps the default. */
  colorOf: (categoryId: number) => string;
  /** A colour text as the canvas takes it ("" = the dots' default fill of the theme). */
  paint: (color: string) => string;
  /** The outlines of an overdue dot, of the dot under the pointer and of the dot chosen from the keyboard. */
  overdue: Outline;
  hot: Outline;
  focus: Outline;
}

/** The dots marked: under the pointer, and chosen from the keyboard (shown while the layer has the keyboard's focus); 0 = none. */
export interface DotMarks {
  hot: number;
  focus: number;
}

/** The bitmap: the part of the picture it covers, in its units, and its pixels per unit. */
export interface DotSheet {
  area: Rect;
  scale: number;
}

interface Drawn {
  cx: number;
  cy: number;
  r: number;
  color: string;
  overdue: boolean;
}

/** A position in the view box to a hundredth of a unit. */
const at = (v: number) => Math.round(v * 100) / 100;

/** Side of a cell of the index of painted dots by place, in units of the picture. */
const CELL = 32;
/** What an outline reaches beyond its dot, at most. */
const OUTLINE_REACH = 2;
/** Beyond this many places to paint again, painting everything is the quicker way. */
const PLACES_FOR_ALL = 256;

/** The index of `id` among ascending ids, or where it would go. */
function place(ids: readonly number[], id: number): number {
  let lo = 0;
  let hi = ids.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (ids[mid]! < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export class DotLayer {
  private model: ChartModel | null = null;
  private version = 0;
  private look: DotLook | null = null;
  private sheet: DotSheet | null = null;
  private marks: DotMarks = { hot: 0, focus: 0 };
  /** Per dot of the model, its spot; per spot, the ids on it in drawing order. */
  private readonly spotOf = new Map<number, number>();
  private readonly idsAt = new Map<number, number[]>();
  /** The painted dots, and by cell of the picture the ids of those that reach into it. */
  private readonly drawn = new Map<number, Drawn>();
  private readonly cells = new Map<number, Set<number>>();
  private readonly colors = new Map<string, number>();
  private readonly colorIndex = new Map<number, number>();
  /** Places painted again since the last paint (a full paint when `all`). */
  private dirty: Rect[] = [];
  private all = true;

  /** `pen`: the canvas's context; null where there is none to paint on (the layer keeps its dots all the same). */
  constructor(private readonly pen: DotPen | null) {}

  /**
   * Brings the painted dots up to `model` with `look` on `sheet`: the places of the dots that
   * changed since the last time and of those marked or unmarked, or everything.
   */
  sync(model: ChartModel, look: DotLook, sheet: DotSheet, marks: DotMarks): void {
    const before = this.look;
    const ids = model === this.model ? model.changedSince(this.version) : null;
    const lookChanged =
      before === null ||
      before.colorOf !== look.colorOf ||
      before.paint !== look.paint ||
      before.k !== look.k ||
      before.overdue.color !== look.overdue.color;
    const sheetChanged =
      this.sheet === null ||
      this.sheet.scale !== sheet.scale ||
      (['x', 'y', 'w', 'h'] as const).some((key) => this.sheet!.area[key] !== sheet.area[key]);
    this.sheet = sheet;
    if (ids === null || lookChanged) {
      this.rebuild(model, look);
      this.all = true;
    } else {
      this.look = look;
      for (const id of ids) this.update(id);
      this.version = model.version;
      if (sheetChanged) this.all = true;
    }
    for (const id of new Set([this.marks.hot, this.marks.focus, marks.hot, marks.focus])) this.touch(id);
    this.marks = { ...marks };
    this.paint();
  }

  /** The topmost painted dot under the point (in units of the picture); 0 for none. */
  hit(x: number, y: number): number {
    let best = 0;
    for (const id of this.cells.get(this.cellOf(x, y)) ?? []) {
      const d = this.drawn.get(id)!;
      if ((x - d.cx) ** 2 + (y - d.cy) ** 2 <= d.r * d.r && id > best) best = id;
    }
    return best;
  }

  /** The painted dots: ids with their centres (for the keyboard's way between them). */
  *painted(): Generator<{ id: number; x: number; y: number }> {
    for (const [id, d] of this.drawn) yield { id, x: d.cx, y: d.cy };
  }

  /** How many dots are painted. */
  get count(): number {
    return this.drawn.size;
  }

  /** Whether the dot of `id` is painted. */
  has(id: number): boolean {
    return this.drawn.has(id);
  }

  // ---- the dots -------------------------------------------------------------------------

  private spot(id: number): number | undefined {
    const p = this.model?.point(id);
    if (!p) return undefined;
    let i = this.colorIndex.get(p.categoryId);
    if (i === undefined) {
      const color = this.look!.colorOf(p.categoryId);
      i = this.colors.get(color);
      if (i === undefined) this.colors.set(color, (i = this.colors.size));
      this.colorIndex.set(p.categoryId, i);
    }
    return dotSpot(p, i);
  }

  private rebuild(model: ChartModel, look: DotLook): void {
    this.model = model;
    this.version = model.version;
    this.look = look;
    this.spotOf.clear();
    this.idsAt.clear();
    this.drawn.clear();
    this.cells.clear();
    this.colors.clear();
    this.colorIndex.clear();
    const ids: number[] = [];
    for (const p of model.eachPoint()) {
      const key = this.spot(p.id)!;
      this.spotOf.set(p.id, key);
      const on = this.idsAt.get(key);
      if (on) on.push(p.id);
      else this.idsAt.set(key, [p.id]);
      ids.push(p.id);
    }
    for (const id of ids) if (this.idsAt.get(this.spotOf.get(id)!)!.at(-1) === id) this.add(id, false);
  }

  /** The dot of `id` as the model has it now (gone, moved, changed or new), and the dots it covered or uncovers. */
  private update(id: number): void {
    const from = this.spotOf.get(id);
    const to = this.spot(id);
    const spots = [from, to].filter((k): k is number => k !== undefined);
    const topOf = (key: number) => this.idsAt.get(key)?.at(-1);
    const before = new Set(spots.map(topOf).filter((t): t is number => t !== undefined));
    if (from !== undefined) {
      const on = this.idsAt.get(from)!;
      on.splice(place(on, id), 1);
      if (on.length === 0) this.idsAt.delete(from);
      this.spotOf.delete(id);
    }
    if (to !== undefined) {
      const on = this.idsAt.get(to);
      if (on) on.splice(place(on, id), 0, id);
      else this.idsAt.set(to, [id]);
      this.spotOf.set(id, to);
    }
    const after = new Set(spots.map(topOf).filter((t): t is number => t !== undefined));
    for (const t of before) if (!after.has(t) || t === id) this.remove(t);
    for (const t of after) if (!before.has(t) || t === id) this.add(t, true);
  }

  private add(id: number, mark: boolean): void {
    const p = this.model!.point(id)!;
    const d: Drawn = {
      cx: at(plotX(p.x)),
      cy: at(plotY(p.y)),
      r: at(dotRadius(p.weight, this.look!.k)),
      color: this.look!.colorOf(p.categoryId),
      overdue: p.overdue,
    };
    this.drawn.set(id, d);
    for (const cell of this.cellsOf(d)) {
      const on = this.cells.get(cell);
      if (on) on.add(id);
      else this.cells.set(cell, new Set([id]));
    }
    if (mark) this.dirty.push(this.boundsOf(d));
  }

  private remove(id: number): void {
    const d = this.drawn.get(id);
    if (!d) return;
    this.drawn.delete(id);
    for (const cell of this.cellsOf(d)) this.cells.get(cell)?.delete(id);
    this.dirty.push(this.boundsOf(d));
  }

  /** Marks the place of a painted dot for painting again. */
  private touch(id: number): void {
    const d = id > 0 ? this.drawn.get(id) : undefined;
    if (d) this.dirty.push(this.boundsOf(d));
  }

  private boundsOf(d: Drawn): Rect {
    const reach = d.r + OUTLINE_REACH;
    return { x: d.cx - reach, y: d.cy - reach, w: 2 * reach, h: 2 * reach };
  }

  private cellOf(x: number, y: number): number {
    return (Math.floor(y / CELL) + 1024) * 4096 + Math.floor(x / CELL) + 1024;
  }

  private *cellsOf(d: Drawn | Rect): Generator<number> {
    const b = 'cx' in d ? this.boundsOf(d) : d;
    for (let y = Math.floor(b.y / CELL); y <= Math.floor((b.y + b.h) / CELL); y++) {
      for (let x = Math.floor(b.x / CELL); x <= Math.floor((b.x + b.w) / CELL); x++) yield (y + 1024) * 4096 + x + 1024;
    }
  }

  // ---- painting ---------------------------------------------------------------------------

  private paint(): void {
    const pen = this.pen;
    const sheet = this.sheet;
    if (!pen || !sheet) {
      this.dirty = [];
      this.all = false;
      return;
    }
    const { area, scale } = sheet;
    pen.setTransform(scale, 0, 0, scale, -area.x * scale, -area.y * scale);
    if (this.all || this.dirty.length > PLACES_FOR_ALL) {
      pen.clearRect(area.x, area.y, area.w, area.h);
      for (const [id, d] of [...this.drawn].sort((a, b) => a[0] - b[0])) this.dot(pen, id, d);
    } else {
      const seen = new Set<string>();
      for (const r of this.dirty) {
        const key = `${r.x},${r.y},${r.w},${r.h}`;
        if (seen.has(key)) continue;
        seen.add(key);
        const ids = new Set<number>();
        for (const cell of this.cellsOf(r)) for (const id of this.cells.get(cell) ?? []) ids.add(id);
        pen.save();
        pen.beginPath();
        pen.rect(r.x, r.y, r.w, r.h);
        pen.clip();
        pen.clearRect(r.x, r.y, r.w, r.h);
        for (const id of [...ids].sort((a, b) => a - b)) {
          const d = this.drawn.get(id)!;
          const b = this.boundsOf(d);
          if (b.x < r.x + r.w && b.x + b.w > r.x && b.y < r.y + r.h && b.y + b.h > r.y) this.dot(pen, id, d);
        }
        pen.restore();
      }
    }
    this.dirty = [];
    this.all = false;
  }

  private dot(pen: DotPen, id: number, d: Drawn): void {
    const look = this.look!;
    pen.beginPath();
    pen.arc(d.cx, d.cy, d.r, 0, 2 * Math.PI);
    pen.fillStyle = look.paint(d.color);
    pen.fill();
    const outline = id === this.marks.focus ? look.focus : id === this.marks.hot ? look.hot : d.overdue ? look.overdue : null;
    if (outline) {
      pen.strokeStyle = outline.color;
      pen.lineWidth = outline.width;
      pen.stroke();
    }
  }
}
