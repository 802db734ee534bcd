// @vitest-environment happy-dom
// The subscription card over a real SQLite store and the real exchange, with a scripted HTTP
// server and calendar files in a temporary folder: adding by address, by pasted text and from a
// file, the limits and refusals, refresh (one at a time, freed on every way out), delete, and
// the user name and password of an address kept out of everything the card writes or says.
import { act, cleanup, fireEvent } from '@testing-library/preact';
import Database from 'better-sqlite3';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatMonthDay, formatTime } from '../../data/dates';
import { fileExchange } from '../../exchange/testing/fileExchange';
import { icsCacheKey, TOO_COMPLEX_MESSAGE } from '../../exchange/subscriptionImport';
import { weekNumberCalendar } from '../../exchange/testing/hostileIcs';
import { NodeFilePlatform } from '../../exchange/testing/nodeFilePlatform';
import { queuedHttp, type QueuedHttp } from '../../exchange/testing/queuedHttp';
import { mountPage, type PageHost } from '../app/testing/host';
import { SubscriptionCard } from './index';

const FETCH_FAILED = '拉取失败（地址有误、网络不通、证书不被信任或服务器没有正常应答），请改用「导入 .ics 文件」或粘贴内容';
const NO_CONTENT = '这条订阅没有可解析的内容，请重新粘贴 ICS 或导入 .ics 文件';

const pad = (n: number) => String(n).padStart(2, '0');
/** A local time as an ICS date-time without zone, `days` after today at `hour`. */
function localStamp(days: number, hour: number): { ics: string; at: number } {
  const d = new Date();
  d.setHours(hour, 0, 0, 0);
  d.setDate(d.getDate() + days);
  return { ics: `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}T${pad(hour)}0000`, at: d.getTime() };
}

function calendar(...events: Array<[uid: string, summary: string, days: number, hour: number]>): string {
  const lines = ['BEGIN:VCALENDAR', 'VERSION:2.0', 'PRODID:-//test//EN'];
  for (const [uid, summary, days, hour] of events) {
    lines.push('BEGIN:VEVENT', 'UID:' + uid, 'DTSTART:' + localStamp(days, hour).ics, 'SUMMARY:' + summary, 'END:VEVENT');
  }
  lines.push('END:VCALENDAR');
  return lines.join('\r\n') + '\r\n';
}

const TWO = calendar(['standup', '站会', 1, 9], ['review', '评审', 2, 14]);

let dir: string;
let platform: NodeFilePlatform;
let server: QueuedHttp;
let h: PageHost | null = null;
let shown = true;
let warnSpy: ReturnType<typeof vi.spyOn>;
let errorSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  dir = mkdtempSync(join(tmpdir(), 'mirv-subs-'));
  platform = new NodeFilePlatform();
  server = queuedHttp();
  shown = true;
  localStorage.clear();
  warnSpy = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  errorSpy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
  rmSync(dir, { recursive: true, force: true });
});

async function mount(): Promise<PageHost> {
  const exchange = fileExchange(platform, { http: server.http });
  h = await mountPage(() => (shown ? <SubscriptionCard /> : <p>gone</p>), { exchange });
  return h;
}

async function type(p: PageHost, field: 'name' | 'url' | 'paste', text: string): Promise<void> {
  await act(async () => {
    fireEvent.input(p.$(`[data-sub-field="${field}"]`), { target: { value: text } });
  });
}

const value = (p: PageHost, field: string) => p.$<HTMLInputElement>(`[data-sub-field="${field}"]`).value;
const rows = (p: PageHost) =>
  p
    .$$('[data-sub-id]')
    .map((r) => [r.querySelector('.setting-row__name')!.textContent, r.querySelector('.setting-row__value')!.textContent]);
