// The rules of the list page: what a search text asks for, the three smart views, the category
// rows and which row is open, and which cards are on screen.
import type { CategoryCount } from '../../data/categories';
import { UNCATEGORIZED_LABEL } from '../../data/categories';
import { SEARCH_LIMIT, sortTasks, type Task } from '../../data/task';
import { trimWhiteSpace, WHITE_SPACE_CHARS } from '../../data/text';

// ---- search -------------------------------------------------------------------------------

/** Only the first distinct tokens of a search count. */
export const MAX_TOKENS = 3;

export type SearchQuery = { kind: 'none' } | { kind: 'tag'; name: string } | { kind: 'tokens'; tokens: string[] };

const WS_RUN = new RegExp('[' + WHITE_SPACE_CHARS + ']+');

/** The search text without white space around it (blanks, the ideographic space and the like). */
export function searchQueryText(text: string): string {
  return trimWhiteSpace(text);
}

/** The page is searching while the trimmed search text is not empty. */
export function isSearching(text: string): boolean {
  return searchQueryText(text) !== '';
}

/** The first distinct pieces between runs of white space, at most MAX_TOKENS. */
export function searchTokens(query: string): string[] {
  const tokens: string[] = [];
  for (const piece of query.split(WS_RUN)) {
    if (piece === '' || tokens.includes(piece)) continue;
    tokens.push(piece);
    if (tokens.length === MAX_TOKENS) break;
  }
  return tokens;
}

/**
 * What a search text asks the repository for: nothing for an empty text; a tag search for a
 * text that begins with "#" (everything after it is one name, blanks included); otherwise a
 * search for the tokens in titles and notes.
 */
export function parseSearch(text: string): SearchQuery {
  const query = searchQueryText(text);
  if (query === '') return { kind: 'none' };
  if (query.startsWith('#')) return { kind: 'tag', name: trimWhiteSpace(query.slice(1)) };
  return { kind: 'tokens', tokens: searchTokens(query) };
}

/**
 * After the last found card of a search that stopped at its limit: how many it shows, that more
 * match, and to narrow the search.
 */
export const SEARCH_LIMIT_TEXT = '只显示前 ' + String(SEARCH_LIMIT) + ' 项，还有更多匹配的任务，请缩小搜索范围';

/**
 * The row that draws more of the found cards, when the search stopped at its limit: how many are
 * drawn and that more than the limit match (what is left of the limit would understate it).
 */
export function searchMoreText(drawn: number): string {
  return '显示更多 · 已显示 ' + String(drawn) + ' 项，匹配的超过 ' + String(SEARCH_LIMIT) + ' 项';
}

// ---- rows and the open row ----------------------------------------------------------------

export type SmartKey = 'overdue' | 'today' | 'nodate';

export interface SmartView {
  key: SmartKey;
  label: string;
  color: string;
}

export const SMART_VIEWS: readonly SmartView[] = [
  { key: 'overdue', label: '已逾期', color: 'var(--danger)' },
  { key: 'today', label: '今天到期', color: 'var(--brand)' },
  { key: 'nodate', label: '无日期', color: 'var(--text-tertiary)' },
];

export interface SmartLists {
  overdue: Task[];
  today: Task[];
  nodate: Task[];
}

const CATEGORY_PREFIX = 'ccat:';

export function categoryKey(categoryId: number): string {
  return CATEGORY_PREFIX + String(categoryId);
}

/** The category id of a row key, or null when the key is no category row's. */
export function categoryIdOfKey(key: string): number | null {
  if (!key.startsWith(CATEGORY_PREFIX)) return null;
  const text = key.slice(CATEGORY_PREFIX.length);
  if (!/^\d+$/.test(text)) return null;
  return Number(text);
}

export function isSmartKey(key: string): key is SmartKey {
  return key === 'overdue' || key === 'today' || key === 'nodate';
}

/** The open key after a click on the row with `key`: a click on the open row closes it. */
export function nextOpenKey(open: string, key: string): string {
  return open === key ? '' : key;
}

/** The undone tasks of today's range, in list order. */
export function dueTodayTasks(range: readonly Task[]): Task[] {
  return sortTasks(range.filter((t) => !t.done));
}

/** What an opened smart view shows: a sorted copy of its list. */
export function smartList(lists: SmartLists, key: SmartKey): Task[] {
  return sortTasks(lists[key]);
}

export function categoryRowName(row: Pick<CategoryCount, 'categoryId' | 'name'>): string {
  return row.categoryId === 0 || row.name === '' ? UNCATEGORIZED_LABEL : row.name;
}

export function categoryRowColor(row: Pick<CategoryCount, 'color'>): string {
  return row.color === '' ? 'var(--text-tertiary)' : row.color;
}

/** The ids of the cards on screen: the results while searching, else the open list. */
export function visibleIds(searching: boolean, results: readonly Task[], open: string, openList: readonly Task[]): number[] {
  if (searching) return results.map((t) => t.id);
  return open === '' ? [] : openList.map((t) => t.id);
}
