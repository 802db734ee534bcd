// @vitest-environment happy-dom
// The anniversary card over a real SQLite file: adding, editing and deleting solar and lunar
// entries with their toasts, the lunar preview, the limits, and the two kept dates: a lunar
// day 30 stays day 30 in the stored row, and birthdays before 1970 are accepted and edited.
import { act, cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatMonthDay } from '../../data/dates';
import type { RepoFacade } from '../../data/bootstrap';
import { local, useTimeZone } from '../../data/testing/harness';
import type { Anniversary } from '../../data/task';
import { lunarPartsOf, nextLunarDate } from '../../data/anniversary';
import { mountPage, type PageHost } from '../app/testing/host';
import { AnniversaryCard } from './AnniversaryCard';

useTimeZone('Asia/Shanghai');

const NOW = () => local(2026, 12, 14, 9, 0);
let h: PageHost | null = null;

interface Row {
  id: number;
  title: string;
  date: number;
  yearly: number;
  remind_days: number;
  created_at: number;
  reminder_id: number;
  calendar_type: number;
  lunar_leap: number;
}

async function open(options: Parameters<typeof mountPage>[1] = {}) {
  h = await mountPage(AnniversaryCard, options);
  return h;
}

const stored = (p: PageHost) => p.db.conn.select<Row[]>('SELECT * FROM anniversaries ORDER BY id');

async function input(p: PageHost, css: string, value: string, type: 'input' | 'change' = 'input') {
  const el = p.$<HTMLInputElement | HTMLSelectElement>(css);
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event(type, { bubbles: true }));
  });
  await p.advance();
}

/** Opens the form for a new entry and fills it. */
async function fill(p: PageHost, f: { title: string; date?: string; yearly?: boolean; lunar?: [number, number, boolean] }) {
  if (p.$$('[data-anniv-form]').length === 0) await p.click('[data-anniv-add]');
  await input(p, '[data-anniv-title]', f.title);
  if (f.lunar) {
    await p.click('[data-cal="lunar"]');
    await input(p, '[data-lunar-month]', String(f.lunar[0]), 'change');
    await input(p, '[data-lunar-day]', String(f.lunar[1]), 'change');
    if ((p.$('[data-lunar-leap]').getAttribute('data-lunar-leap') === '1') !== f.lunar[2]) await p.click('[data-lunar-leap]');
  } else {
    if (f.date !== undefined) await input(p, '[data-solar-date]', f.date);
    if (f.yearly !== undefined && (p.$('[data-anniv-yearly]').getAttribute('aria-pressed') === 'true') !== f.yearly) {
      await p.click('[data-anniv-yearly]');
    }
  }
}