/** Rows read straight from the database file. */
function query<T>(p: PageHost, sql: string): T[] {
  const db = new Database(p.db!.path, { readonly: true });
  try {
    return db.prepare(sql).all() as T[];
  } finally {
    db.close();
  }
}
const tasks = (p: PageHost) =>
  query<{ title: string; note: string; dueAt: number }>(p, 'SELECT title, note, due_at AS dueAt FROM tasks ORDER BY due_at, id');
const stored = (p: PageHost) =>
  query<{ id: number; name: string; url: string; color: string; lastSyncAt: number; etag: string }>(
    p,
    'SELECT id, name, url, color, last_sync_at AS lastSyncAt, etag FROM subscriptions ORDER BY id',
  );
const buttonStates = (p: PageHost) =>
  p.$$('button[data-sub-action]').map((b) => [b.dataset.subAction, b.textContent, (b as HTMLButtonElement).disabled]);
const logs = () => [...warnSpy.mock.calls, ...errorSpy.mock.calls].map((c: unknown[]) => String(c[0]));

function refreshedNow(at: number): string {
  return formatMonthDay(at) + ' ' + formatTime(at);
}

describe('the card', () => {
  it('shows its texts, no rows and the empty line when there is no subscription', async () => {
    const p = await mount();
    expect(p.$('section.card.card--gap').getAttribute('aria-label')).toBe('订阅日历');
    expect(p.text('.card__label')).toBe('订阅日历 · 0');
    expect(p.$$('.muted').map((e) => e.textContent)).toEqual([
      '从 .ics 链接订阅，自动导入事件（未来 90 天，导入后任务备注里带来源标记，同一条不会重复导入）',
      '还没有订阅。粘贴 .ics 链接开始订阅 ›',
    ]);
    expect(p.$('[data-sub-field="name"]').getAttribute('placeholder')).toBe('名称');
    expect(p.$('[data-sub-field="name"]').getAttribute('maxlength')).toBe('40');
    expect(p.$('[data-sub-field="url"]').getAttribute('placeholder')).toBe('订阅链接（https:// 或 webcal://）');
    expect(p.$('textarea[data-sub-field="paste"]').getAttribute('placeholder')).toBe(
      '或把 ICS 正文粘贴到这里（BEGIN:VCALENDAR … END:VCALENDAR）',
    );
    expect(buttonStates(p)).toEqual([
      ['add', '添加订阅', false],
      ['file', '导入 .ics 文件', false],
    ]);
    expect(p.text('.footnote')).toBe(
      'URL 订阅由程序直接下载（地址有误、网络不通、证书不被信任或服务器应答出错时会失败，拉不动时请用「导入 .ics 文件」或粘贴）； 重复规则支持 每日 / 每周 / 每月（含 COUNT、UNTIL），其它频率在提示里标注。',
    );
  });
});

