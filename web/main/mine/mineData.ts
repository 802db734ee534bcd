// What the 我的 page reads on every reload: the task counts and the categories, the stored
// interface choices, the last WebDAV copy, today's review and the two system states. A read that
// fails leaves its value out, so that the page keeps what it showed. (The cards of its sheet
// read their own subtask counts and tags, see MinePage.)
import { startOfDay } from '../../data/dates';
import type { RepoFacade } from '../../data/bootstrap';
import type { TaskSummary } from '../../data/repository';
import type { Category } from '../../data/task';
import type { Exchange } from '../../exchange/exchange';
import { logWarn } from '../../ui/logHelpers';
import { readReduceMotion } from '../../ui/reduceMotion';
import { readStored } from '../../ui/storage';
import { readTheme, type ThemeMode } from '../../ui/theme';
import { readWidgetVisible } from '../../ui/widgetLink';
import { reviewDayKey } from '../../data/planReview';
import { readBlockMinutes } from '../model/timeBlocks';

export const emptyTaskSummary: Readonly<TaskSummary> = Object.freeze({ total: 0, done: 0, overdue: 0, today: 0, noDate: 0 });

export interface MineSnapshot {
  summary?: TaskSummary;
  categories?: Category[];
  theme: ThemeMode;
  reduceMotion: boolean;
  widgetVisible: boolean;
  timeblockMinutes: number;
  webDavLastSync: string;
  reviewedToday?: boolean;
  notifyEnabled?: boolean;
  autostart?: boolean;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD HH:MM of the local time; empty for 0 or less. */
export function formatSyncStamp(t: number): string {
  if (!(t > 0) || !Number.isFinite(t)) return '';
  const d = new Date(t);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export async function loadMineSnapshot(
  repo: RepoFacade,
  exchange: Pick<Exchange, 'notificationPermission' | 'autostartEnabled' | 'loadWebDavSettings'>,
  now: number,
): Promise<MineSnapshot> {
  const snap: MineSnapshot = {
    theme: 'auto',
    reduceMotion: false,
    widgetVisible: true,
    timeblockMinutes: 60,
    webDavLastSync: '',
  };
  try {
    snap.summary = await repo.tasks.countSummary(now);
    snap.categories = await repo.categories.listCategories();
  } catch (e) {
    logWarn('[MineTab]', 'reload failed', e);
  }
  snap.theme = readTheme();
  snap.reduceMotion = readReduceMotion();
  snap.widgetVisible = readWidgetVisible();
  snap.timeblockMinutes = readBlockMinutes();
  snap.webDavLastSync = formatSyncStamp(exchange.loadWebDavSettings().lastSyncAt);
  try {
    snap.reviewedToday = (await repo.reviews.latestReviewLog(reviewDayKey(startOfDay(now)))) !== null;
  } catch (e) {
    logWarn('[MineTab]', 'latest review log failed', e);
  }
  try {
    snap.notifyEnabled = (await exchange.notificationPermission()) === true;
    snap.autostart = (await exchange.autostartEnabled()) === true;
  } catch (e) {
    logWarn('[MineTab]', 'platform query failed', e);
  }
  return snap;
}