const rowOf = (p: PageHost, id: number) => p.$(`[data-anniv-id="${id}"]`);
const details = (p: PageHost, id: number) => rowOf(p, id).querySelector('.setting-row__value')!.textContent;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW() });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the list', () => {
  it('empty: the count, the hint, the add button and the footnote', async () => {
    const p = await open();
    expect(p.text('.card__label')).toBe('倒计时 · 0');
    expect(p.text('.anniv__hint')).toBe(
      '还没有倒计时。生日、周年、考试日都可以放这里，勾了「每年重复」的会一直往后滚； 农历生日选「农历」，每年按农历月日滚动。',
    );
    expect(p.text('[data-anniv-add]')).toBe('新增倒计时');
    expect(p.text('.footnote')).toBe(
      '目标日按本地日算；2 月 29 日在平年顺延到 2 月 28 日（闰年仍是 29 日）。农历条目按农历月日每年滚动，闰月按平月处理。',
    );
  });

  it('shows rows soonest first with dates, lunar text, year count and the past in its own style', async () => {
    const p = await open();
    const repo = p.repo.anniversaries;
    const add = (a: Partial<Anniversary>) =>
      repo.insertAnniversary({
        id: 0,
        title: '',
        date: 0,
        yearly: false,
        remindDays: 3,
        createdAt: NOW(),
        reminderId: -1,
        calendarType: 0,
        lunarLeap: 0,
        ...a,
      });
    await add({ title: '考试', date: local(2026, 12, 20) });
    await add({ title: '结婚纪念日', date: local(2020, 12, 15), yearly: true });
    await add({ title: '交房', date: local(2026, 12, 1) });
    await add({ title: '奶奶生日', date: local(2026, 9, 25), yearly: true, calendarType: 1 });
    await p.bump();
    expect(p.text('.card__label')).toBe('倒计时 · 4');
    expect(p.$$('.anniv__title').map((e) => e.textContent)).toEqual(['结婚纪念日', '考试', '奶奶生日', '交房']);
    expect(p.$$('.anniv-days').map((e) => e.textContent)).toEqual([
      '明天',
      '还有 6 天',
      `还有 ${(local(2027, 9, 15) - local(2026, 12, 14)) / 86_400_000} 天`,
      '已过 13 天',
    ]);
    expect(p.$$('.anniv-days--past').map((e) => e.textContent)).toEqual(['已过 13 天']);
    const lunarRow = p.$$('.setting-row__value')[2];
    expect(lunarRow.textContent).toBe('2027年9月15日 · 农历8月15日 · 每年 · 第 2 年');
    expect(lunarRow.getAttribute('data-anniv-subtitle')).toBe('农历8月15日');
    expect(p.$$('.setting-row__value')[0].textContent).toBe('2026年12月15日 · 每年 · 第 7 年');
    expect(p.$$('.setting-row__value')[0].getAttribute('data-anniv-subtitle')).toBe('');
    // Colours follow the stored order: brand, success, warning, danger.
    expect(p.$$('.anniv__row .dot').map((d) => (d as HTMLElement).style.background)).toEqual([
      'var(--success)',
      'var(--brand)',
      'var(--danger)',
      'var(--warning)',
    ]);
  });

  it('a failed load keeps the list and logs it', async () => {
    let fail = false;
    const p = await open({
      wrapRepo: (base: RepoFacade) => {
        const anniversaries = Object.create(base.anniversaries) as RepoFacade['anniversaries'];
        anniversaries.listAnniversaries = () =>
          fail ? Promise.reject(new Error('disk I/O error')) : base.anniversaries.listAnniversaries();
        return { ...base, anniversaries };
      },
    });
    await fill(p, { title: '考试', date: '2026-12-20', yearly: false });
    await p.click('[data-anniv-save]');
    expect(p.$$('.anniv__row')).toHaveLength(1);
    fail = true;
    await p.bump();
    expect(p.$$('.anniv__row')).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[AnniversaryCard\] load failed: .*disk I\/O error/));
  });
});

