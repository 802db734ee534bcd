// A stand-in for the 2D context the chart's dots are painted with (the test environment has no
// canvas): it keeps the places cleared and each dot painted, as "x,y fill" with " outline colour
// width" when it was outlined, and which dots each cleared place got.
import { vi } from 'vitest';
import { DOT_AREA } from '../ChartDots';
import type { DotPen } from '../dotLayer';

export class RecordingPen implements DotPen {
  fillStyle = '';
  strokeStyle = '';
  lineWidth = 1;
  cleared: Array<[number, number, number, number]> = [];
  dots: string[] = [];
  /** The dots painted after each place cleared. */
  passes: string[][] = [];
  private arcAt = '';
  setTransform(): void {}
  save(): void {}
  restore(): void {}
  beginPath(): void {}
  rect(): void {}
  clip(): void {}
  clearRect(x: number, y: number, w: number, h: number): void {
    this.cleared.push([x, y, w, h]);
    this.passes.push([]);
  }
  arc(x: number, y: number): void {
    this.arcAt = `${x},${y}`;
  }
  fill(): void {
    this.dots.push(`${this.arcAt} ${String(this.fillStyle)}`);
    this.passes.at(-1)?.push(this.arcAt);
  }
  stroke(): void {
    this.dots[this.dots.length - 1] += ` outline ${String(this.strokeStyle)} ${this.lineWidth}`;
  }
  /** What was painted since the last time, forgotten here. */
  take(): { cleared: RecordingPen['cleared']; dots: string[]; passes: string[][] } {
    const out = { cleared: this.cleared, dots: this.dots, passes: this.passes };
    this.cleared = [];
    this.dots = [];
    this.passes = [];
    return out;
  }
}

/**
 * Every canvas of the page paints on a new RecordingPen (answered in the order made) and stands
 * in a rectangle as big as the dots' area of the picture, at the client's origin: a dot at
 * (x, y) of the picture is under the pointer at (x − area.x, y − area.y).
 */
export function penOnCanvases(): RecordingPen[] {
  const pens: RecordingPen[] = [];
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function () {
    const pen = new RecordingPen();
    pens.push(pen);
    return pen as unknown as CanvasRenderingContext2D;
  } as never);
  vi.spyOn(HTMLCanvasElement.prototype, 'getBoundingClientRect').mockImplementation(
    () => ({ left: 0, top: 0, x: 0, y: 0, width: DOT_AREA.w, height: DOT_AREA.h, right: DOT_AREA.w, bottom: DOT_AREA.h }) as DOMRect,
  );
  return pens;
}