describe('adding by address', () => {
  it('webcal:// is stored as https://, named after the host, imported quietly, the row shows the refresh', async () => {
    const p = await mount();
    server.answer({ status: 200, headers: { ETag: '"v1"' }, body: TWO });
    await type(p, 'url', '  webcal://cal.example.com/team.ics ');
    const before = Date.now();
    await p.click('[data-sub-action="add"]');
    expect(server.sent).toEqual([
      { method: 'GET', url: 'https://cal.example.com/team.ics', headers: { Accept: 'text/calendar, text/plain, */*' }, body: null },
    ]);
    expect(p.toasts).toEqual(['已添加订阅 · cal.example.com']);
    const [row] = stored(p);
    expect(row).toMatchObject({ name: 'cal.example.com', url: 'https://cal.example.com/team.ics', color: 'brand', etag: '"v1"' });
    expect(row.lastSyncAt).toBeGreaterThanOrEqual(before);
    expect(rows(p)).toEqual([['cal.example.com', 'URL · ' + refreshedNow(row.lastSyncAt)]]);
    expect(p.text('.card__label')).toBe('订阅日历 · 1');
    expect(p.has('[data-sub-empty]')).toBe(false);
    expect(tasks(p).map((t) => t.title)).toEqual(['站会', '评审']);
    expect(tasks(p)[0].note).toBe('订阅：cal.example.com\n[ICS] standup @ ' + localStamp(1, 9).at);
    expect([value(p, 'name'), value(p, 'url'), value(p, 'paste')]).toEqual(['', '', '']);
    expect(p.bumps()).toBeGreaterThanOrEqual(1);
  });

  it('Enter in the address field adds, but not while an input method composes; Enter in the name field does nothing', async () => {
    const p = await mount();
    server.answer({ status: 200, body: TWO });
    await type(p, 'name', '团队');
    await type(p, 'url', 'https://cal.example.com/a.ics');
    await act(async () => {
      fireEvent.keyDown(p.$('[data-sub-field="name"]'), { key: 'Enter' });
      fireEvent.keyDown(p.$('[data-sub-field="url"]'), { key: 'Enter', isComposing: true });
      fireEvent.keyDown(p.$('[data-sub-field="url"]'), { key: 'Enter', keyCode: 229 });
    });
    await p.settle();
    expect(stored(p)).toEqual([]);
    await act(async () => {
      fireEvent.keyDown(p.$('[data-sub-field="url"]'), { key: 'Enter' });
    });
    await p.settle();
    expect(stored(p).map((s) => s.name)).toEqual(['团队']);
    expect(p.toasts).toEqual(['已添加订阅 · 团队']);
  });

  it.each<[string, string, string, string]>([
    ['spaces only', '   ', '  ', '填一个 ICS 地址，或把 ICS 内容粘贴进来'],
    ['an ftp address', 'ftp://cal.example.com/a.ics', '', '地址需以 https:// / http:// / webcal:// 开头'],
    ['an address without host', 'https:///a.ics', '', '地址需以 https:// / http:// / webcal:// 开头'],
    ['a host longer than 40', 'https://' + 'h'.repeat(41) + '/a.ics', '', '名称最多 40 字'],
  ])('%s: refused, nothing created, the inputs keep their texts', async (_what, url, paste, message) => {
    const p = await mount();
    await type(p, 'url', url);
    await type(p, 'paste', paste);
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual([message]);
    expect(stored(p)).toEqual([]);
    expect([value(p, 'url'), value(p, 'paste')]).toEqual([url, paste]);
    expect(server.sent).toEqual([]);
  });

  it('a calendar beyond what one read may do: kept, never refreshed, and refused aloud on the quiet first refresh', async () => {
    const p = await mount();
    server.answer({ status: 200, headers: { ETag: '"big"' }, body: weekNumberCalendar(100) });
    await type(p, 'url', 'https://cal.example.com/a.ics');
    await p.click('[data-sub-action="add"]');
    // The reading takes a moment, in slices.
    await p.until(() => p.$('section').getAttribute('aria-busy') !== 'true');
    expect(p.toasts).toEqual(['已添加订阅 · cal.example.com', TOO_COMPLEX_MESSAGE]);
    expect(rows(p)).toEqual([['cal.example.com', 'URL · 从未刷新']]);
    expect(stored(p)[0]).toMatchObject({ lastSyncAt: 0, etag: '' });
    expect(tasks(p)).toEqual([]);
  });

  it('a download that fails keeps the subscription, never refreshed, and says why', async () => {
    const p = await mount();
    server.answer({ status: 404, body: 'nope' });
    await type(p, 'url', 'https://cal.example.com/a.ics');
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual(['已添加订阅 · cal.example.com', '拉取失败：服务器返回 HTTP 404']);
    expect(rows(p)).toEqual([['cal.example.com', 'URL · 从未刷新']]);
    expect(tasks(p)).toEqual([]);
  });

  it('a user name and password in the address reach no name, note, log or message', async () => {
    const p = await mount();
    server.answer({ status: 200, body: TWO });
    await type(p, 'url', 'https://alice:hunter2@cal.example.com:8443/team.ics');
    await p.click('[data-sub-action="add"]');
    expect(stored(p)[0].name).toBe('cal.example.com:8443');
    // The address itself is kept as given: it is what every refresh downloads.
    expect(stored(p)[0].url).toBe('https://alice:hunter2@cal.example.com:8443/team.ics');
    server.answer(Promise.reject(new TypeError('invalid: bad address https://alice:hunter2@cal.example.com:8443/team.ics')) as never);
    await p.click('[data-sub-action="refresh"]');
    const seen = [...p.toasts, ...tasks(p).map((t) => t.note), ...rows(p).flat(), ...logs(), p.view.container.textContent ?? ''].join('\n');
    expect(seen).not.toMatch(/alice|hunter2/);
    expect(p.toasts.at(-1)).toBe('拉取失败：' + FETCH_FAILED);
    expect(logs()).toEqual(['[icsSource] fetch failed: invalid: bad address https://cal.example.com:8443/team.ics']);
    // The delete confirmation names it the same way.
    await p.click('[data-sub-action="delete"]');
    expect(p.text('.modal__msg')).toBe('删除「cal.example.com:8443」后不再刷新，已导入的任务会保留。');
  });

  it('with 30 subscriptions listed both adds refuse; the file add only after its dialog', async () => {
    const p = await mount();
    for (let i = 0; i < 30; i++) await p.repo.subscriptions.createSubscription('s' + i, '', 'brand');
    await p.bump();
    await type(p, 'url', 'https://cal.example.com/a.ics');
    await p.click('[data-sub-action="add"]');
    const file = join(dir, 'a.ics');
    writeFileSync(file, TWO);
    platform.openAnswers.push(file);
    await p.click('[data-sub-action="file"]');
    expect(p.toasts).toEqual(['最多 30 条订阅', '最多 30 条订阅']);
    expect(platform.calls[0]).toBe('open');
    expect(stored(p)).toHaveLength(30);
  });

  it('colours go by the number listed: the fifth gets brand again', async () => {
    const p = await mount();
    for (let i = 0; i < 5; i++) {
      server.answer({ status: 500 });
      await type(p, 'url', `https://c${i}.example.com/a.ics`);
      await p.click('[data-sub-action="add"]');
    }
    expect(stored(p).map((s) => s.color)).toEqual(['brand', 'success', 'warning', 'danger', 'brand']);
    expect(p.$$('.sub-row .dot').map((d) => d.style.background)).toEqual([
      'var(--brand)',
      'var(--success)',
      'var(--warning)',
      'var(--danger)',
      'var(--brand)',
    ]);
  });
});

