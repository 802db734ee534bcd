// Types of the lunar table generator, for the test that compares it with the committed module.
import type { LunarTables, LunarYearRow } from '../web/data/lunarData';

export const FIRST_YEAR: number;
export const LAST_YEAR: number;
export const OUTPUT: string;
export const TERM_NAMES: readonly string[];

export interface Resolution {
  kind: 'row' | 'term';
  year: number;
  pos?: number;
  found: Record<'lunar-javascript' | 'date-chinese', string | number>;
  keep: LunarYearRow | number;
  reason: string;
}
export const resolved: readonly Resolution[];

export interface Finding {
  what: string;
  found: Record<string, string | number>;
  resolution: string | null;
  stale?: boolean;
}

export function daysFromCivil(y: number, m: number, d: number): number;
export function civilFromDays(n: number): [number, number, number];
export function buildLunarData(): { years: LunarYearRow[]; terms: Record<number, number[]> };
export function crossCheck(): Promise<Finding[]>;
export function renderLunarData(data: LunarTables): string;
