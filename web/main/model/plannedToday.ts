// Which tasks the plan-today flow has put on today, kept in web storage: the flow adds to it and
// the Today page's plan count leaves them out. A record of another day counts for nothing.
import { NOTHING_PLANNED, withPlannedToday, type PlannedToday } from '../../data/planReview';
import { readStored, writeStored } from '../../ui/storage';

export const PLANNED_TODAY_KEY = 'mirv.plan.today';

/** The stored record; nothing planned when it is missing or not a record of a day and ids. */
export function readPlannedToday(storage?: Storage | null): PlannedToday {
  const text = readStored(PLANNED_TODAY_KEY, storage);
  if (text === null) return NOTHING_PLANNED;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return NOTHING_PLANNED;
    const { day, ids } = value as { day?: unknown; ids?: unknown };
    if (typeof day !== 'number' || !Number.isFinite(day) || !Array.isArray(ids)) return NOTHING_PLANNED;
    return { day, ids: ids.filter((id): id is number => typeof id === 'number' && Number.isInteger(id) && id > 0) };
  } catch {
    return NOTHING_PLANNED;
  }
}

/** Adds a task that the flow has put on today; answers whether it was stored. */
export function notePlannedToday(id: number, now: number, storage?: Storage | null): boolean {
  const next = withPlannedToday(readPlannedToday(storage), id, now);
  return writeStored(PLANNED_TODAY_KEY, JSON.stringify(next), storage);
}