describe('adding pasted text', () => {
  it('without name and address: 未命名订阅, local content kept in web storage and imported', async () => {
    const p = await mount();
    await type(p, 'paste', '\n' + TWO + '\n');
    await p.click('[data-sub-action="add"]');
    const [row] = stored(p);
    expect(row).toMatchObject({ name: '未命名订阅', url: '', etag: '' });
    expect(localStorage.getItem(icsCacheKey(row.id))).toBe(TWO.trim());
    expect(rows(p)).toEqual([['未命名订阅', '本地内容 · ' + refreshedNow(row.lastSyncAt)]]);
    expect(p.toasts).toEqual(['已添加订阅 · 未命名订阅']);
    expect(tasks(p)).toHaveLength(2);
    expect(server.sent).toEqual([]);

    // 立即刷新 reads the kept text again: nothing new, the import's message, no bump.
    const bumps = p.bumps();
    await p.click('[data-sub-action="refresh"]');
    expect(p.toasts.at(-1)).toBe('已导入 0 条，跳过重复 2 条');
    expect(p.bumps()).toBe(bumps);
    expect(tasks(p)).toHaveLength(2);
  });

  it('text over the size the cache accepts, without address: refused, nothing created, no success message', async () => {
    const p = await mount();
    const big = TWO + 'X'.repeat(200_001 - TWO.length);
    await type(p, 'paste', big);
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual(['内容过大（最多 200000 字），未添加订阅；请改用 ICS 订阅链接']);
    expect(stored(p)).toEqual([]);
    expect(value(p, 'paste')).toBe(big);
  });

  it('text of exactly the size the cache accepts is added', async () => {
    const p = await mount();
    const text = TWO.trimEnd() + '\n' + 'X'.repeat(200_000 - TWO.trimEnd().length - 1);
    expect(text.length).toBe(200_000);
    await type(p, 'paste', text);
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual(['已添加订阅 · 未命名订阅']);
    expect(tasks(p)).toHaveLength(2);
  });

  it('oversize text beside an address: not kept, the address subscription goes on', async () => {
    const p = await mount();
    server.answer({ status: 200, body: TWO });
    await type(p, 'url', 'https://cal.example.com/a.ics');
    await type(p, 'paste', 'X'.repeat(200_001));
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual(['内容过大，未缓存；刷新时请重新粘贴', '已添加订阅 · cal.example.com']);
    expect(localStorage.getItem(icsCacheKey(stored(p)[0].id))).toBeNull();
    expect(tasks(p)).toHaveLength(2);
  });

  it('a storage that refuses the text: the subscription is taken back, no success message', async () => {
    const p = await mount();
    const full = {
      getItem: () => null,
      removeItem: () => undefined,
      setItem: () => {
        throw new DOMException('quota', 'QuotaExceededError');
      },
    };
    vi.stubGlobal('localStorage', full);
    await type(p, 'paste', TWO);
    await p.click('[data-sub-action="add"]');
    expect(p.toasts).toEqual(['内容未能保存到本机，未添加订阅']);
    expect(stored(p)).toEqual([]);
    expect(rows(p)).toEqual([]);
    expect(value(p, 'paste')).toBe(TWO);
  });
});

