// The two choices of the quadrant page kept in web storage: chart or lists, and the curve.
// Reading and writing never throw: a storage that cannot be read gives the defaults, and a
// write that fails is logged while the page goes on with the new choice.
import { logWarn } from '../../ui/logHelpers';
import { readStored, writeStored } from '../../ui/storage';
import type { CurveMode } from './canvasGeometry';

export const AXIS_KEY = 'mirv.quadrant.axis';
export const CURVE_KEY = 'mirv.quadrant.curve';
const TAG = '[QuadrantTab]';

/** Only the stored text "0" means lists; anything else, or nothing, means the chart. */
export function readChartMode(storage?: Storage | null): boolean {
  return readStored(AXIS_KEY, storage) !== '0';
}

export function readCurve(storage?: Storage | null): CurveMode {
  const v = readStored(CURVE_KEY, storage);
  return v === 'burndown' || v === 'done' ? v : 'load';
}

export function writeChartMode(on: boolean, storage?: Storage | null): void {
  if (!writeStored(AXIS_KEY, on ? '1' : '0', storage)) logWarn(TAG, 'store chart mode failed', AXIS_KEY);
}

export function writeCurve(mode: CurveMode, storage?: Storage | null): void {
  if (!writeStored(CURVE_KEY, mode, storage)) logWarn(TAG, 'store curve failed', CURVE_KEY);
}