describe('solar entries', () => {
  it('a birthday before 1970 is added, shown, edited with its date in the control, and kept', async () => {
    const p = await open();
    await p.click('[data-anniv-add]');
    expect(document.activeElement).toBe(p.$('[data-anniv-title]'));
    expect(p.$<HTMLInputElement>('[data-solar-date]').value).toBe('2026-12-14');
    expect(p.$('[data-solar-date]').getAttribute('min')).toBe('1900-01-01');
    expect(p.$('[data-cal="solar"]').className).toBe('on');
    expect(p.$('[data-anniv-yearly]').getAttribute('aria-pressed')).toBe('true');
    expect(p.text('[data-anniv-save]')).toBe('添加');
    await fill(p, { title: '  爸爸生日 ', date: '1965-03-10' });
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['已保存 · 爸爸生日']);
    expect(p.bumps()).toBe(1);
    const [row] = await stored(p);
    expect(row).toMatchObject({
      title: '爸爸生日',
      date: local(1965, 3, 10),
      yearly: 1,
      remind_days: 3,
      reminder_id: -1,
      calendar_type: 0,
      lunar_leap: 0,
      created_at: NOW(),
    });
    expect(row.date).toBeLessThan(0);
    expect(p.$$('[data-anniv-form]')).toHaveLength(0);
    expect(details(p, row.id)).toBe('2027年3月10日 · 每年 · 第 63 年');
    expect(rowOf(p, row.id).querySelector('.anniv-days')!.textContent).toBe('还有 86 天');

    await p.click(`[data-anniv-id="${row.id}"] [data-anniv-edit]`);
    expect(p.$('[data-anniv-form]').getAttribute('data-anniv-form')).toBe('edit');
    expect(p.$<HTMLInputElement>('[data-solar-date]').value).toBe('1965-03-10');
    expect(p.$<HTMLInputElement>('[data-anniv-title]').value).toBe('爸爸生日');
    expect(p.text('[data-anniv-save]')).toBe('保存');
    await input(p, '[data-anniv-title]', '老爸生日');
    vi.setSystemTime(NOW() + 3_600_000);
    await p.click('[data-anniv-save]');
    expect(p.toasts.at(-1)).toBe('已保存 · 老爸生日');
    expect(await stored(p)).toEqual([{ ...row, title: '老爸生日' }]);
  });

  it.each([
    ['an empty date', ''],
    ['a date before 1900', '1899-12-31'],
    ['a day the month lacks', '2025-02-29'],
  ])('%s is refused with 请选一个有效日期', async (_name, date) => {
    const p = await open();
    await fill(p, { title: '某天', date });
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['请选一个有效日期']);
    expect(await stored(p)).toEqual([]);
    expect(p.$<HTMLInputElement>('[data-anniv-title]').value).toBe('某天');
  });

  it('titles: spaces only are refused, 30 characters pass; Escape closes, Enter saves unless composing', async () => {
    const p = await open();
    await fill(p, { title: '   ', date: '2027-01-01' });
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['名称需 1–30 字']);
    expect(p.$('[data-anniv-title]').getAttribute('maxlength')).toBe('30');
    await input(p, '[data-anniv-title]', '一'.repeat(30));
    fireEvent.keyDown(p.$('[data-anniv-title]'), { key: 'Enter', isComposing: true });
    await p.advance();
    expect(await stored(p)).toEqual([]);
    fireEvent.keyDown(p.$('[data-anniv-title]'), { key: 'Enter' });
    await p.advance();
    expect((await stored(p)).map((r) => r.title)).toEqual(['一'.repeat(30)]);
    await p.click('[data-anniv-add]');
    await input(p, '[data-anniv-title]', '不存');
    fireEvent.keyDown(p.$('[data-anniv-title]'), { key: 'Escape' });
    await p.advance();
    expect(p.$$('[data-anniv-form]')).toHaveLength(0);
    expect(await stored(p)).toHaveLength(1);
  });

  it('a one-off entry in the past stays, in the past style, below the upcoming ones', async () => {
    const p = await open();
    await fill(p, { title: '搬家', date: '2026-11-01', yearly: false });
    await p.click('[data-anniv-save]');
    await fill(p, { title: '体检', date: '2027-01-05', yearly: false });
    await p.click('[data-anniv-save]');
    expect(p.$$('.anniv__title').map((e) => e.textContent)).toEqual(['体检', '搬家']);
    expect(p.$$('.anniv-days').map((e) => [e.textContent, e.classList.contains('anniv-days--past')])).toEqual([
      ['还有 22 天', false],
      ['已过 43 天', true],
    ]);
  });
});