describe('adding from a file', () => {
  it('named after the file, its text kept, imported quietly; the inputs stay', async () => {
    const p = await mount();
    const file = join(dir, '节假日.ics');
    writeFileSync(file, '\uFEFF' + TWO);
    platform.openAnswers.push(file);
    await type(p, 'url', 'typed but not used');
    await p.click('[data-sub-action="file"]');
    expect(p.toasts).toEqual(['已导入 · 节假日']);
    const [row] = stored(p);
    expect(row).toMatchObject({ name: '节假日', url: '' });
    expect(localStorage.getItem(icsCacheKey(row.id))).toBe(TWO);
    expect(tasks(p)).toHaveLength(2);
    expect(value(p, 'url')).toBe('typed but not used');
  });

  it.each<[string, () => void, string[]]>([
    ['a cancelled dialog shows nothing', () => platform.openAnswers.push(null), []],
    ['a failed read', () => platform.openAnswers.push(join(dir, 'gone.ics')), ['读取文件失败']],
    [
      'a file over the size the cache accepts',
      () => {
        writeFileSync(join(dir, 'big.ics'), TWO + 'X'.repeat(200_000));
        platform.openAnswers.push(join(dir, 'big.ics'));
      },
      ['文件内容过大（最多 200000 字），未导入；请改用 ICS 订阅链接'],
    ],
  ])('%s: nothing created', async (_what, arrange, toasts) => {
    const p = await mount();
    arrange();
    await p.click('[data-sub-action="file"]');
    expect(p.toasts).toEqual(toasts);
    expect(stored(p)).toEqual([]);
  });

  it('an empty file is added and its first refresh says there is nothing to read', async () => {
    const p = await mount();
    writeFileSync(join(dir, 'empty.ics'), '');
    platform.openAnswers.push(join(dir, 'empty.ics'));
    await p.click('[data-sub-action="file"]');
    expect(p.toasts).toEqual(['已导入 · empty', NO_CONTENT]);
    expect(rows(p)).toEqual([['empty', '本地内容 · 从未刷新']]);
  });
});

