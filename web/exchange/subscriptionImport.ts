// Calendar subscriptions: the rules the subscription card applies (addresses, names, colours,
// the last-refresh label, the cached text of pasted or file calendars) and the import run that
// turns the coming occurrences of a calendar into one-off tasks.
//
// The run takes the occurrences of today and the next 90 days and inserts each one not imported
// before as a task whose note carries a source marker ("[ICS] uid @ instant"). The marker is the
// only tie between a task and its event: a task already holding it (done or edited) is never
// inserted again, and a task is never changed or removed by a later run, so whatever the user did
// to it stays.
//
// A calendar is read under one budget of work (ICS_MAX_STEPS steps, ICS_MAX_FOUND occurrences in
// the window, ICS_MAX_EVENTS events): one that needs more is refused whole, with nothing written,
// and the page's event loop runs between the slices of the reading.
import { formatMonthDay, formatTime, startOfDay } from '../data/dates';
import type { Subscription, Task } from '../data/task';
import { defaultTask } from '../data/task';
import { collapseWhiteSpace, cutText } from '../data/text';
import { occurrencesInWindow, readIcsWindow, trimIcsText, type IcsBudget, type IcsEvent, type IcsOccurrence } from './icsReader';

export const maxSubscriptions = 30;
export const maxSubscriptionName = 40;
export const subscriptionColors: readonly string[] = ['brand', 'success', 'warning', 'danger'];
export const importWindowDays = 90;
export const maxWindowOccurrences = 500;
export const importLimitPerRun = 200;
export const maxCachedIcsLength = 200_000;
export const untitledEventTitle = '（无标题）';
export const basicRepeatFreqs: readonly string[] = ['DAILY', 'WEEKLY', 'MONTHLY'];

export const NO_EVENTS_MESSAGE = '没解析到事件（检查是否贴了 VCALENDAR 正文）';
export const TOO_COMPLEX_MESSAGE = '日历过大或重复规则过于复杂，超出单次读取上限，未导入任何事件';
export const UNNAMED_SUBSCRIPTION = '未命名订阅';
export const NEVER_REFRESHED = '从未刷新';

/** The three repository operations a run needs. */
export interface SubscriptionImportRepo {
  queryAllForExport(): Promise<Task[]>;
  insert(task: Task): Promise<number>;
  touchSubscription(id: number, lastSyncAt: number, etag: string): Promise<boolean>;
}

export interface SubscriptionImportPlan {
  tasks: Task[];
  duplicated: number;
  truncated: number;
  unsupported: number;
}

export interface SubscriptionImportResult {
  ok: boolean;
  /** The calendar needs more work than one read may do: nothing was imported or recorded. */
  refused: boolean;
  added: number;
  duplicated: number;
  unsupported: number;
  message: string;
}

// ---- addresses, names, colours, labels ----------------------------------------------------

export function normalizeSubscriptionUrl(text: string): string {
  const t = trimIcsText(text);
  const lower = t.toLowerCase();
  if (lower.startsWith('webcal://')) return 'https://' + t.slice(9);
  if (lower.startsWith('webcals://')) return 'https://' + t.slice(10);
  return t;
}