describe('lunar entries', () => {
  it('a lunar birthday stores its next date and shows the next solar date with the lunar text', async () => {
    const p = await open();
    await p.click('[data-anniv-add]');
    await p.click('[data-cal="lunar"]');
    // The form opens at today's lunar month and day.
    const today = lunarPartsOf(NOW())!;
    expect([p.$<HTMLSelectElement>('[data-lunar-month]').value, p.$<HTMLSelectElement>('[data-lunar-day]').value]).toEqual([
      String(today.month),
      String(today.day),
    ]);
    expect(p.$$('[data-anniv-yearly]')).toHaveLength(0);
    expect(p.$$('[data-lunar-month] option').map((o) => o.textContent)).toHaveLength(12);
    expect(p.$$('[data-lunar-day] option').at(-1)!.textContent).toBe('30 日');
    await fill(p, { title: '妈妈生日', lunar: [8, 15, false] });
    const next = nextLunarDate(8, 15, false, NOW())!;
    expect(next.date).toBe(local(2027, 9, 15));
    expect(p.text('[data-lunar-preview]')).toBe('下一次：9月15日 · 农历8月15日 · 农历条目按每年滚动');
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['已保存 · 妈妈生日']);
    const [row] = await stored(p);
    expect(row).toMatchObject({ date: next.date, yearly: 1, calendar_type: 1, lunar_leap: 0 });
    expect(details(p, row.id)).toBe('2027年9月15日 · 农历8月15日 · 每年');
    // Editing opens in lunar mode at the stored month and day; 公历 shows the stored date.
    await p.click(`[data-anniv-id="${row.id}"] [data-anniv-edit]`);
    expect(p.$('[data-cal="lunar"]').getAttribute('aria-pressed')).toBe('true');
    expect([p.$<HTMLSelectElement>('[data-lunar-month]').value, p.$<HTMLSelectElement>('[data-lunar-day]').value]).toEqual(['8', '15']);
    await p.click('[data-cal="solar"]');
    expect(p.$<HTMLInputElement>('[data-solar-date]').value).toBe('2027-09-15');
  });

  it('day 30 in a 29-day month: the occurrence is clamped, the stored date keeps day 30', async () => {
    const p = await open();
    await fill(p, { title: '除夕', lunar: [12, 30, false] });
    const next = nextLunarDate(12, 30, false, NOW())!;
    expect(next.clamped).toBe(true);
    expect(p.text('[data-lunar-preview]')).toBe(
      `下一次：${formatMonthDay(next.date)} · 农历12月29日 · 该月无 30 日，按当月最后一天 · 农历条目按每年滚动`,
    );
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['该农历月没有 30 日，已按当月最后一天', '已保存 · 除夕']);
    const [row] = await stored(p);
    expect(lunarPartsOf(row.date)).toEqual({ month: 12, day: 30, leap: false });
    expect(row).toMatchObject({ calendar_type: 1, lunar_leap: 0, yearly: 1 });
    // The list shows this year's last day of the month, and no year count from a later date.
    const d = new Date(next.date);
    expect(details(p, row.id)).toBe(`${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 · 农历12月29日 · 每年`);
    // Editing shows day 30 again, and saving unchanged keeps it.
    await p.click(`[data-anniv-id="${row.id}"] [data-anniv-edit]`);
    expect(p.$<HTMLSelectElement>('[data-lunar-day]').value).toBe('30');
    await p.click('[data-anniv-save]');
    expect(lunarPartsOf((await stored(p))[0].date)!.day).toBe(30);
  });

  it('a leap month the year lacks falls back to the ordinary month, with both notes when also clamped', async () => {
    vi.setSystemTime(local(2025, 12, 12, 9));
    const p = await open();
    await fill(p, { title: '闰二月', lunar: [2, 30, true] });
    expect(p.$('[data-lunar-leap]').getAttribute('aria-pressed')).toBe('true');
    expect(p.text('[data-lunar-preview]')).toBe(
      '下一次：4月16日 · 农历2月29日 · 该年无闰2月，按平月 · 该月无 30 日，按当月最后一天 · 农历条目按每年滚动',
    );
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['该农历年没有闰2月，已按平月计算', '已保存 · 闰二月']);
    const [row] = await stored(p);
    expect(row.lunar_leap).toBe(0);
    expect(lunarPartsOf(row.date)).toEqual({ month: 2, day: 30, leap: false });
  });

  it('a leap month that exists is kept as a leap entry', async () => {
    vi.setSystemTime(local(2025, 6, 1, 9));
    const p = await open();
    await fill(p, { title: '闰六月', lunar: [6, 10, true] });
    expect(p.text('[data-lunar-preview]')).toBe('下一次：8月3日 · 农历6月10日（闰） · 农历条目按每年滚动');
    await p.click('[data-anniv-save]');
    const [row] = await stored(p);
    expect([row.date, row.lunar_leap]).toEqual([local(2025, 8, 3), 1]);
    expect(p.$('[data-anniv-subtitle]').getAttribute('data-anniv-subtitle')).toBe('农历6月10日（闰）');
  });
});