describe('refresh', () => {
  async function withAddress(p: PageHost, n = 1): Promise<void> {
    for (let i = 0; i < n; i++) {
      server.answer({ status: 200, headers: { ETag: '"v1"' }, body: TWO });
      await type(p, 'url', `https://c${i}.example.com/a.ics`);
      await p.click('[data-sub-action="add"]');
    }
  }

  it('one at a time: the running row reads 刷新中…, every refresh and both adds disabled, delete stays', async () => {
    const p = await mount();
    await withAddress(p, 2);
    const release = server.hold();
    await p.click('[data-sub-id] [data-sub-action="refresh"]');
    expect(buttonStates(p)).toEqual([
      ['refresh', '刷新中…', true],
      ['delete', '删除', false],
      ['refresh', '立即刷新', true],
      ['delete', '删除', false],
      ['add', '添加订阅', true],
      ['file', '导入 .ics 文件', true],
    ]);
    expect(p.$('section').getAttribute('aria-busy')).toBe('true');
    // A second refresh asked for meanwhile does nothing.
    await act(async () => {
      p.$$('[data-sub-action="refresh"]')[1].click();
    });
    expect(server.sent).toHaveLength(3);
    release({
      status: 200,
      headers: { ETag: '"v2"' },
      body: calendar(['standup', '站会', 1, 9], ['review', '评审', 2, 14], ['new', '新增', 3, 10]),
    });
    await p.settle();
    expect(p.toasts.at(-1)).toBe('已导入 1 条，跳过重复 2 条');
    expect(stored(p)[0].etag).toBe('"v2"');
    expect(buttonStates(p).every(([a, , d]) => a === 'delete' || d === false)).toBe(true);
    expect(p.$('section').getAttribute('aria-busy')).toBe('false');
  });

  it('a text without events: the import says so and the last refresh stays', async () => {
    const p = await mount();
    await withAddress(p);
    const before = stored(p)[0];
    server.answer({ status: 200, headers: { ETag: '"v9"' }, body: '<html>error</html>' });
    await p.click('[data-sub-action="refresh"]');
    expect(p.toasts.at(-1)).toBe('没解析到事件（检查是否贴了 VCALENDAR 正文）');
    expect(stored(p)[0]).toEqual(before);
  });

  it('a database failure during the import frees the card and says so; the tasks inserted stay', async () => {
    const p = await mount();
    await withAddress(p);
    server.answer({ status: 200, body: calendar(['a', 'A', 1, 8], ['b', 'B', 1, 9], ['c', 'C', 1, 10]) });
    const insert = p.repo.tasks.insert.bind(p.repo.tasks);
    let calls = 0;
    vi.spyOn(p.repo.tasks, 'insert').mockImplementation(async (t) =>
      ++calls === 2 ? Promise.reject(new Error('SQLITE_FULL')) : insert(t),
    );
    const synced = stored(p)[0].lastSyncAt;
    await p.click('[data-sub-action="refresh"]');
    expect(p.toasts.at(-1)).toBe('刷新失败，请重试');
    expect(logs()).toContain('[SubscriptionCard] refresh failed: SQLITE_FULL');
    expect(tasks(p).map((t) => t.title)).toEqual(['A', '站会', '评审']);
    expect(stored(p)[0].lastSyncAt).toBe(synced);
    expect(buttonStates(p).every(([, , d]) => d === false)).toBe(true);
  });

  it('a local subscription whose text is gone asks for it again, and is freed', async () => {
    const p = await mount();
    const created = await p.repo.subscriptions.createSubscription('本地', '', 'brand');
    await p.bump();
    await p.click('[data-sub-action="refresh"]');
    expect(p.toasts).toEqual([NO_CONTENT]);
    expect(created).not.toBeNull();
    expect(buttonStates(p).every(([, , d]) => d === false)).toBe(true);
  });

  it('leaving the sub-page mid-refresh: the import, its message and its bump still happen', async () => {
    const p = await mount();
    await withAddress(p);
    const release = server.hold();
    await p.click('[data-sub-action="refresh"]');
    shown = false;
    await p.bump();
    const bumps = p.bumps();
    release({ status: 200, body: calendar(['later', '稍后', 4, 9]) });
    await p.settle();
    expect(p.toasts.at(-1)).toBe('已导入 1 条');
    expect(p.bumps()).toBe(bumps + 1);
    expect(tasks(p).map((t) => t.title)).toContain('稍后');
  });
});