function hostEnd(text: string): number {
  const m = /[/?#]/.exec(text);
  return m ? m.index : text.length;
}

export function isSubscriptionUrl(text: string): boolean {
  const url = normalizeSubscriptionUrl(text);
  const lower = url.toLowerCase();
  let rest: string;
  if (lower.startsWith('https://')) rest = url.slice(8);
  else if (lower.startsWith('http://')) rest = url.slice(7);
  else return false;
  if (rest === '') return false;
  return hostEnd(rest) > 0;
}

/**
 * The subscription's name: the given name with white space collapsed, cut to 40 characters;
 * otherwise the address's host and port (never a user name or password written before "@");
 * otherwise "未命名订阅".
 */
export function subscriptionDisplayName(name: string, url: string): string {
  const given = collapseWhiteSpace(name);
  if (given !== '') return cutText(given, maxSubscriptionName, '');
  const normalized = normalizeSubscriptionUrl(url);
  const scheme = normalized.indexOf('://');
  const rest = scheme >= 0 ? normalized.slice(scheme + 3) : normalized;
  const authority = rest.slice(0, hostEnd(rest));
  const host = authority.slice(authority.lastIndexOf('@') + 1);
  return host !== '' ? host : UNNAMED_SUBSCRIPTION;
}

export function subscriptionColor(count: number): string {
  const n = Number.isFinite(count) ? Math.floor(count) : 0;
  const i = ((n % subscriptionColors.length) + subscriptionColors.length) % subscriptionColors.length;
  return subscriptionColors[i];
}

export function lastRefreshLabel(at: number): string {
  if (!(at > 0)) return NEVER_REFRESHED;
  return formatMonthDay(at) + ' ' + formatTime(at);
}

// ---- cached text ------------------------------------------------------------------------------

function pageStorage(): Storage | null {
  try {
    return typeof globalThis.localStorage === 'undefined' ? null : globalThis.localStorage;
  } catch {
    return null;
  }
}

export function icsCacheKey(id: number): string {
  return 'mirv.ics.' + String(id);
}

export function readCachedIcs(id: number, storage: Storage | null = pageStorage()): string {
  if (!(id > 0)) return '';
  try {
    return storage?.getItem(icsCacheKey(id)) ?? '';
  } catch {
    return '';
  }
}

export function writeCachedIcs(id: number, text: string, storage: Storage | null = pageStorage()): boolean {
  if (!(id > 0)) return false;
  try {
    if (!storage) return false;
    if (text === '') {
      storage.removeItem(icsCacheKey(id));
      return true;
    }
    if (text.length > maxCachedIcsLength) return false;
    storage.setItem(icsCacheKey(id), text);
    return true;
  } catch {
    return false;
  }
}

export function removeCachedIcs(id: number, storage: Storage | null = pageStorage()): void {
  try {
    storage?.removeItem(icsCacheKey(id));
  } catch {
    /* a failing storage leaves nothing to undo */
  }
}

// ---- the run --------------------------------------------------------------------------------

export function icsSourceMarker(uid: string, at: number): string {
  return '[ICS] ' + uid + ' @ ' + String(at);
}

export function importedTaskNote(name: string, uid: string, at: number, description: string): string {
  const note = '订阅：' + name + '\n' + icsSourceMarker(uid, at);
  return description !== '' ? note + '\n' + description : note;
}

export function hasSourceMarker(notes: readonly string[], uid: string, at: number): boolean {
  const marker = icsSourceMarker(uid, at);
  return notes.some((note) => note.includes(marker));
}

function importedTask(sub: Pick<Subscription, 'name'>, occ: IcsOccurrence, now: number): Task {
  const title = trimIcsText(occ.summary);
  return {
    ...defaultTask(now),
    title: title !== '' ? title : untitledEventTitle,
    note: importedTaskNote(sub.name, occ.uid, occ.at, occ.description),
    dueAt: occ.allDay ? startOfDay(occ.at) : occ.at,
    isAllDay: occ.allDay,
    priority: 2,
    createdAt: now,
    updatedAt: now,
  };
}

/** Events whose repeat rule lies outside the basic frequencies (cancelled ones are not imported). */
function countUnsupported(events: readonly IcsEvent[]): number {
  let n = 0;
  for (const e of events) {
    if (e.cancelled || e.rruleRaw === '') continue;
    if (!e.rrule || !basicRepeatFreqs.includes(e.rrule.freq)) n += 1;
  }
  return n;
}

export function planSubscriptionImport(
  sub: Pick<Subscription, 'name'>,
  events: readonly IcsEvent[],
  notes: readonly string[],
  now: number,
): SubscriptionImportPlan {
  const occurrences = occurrencesInWindow(events, startOfDay(now), importWindowDays, maxWindowOccurrences);
  return planOccurrences(sub, occurrences, countUnsupported(events), notes, now);
}

function planOccurrences(
  sub: Pick<Subscription, 'name'>,
  occurrences: readonly IcsOccurrence[],
  unsupported: number,
  notes: readonly string[],
  now: number,
): SubscriptionImportPlan {
  const planned: Task[] = [];
  const plannedNotes: string[] = [];
  let duplicated = 0;
  let truncated = 0;
  for (const occ of occurrences) {
    if (hasSourceMarker(notes, occ.uid, occ.at) || hasSourceMarker(plannedNotes, occ.uid, occ.at)) {
      duplicated += 1;
      continue;
    }
    if (planned.length >= importLimitPerRun) {
      truncated += 1;
      continue;
    }
    const task = importedTask(sub, occ, now);
    planned.push(task);
    plannedNotes.push(task.note);
  }
  return { tasks: planned, duplicated, truncated, unsupported };
}

export function subscriptionImportMessage(added: number, duplicated: number, truncated: number, unsupported: number): string {
  const parts = ['已导入 ' + added + ' 条'];
  if (duplicated > 0) parts.push('跳过重复 ' + duplicated + ' 条');
  if (truncated > 0) parts.push('超出单次上限 ' + truncated + ' 条');
  if (unsupported > 0) parts.push('重复规则超基础范围 ' + unsupported + ' 条');
  return parts.join('，');
}

/**
 * Imports the coming occurrences of a calendar text as tasks. A calendar beyond the reading
 * budget is refused before anything is written. Repository failures are passed on: tasks
 * inserted before a failure stay, and the subscription is touched only after every insert.
 */
export async function importSubscriptionEvents(
  repo: SubscriptionImportRepo,
  sub: Pick<Subscription, 'id' | 'name' | 'etag'>,
  text: string,
  now: number,
  reading: { budget?: IcsBudget; pause?: () => Promise<void> } = {},
): Promise<SubscriptionImportResult> {
  const read = await readIcsWindow(text, startOfDay(now), importWindowDays, maxWindowOccurrences, reading);
  if (read.exceeded) {
    return { ok: false, refused: true, added: 0, duplicated: 0, unsupported: 0, message: TOO_COMPLEX_MESSAGE };
  }
  if (read.events.length === 0) {
    return { ok: false, refused: false, added: 0, duplicated: 0, unsupported: 0, message: NO_EVENTS_MESSAGE };
  }
  const notes = (await repo.queryAllForExport()).map((t) => t.note);
  const plan = planOccurrences(sub, read.occurrences, countUnsupported(read.events), notes, now);
  let added = 0;
  for (const task of plan.tasks) {
    if ((await repo.insert(task)) > 0) added += 1;
  }
  await repo.touchSubscription(sub.id, now, sub.etag);
  return {
    ok: true,
    refused: false,
    added,
    duplicated: plan.duplicated,
    unsupported: plan.unsupported,
    message: subscriptionImportMessage(added, plan.duplicated, plan.truncated, plan.unsupported),
  };
}