describe('limits, failures and deletion', () => {
  const seed = async (p: PageHost, n: number, more: Partial<Anniversary> = {}) => {
    for (let i = 0; i < n; i++) {
      await p.repo.anniversaries.insertAnniversary({
        id: 0,
        title: `第${i}`,
        date: local(2027, 1, 1 + (i % 28)),
        yearly: false,
        remindDays: 3,
        createdAt: NOW() + i,
        reminderId: -1,
        calendarType: 0,
        lunarLeap: 0,
        ...more,
      });
    }
    await p.bump();
  };

  it('50 rows disable the add button; with a hidden row the count refuses the 51st', async () => {
    const p = await open();
    await seed(p, 50);
    expect(p.$<HTMLButtonElement>('[data-anniv-add]').disabled).toBe(true);
    await p.db.conn.execute('UPDATE anniversaries SET date = 0 WHERE id = 1');
    await p.bump();
    expect(p.text('.card__label')).toBe('倒计时 · 49');
    expect(p.$<HTMLButtonElement>('[data-anniv-add]').disabled).toBe(false);
    await fill(p, { title: '再来一条', date: '2027-02-01' });
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['最多 50 条']);
    expect(await stored(p)).toHaveLength(50);
    expect(p.$<HTMLButtonElement>('[data-anniv-save]').disabled).toBe(false);
  });

  it('a write that reports no change says 保存失败 and keeps the form and its input', async () => {
    const p = await open({
      wrapRepo: (base) => {
        const anniversaries = Object.create(base.anniversaries) as RepoFacade['anniversaries'];
        anniversaries.insertAnniversary = async () => 0;
        return { ...base, anniversaries };
      },
    });
    await fill(p, { title: '考试', date: '2027-01-05' });
    await p.click('[data-anniv-save]');
    expect(p.toasts).toEqual(['保存失败']);
    expect(p.bumps()).toBe(0);
    expect(p.$<HTMLInputElement>('[data-anniv-title]').value).toBe('考试');
    expect(p.$<HTMLButtonElement>('[data-anniv-save]').disabled).toBe(false);
  });

  it('the save button is disabled while a save runs, and a second save is ignored', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const p = await open({
      wrapRepo: (base) => {
        const anniversaries = Object.create(base.anniversaries) as RepoFacade['anniversaries'];
        anniversaries.insertAnniversary = async (a) => {
          await gate;
          return base.anniversaries.insertAnniversary(a);
        };
        return { ...base, anniversaries };
      },
    });
    await fill(p, { title: '考试', date: '2027-01-05' });
    await p.click('[data-anniv-save]');
    expect(p.$<HTMLButtonElement>('[data-anniv-save]').disabled).toBe(true);
    fireEvent.keyDown(p.$('[data-anniv-title]'), { key: 'Enter' });
    release();
    await p.advance();
    expect(await stored(p)).toHaveLength(1);
    expect(p.toasts).toEqual(['已保存 · 考试']);
  });

  it('delete asks first; cancel keeps the row, confirm removes it', async () => {
    const p = await open();
    await fill(p, { title: '考试', date: '2027-01-05' });
    await p.click('[data-anniv-save]');
    const [row] = await stored(p);
    await p.click(`[data-anniv-id="${row.id}"] [data-anniv-delete]`);
    expect(p.text('.modal__title')).toBe('删除倒计时');
    expect(p.text('.modal__msg')).toBe('「考试」删除后不可恢复。');
    expect(p.$('.modal__btn--danger').textContent).toBe('删除');
    await p.click('.modal__btn:not(.modal__btn--danger)');
    expect(p.$$('.modal')).toHaveLength(0);
    expect(await stored(p)).toHaveLength(1);
    await p.click(`[data-anniv-id="${row.id}"] [data-anniv-delete]`);
    await p.click('.modal__btn--danger');
    expect(p.toasts.at(-1)).toBe('已删除「考试」');
    expect(await stored(p)).toEqual([]);
    expect(p.$$('.anniv__row')).toHaveLength(0);
    expect(p.text('.card__label')).toBe('倒计时 · 0');
  });

  it('a delete that reports no change says 删除失败', async () => {
    const p = await open({
      wrapRepo: (base) => {
        const anniversaries = Object.create(base.anniversaries) as RepoFacade['anniversaries'];
        anniversaries.deleteAnniversary = async () => false;
        return { ...base, anniversaries };
      },
    });
    await fill(p, { title: '考试', date: '2027-01-05' });
    await p.click('[data-anniv-save]');
    await p.click('[data-anniv-delete]');
    await p.click('.modal__btn--danger');
    expect(p.toasts.at(-1)).toBe('删除失败');
    expect(p.$$('.anniv__row')).toHaveLength(1);
  });
});