describe('the list', () => {
  it('a late answer of an older load never overwrites a newer one', async () => {
    const p = await mount();
    await p.repo.subscriptions.createSubscription('一', '', 'brand');
    const real = p.repo.subscriptions.listSubscriptions.bind(p.repo.subscriptions);
    let releaseOld!: () => void;
    const oldAnswer = await real();
    vi.spyOn(p.repo.subscriptions, 'listSubscriptions')
      .mockImplementationOnce(() => new Promise((res) => (releaseOld = () => res(oldAnswer))))
      .mockImplementation(real);
    await p.bump();
    await p.repo.subscriptions.createSubscription('二', '', 'success');
    await p.bump();
    expect(rows(p).map((r) => r[0])).toEqual(['一', '二']);
    releaseOld();
    await p.settle();
    expect(rows(p).map((r) => r[0])).toEqual(['一', '二']);
  });

  it('a failing load is logged and keeps what was shown', async () => {
    const p = await mount();
    await p.repo.subscriptions.createSubscription('一', '', 'brand');
    await p.bump();
    vi.spyOn(p.repo.subscriptions, 'listSubscriptions').mockRejectedValue(new Error('database is locked'));
    await p.bump();
    expect(rows(p).map((r) => r[0])).toEqual(['一']);
    expect(logs()).toContain('[SubscriptionCard] load failed: database is locked');
    expect(p.toasts).toEqual([]);
  });
});

describe('delete', () => {
  it('asks first; cancel and Escape keep it; confirm deletes the row and its text and keeps the tasks', async () => {
    const p = await mount();
    await type(p, 'paste', TWO);
    await p.click('[data-sub-action="add"]');
    const id = stored(p)[0].id;
    await p.click('[data-sub-action="delete"]');
    expect(p.text('.modal__title')).toBe('删除订阅');
    expect(p.text('.modal__msg')).toBe('删除「未命名订阅」后不再刷新，已导入的任务会保留。');
    expect(p.text('.modal__btn--danger')).toBe('删除');
    await p.click('.modal__btn:not(.modal__btn--danger)');
    expect(p.has('.modal')).toBe(false);
    await p.click('[data-sub-action="delete"]');
    await act(async () => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    await p.settle();
    expect(p.has('.modal')).toBe(false);
    expect(stored(p)).toHaveLength(1);

    await p.click('[data-sub-action="delete"]');
    await p.click('.modal__btn--danger');
    expect(p.toasts.at(-1)).toBe('已删除订阅（已导入的任务保留）');
    expect(stored(p)).toEqual([]);
    expect(localStorage.getItem(icsCacheKey(id))).toBeNull();
    expect(tasks(p)).toHaveLength(2);
    expect(p.text('.card__label')).toBe('订阅日历 · 0');
  });

  it('a row already gone: 删除失败, and its text is removed all the same', async () => {
    const p = await mount();
    await type(p, 'paste', TWO);
    await p.click('[data-sub-action="add"]');
    const id = stored(p)[0].id;
    await p.click('[data-sub-action="delete"]');
    await p.repo.subscriptions.deleteSubscription(id);
    await p.click('.modal__btn--danger');
    expect(p.toasts.at(-1)).toBe('删除失败');
    expect(localStorage.getItem(icsCacheKey(id))).toBeNull();
  });
});
