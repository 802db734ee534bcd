// @vitest-environment happy-dom
// The task edit page over a real database file: what it shows, what its save and delete write,
// and the three faults it must not have (a delivered reminder armed again, a failed delete
// reported as done, a follow-up interval dropped).
import { cleanup, fireEvent } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { placeholderReminderPort, type ReminderPort } from '../../data/reminderPort';
import { defaultTask, type Task } from '../../data/task';
import { openTestDb, type TestDb } from '../../data/testing/harness';
import type { AppContextValue } from '../app/appContext';
import { mountPage } from '../app/testing/host';
import { dateFieldText, timeFieldText } from '../cards/fields';
import { TaskEdit } from './TaskEdit';

const at = (m: number, d: number, h = 0, mi = 0) => new Date(2025, m - 1, d, h, mi, 0, 0).getTime();

let t: TestDb;

beforeEach(async () => {
  t = await openTestDb();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  localStorage.clear();
});

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  await t.close();
});

async function seed(fields: Partial<Task>): Promise<number> {
  const id = await t.repo.insert({ ...defaultTask(Date.now()), ...fields });
  expect(id).toBeGreaterThan(0);
  return id;
}

const row = (id: number) => t.repo.queryById(id);
const toastsOf = (ctx: AppContextValue) => (ctx.toast as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0] as string);

/** The editor of the task (0: a new one) over the test's database, on the real clock, once it shows. */
async function mount(taskId: number, options: { draftDay?: number; ctx?: Partial<AppContextValue>; active?: boolean } = {}) {
  const onClose = vi.fn();
  const page = await mountPage(() => <TaskEdit taskId={taskId} draftDay={options.draftDay ?? 0} onClose={onClose} />, {
    timers: 'real',
    db: t,
    context: { reminder: placeholderReminderPort(), ...options.ctx },
    active: options.active,
  });
  const byText = (css: string, text: string) => {
    const el = page.$$(css).find((e) => e.textContent === text);
    if (!el) throw new Error(`no ${css} reading ${text}`);
    return el;
  };
  if (taskId > 0) await page.until(() => expect(page.q('.edit__stack')).not.toBeNull());
  return Object.assign(page, { onClose, byText });
}

type Mounted = Awaited<ReturnType<typeof mount>>;

const typeInto = (el: Element | null, value: string) => fireEvent.input(el!, { target: { value } });
/** Types into a date or time field and leaves it (a browser sends focusout with the blur; the kit's portal setup listens for it). */
const changeField = (el: Element | null, value: string) => {
  fireEvent.input(el!, { target: { value } });
  fireEvent.focusOut(el!);
};
const enter = (el: Element | null) => fireEvent.keyDown(el!, { key: 'Enter' });
const saveKey = (key = 's') => fireEvent.keyDown(window, { key, ctrlKey: true, metaKey: true });
const fieldInput = (m: Mounted, label: string) => {
  const lab = m.byText('.field__label', label) as HTMLLabelElement;
  return m.q<HTMLInputElement>('#' + CSS.escape(lab.htmlFor));
};

describe('opening and saving', () => {
  it('shows the stored task and writes back exactly what was changed', async () => {
    const due = at(6, 12, 11);
    const id = await seed({
      title: '写周报',
      note: '周五前',
      dueAt: due,
      startAt: at(6, 12, 10),
      priority: 1,
      categoryId: 2,
      remindMinutes: 15,
    });
    await t.repo.setTaskTags(id, ['工作'], 1);
    const m = await mount(id);
    expect(m.q('.edit__title')!.textContent).toBe('编辑任务');
    expect(m.q<HTMLInputElement>('.title-input')!.value).toBe('写周报');
    expect(m.q<HTMLTextAreaElement>('.edit__note')!.value).toBe('周五前');
    expect(fieldInput(m, '日期')!.value).toBe('2025-06-12');
    expect(fieldInput(m, '时间')!.value).toBe('11:00');
    expect(fieldInput(m, '开始时间')!.value).toBe('10:00');
    expect(m.$$('.tag-row__name').map((e) => e.textContent)).toEqual(['#工作']);
    await m.until(() => expect(m.q('section[aria-label="分类"] .card__label')!.textContent).toBe('分类 · 生活'));
    expect(m.byText('.chip-btn', '高').getAttribute('aria-pressed')).toBe('true');
    expect(m.byText('.chip-btn', '提前15分钟').getAttribute('aria-pressed')).toBe('true');

    typeInto(m.q('.title-input'), '  写月报 ');
    changeField(fieldInput(m, '时间'), '14:30');
    fireEvent.click(m.byText('.chip-btn', '每天'));
    fireEvent.click(m.byText('.chip-btn', '紧急'));
    fireEvent.click(m.byText('.chip-btn', '10 分钟'));
    fireEvent.click(m.byText('.chip-btn', '学习'));
    fireEvent.click(m.q('.tag-row')!);
    typeInto(m.q('input[aria-label="标签"]'), '汇报');
    enter(m.q('input[aria-label="标签"]'));
    fireEvent.click(m.byText('.edit__head-btn', '保存'));

    await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
    expect(m.ctx.bump).toHaveBeenCalledTimes(1);
    expect(await row(id)).toMatchObject({
      title: '写月报',
      note: '周五前',
      dueAt: at(6, 12, 14, 30),
      // The start is still before the later due, so it stays.
      startAt: at(6, 12, 10),
      isAllDay: false,
      repeatRule: 'd:1::0',
      priority: 0,
      categoryId: 3,
      remindMinutes: 15,
      // Stored although `update` leaves the follow-up interval alone.
      nagMinutes: 10,
    });
    expect(await t.repo.listTagNames(id)).toEqual(['汇报']);
  });

  it('a new task for a proposed day saved untouched is all-day at 00:00, priority 2, nothing else', async () => {
    const m = await mount(0, { draftDay: at(6, 12, 15) });
    expect(m.q('.edit__title')!.textContent).toBe('新建任务');
    expect(document.activeElement).toBe(m.q('.title-input'));
    expect(m.q('.edit__delete')).toBeNull();
    expect(m.q('section[aria-label="子任务"]')).toBeNull();
    typeInto(m.q('.title-input'), '交电费');
    fireEvent.click(m.byText('.chip-btn', '提前5分钟'));
    fireEvent.click(m.byText('.chip-btn', '30 分钟'));
    saveKey('S');
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    const all = await t.repo.queryAllForExport();
    expect(all).toHaveLength(1);
    expect(all[0]).toMatchObject({
      title: '交电费',
      dueAt: at(6, 12),
      startAt: 0,
      isAllDay: true,
      remindMinutes: 5,
      nagMinutes: 30,
      repeatRule: '',
      priority: 2,
      categoryId: 0,
      parentId: 0,
    });
  });

  it('date and time fields show fixed forms, take typed values, and drop what is not a date or time', async () => {
    const id = await seed({ title: '看牙', dueAt: at(6, 12, 9, 5), isAllDay: false });
    const m = await mount(id);
    const date = fieldInput(m, '日期')!;
    const time = fieldInput(m, '时间')!;
    expect([date.value, time.value]).toEqual(['2025-06-12', '09:05']);
    changeField(date, '2025-6-1'); // not a whole date: the field shows the due again
    expect(date.value).toBe('2025-06-12');
    changeField(time, '25:00');
    expect(time.value).toBe('09:05');
    changeField(date, '2025/06/20');
    changeField(time, '7:45');
    expect([date.value, time.value]).toEqual(['2025-06-20', '07:45']);
    // A whole value typed applies at once, before the field is left.
    fireEvent.input(time, { target: { value: '08:15' } });
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.dueAt).toBe(at(6, 20, 8, 15));
  });

  it('refuses a date that does not exist with a short message, and saves nothing from it', async () => {
    const id = await seed({ title: '交房租', dueAt: at(6, 12, 9, 5), isAllDay: false });
    const m = await mount(id);
    const date = fieldInput(m, '日期')!;
    const time = fieldInput(m, '时间')!;
    changeField(date, '2027-02-30'); // not rolled over into 2 March
    expect(date.value).toBe('2025-06-12');
    changeField(date, '2025-04-31');
    changeField(date, '2025-6-1');
    changeField(time, '25:00');
    expect(toastsOf(m.ctx)).toEqual([
      '没有这一天：2027-02-30',
      '没有这一天：2025-04-31',
      '日期请写成 YYYY-MM-DD，例如 2025-03-09',
      '时间请写成 HH:MM，例如 09:30',
    ]);
    // Pressing Enter on it refuses it the same way.
    fireEvent.input(date, { target: { value: '2028-02-30' } });
    enter(date);
    expect(toastsOf(m.ctx).at(-1)).toBe('没有这一天：2028-02-30');
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.dueAt).toBe(at(6, 12, 9, 5));
  });

  it('an empty title shows the error and writes nothing; typing clears the error', async () => {
    const m = await mount(0);
    typeInto(m.q('.title-input'), ' \u3000 ');
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    expect(m.q('.title-error')!.textContent).toBe('标题不能为空');
    typeInto(m.q('.title-input'), 'a');
    expect(m.q('.title-error')).toBeNull();
    expect(await t.repo.queryAllForExport()).toHaveLength(0);
    expect(m.onClose).not.toHaveBeenCalled();
  });

  it('two quick saves write the task once; the button reads 保存中… meanwhile', async () => {
    const m = await mount(0);
    typeInto(m.q('.title-input'), '一次');
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    saveKey();
    expect(m.q('.edit__head-btn--primary')!.textContent).toBe('保存中…');
    expect(m.q<HTMLButtonElement>('.edit__head-btn--primary')!.disabled).toBe(true);
    await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
    expect(await t.repo.queryAllForExport()).toHaveLength(1);
  });

  it('a failed update says 保存失败 and keeps the page open with its edits', async () => {
    const id = await seed({ title: '旧', dueAt: at(6, 12) });
    const m = await mount(id);
    typeInto(m.q('.title-input'), '新');
    await t.repo.deleteTask(id); // deleted by another path meanwhile
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    await m.until(() => expect(toastsOf(m.ctx)).toEqual(['保存失败']));
    expect(m.onClose).not.toHaveBeenCalled();
    expect(m.q<HTMLInputElement>('.title-input')!.value).toBe('新');
    expect(m.q('.edit__head-btn--primary')!.textContent).toBe('保存');
  });

  it('a save the store refused says why and keeps the page open with its edits', async () => {
    const busy = '另一个程序正在使用数据库文件，改动没有保存，请稍后重试';
    const id = await seed({ title: '旧', dueAt: at(6, 12) });
    const m = await mount(id);
    typeInto(m.q('.title-input'), '新');
    // Another program holds the store: the native half's words, then SQLite's.
    t.rec.failWhen = (q) => (q.startsWith('UPDATE tasks') ? `${busy}: database is locked` : null);
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    await m.until(() => expect(toastsOf(m.ctx)).toEqual(['保存失败：' + busy]));
    t.rec.failWhen = null;
    expect(m.onClose).not.toHaveBeenCalled();
    expect(m.q<HTMLInputElement>('.title-input')!.value).toBe('新');
    expect((await row(id))!.title).toBe('旧');
  });

  it('a category no longer listed reads 未分类 with no chip chosen and is saved back unchanged', async () => {
    const id = await seed({ title: '旧分类', categoryId: 99 });
    const m = await mount(id);
    await m.until(() => expect(m.$$('section[aria-label="分类"] .chip-btn').length).toBeGreaterThan(1));
    expect(m.q('section[aria-label="分类"] .card__label')!.textContent).toBe('分类 · 未分类');
    expect(m.$$('section[aria-label="分类"] .chip-btn--active')).toHaveLength(0);
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.categoryId).toBe(99);
  });

  it('a task that is missing on opening says 任务不存在 and closes', async () => {
    const onClose = vi.fn();
    const m = await mountPage(() => <TaskEdit taskId={404} draftDay={0} onClose={onClose} />, {
      timers: 'real',
      db: t,
      context: { reminder: placeholderReminderPort() },
    });
    await m.until(() => expect(onClose).toHaveBeenCalled());
    expect(toastsOf(m.ctx)).toEqual(['任务不存在']);
  });
});

describe('the date card shows what a save stores', () => {
  /** What the date card shows, field by field. */
  const shown = (m: Mounted) => ({
    date: fieldInput(m, '日期')!.value,
    time: fieldInput(m, '时间')!.value,
    allDay: m.byText('.field__label', '全天').parentElement!.querySelector('.field__value')!.textContent,
    start: fieldInput(m, '开始')!.value,
    startTime: fieldInput(m, '开始时间')!.value,
  });
  /** The same fields as the stored row gives them. */
  const stored = (task: Task) => ({
    date: dateFieldText(task.dueAt),
    time: task.isAllDay ? '' : timeFieldText(task.dueAt),
    allDay: task.isAllDay ? '开' : '关',
    start: dateFieldText(task.startAt),
    startTime: timeFieldText(task.startAt),
  });

  const timed = { dueAt: at(6, 12, 11), startAt: at(6, 12, 10), isAllDay: false };
  it.each<[string, Partial<Task>, (m: Mounted) => void, Partial<ReturnType<typeof stored>>]>([
    [
      'undated → dated: the due takes the clock time, the start the default block before it',
      { dueAt: 0, isAllDay: false },
      (m) => changeField(fieldInput(m, '日期'), '2025-06-20'),
      { date: '2025-06-20', allDay: '关', start: '2025-06-20' },
    ],
    [
      'a timed task’s date cleared and typed anew: no start of its own, the default block shows',
      timed,
      (m) => {
        changeField(fieldInput(m, '日期'), '');
        changeField(fieldInput(m, '日期'), '2025-06-20');
      },
      { date: '2025-06-20', allDay: '关', start: '2025-06-20' },
    ],
    [
      'all-day → timed, then a time: the block of 60 minutes before it',
      { dueAt: at(6, 12), isAllDay: true },
      (m) => {
        fireEvent.click(m.byText('.chip-btn', '关闭全天'));
        changeField(fieldInput(m, '时间'), '09:30');
      },
      { date: '2025-06-12', time: '09:30', allDay: '关', start: '2025-06-12', startTime: '08:30' },
    ],
    [
      'all-day → timed at 00:00: no room for a block, no start',
      { dueAt: at(6, 12), isAllDay: true },
      (m) => fireEvent.click(m.byText('.chip-btn', '关闭全天')),
      { date: '2025-06-12', time: '00:00', allDay: '关', start: '', startTime: '' },
    ],
    [
      'timed → all-day: midnight, no time, no start',
      timed,
      (m) => fireEvent.click(m.byText('.chip-btn', '设为全天')),
      { date: '2025-06-12', time: '', allDay: '开', start: '', startTime: '' },
    ],
    [
      'date cleared: nothing dated is left',
      timed,
      (m) => fireEvent.click(m.byText('.field__label', '清除日期')),
      { date: '', time: '', allDay: '关', start: '', startTime: '' },
    ],
    [
      'a timed task stored without a start, saved untouched: the block it gets is shown first',
      { dueAt: at(6, 12, 0, 30), startAt: 0, isAllDay: false },
      () => undefined,
      { date: '2025-06-12', time: '00:30', start: '2025-06-12', startTime: '00:00' },
    ],
    [
      'a start typed on a timed task is kept as typed',
      timed,
      (m) => changeField(fieldInput(m, '开始时间'), '09:15'),
      { start: '2025-06-12', startTime: '09:15' },
    ],
  ])('%s', async (_name, fields, edit, expected) => {
    const id = await seed({ title: '改日期', ...fields });
    const m = await mount(id);
    edit(m);
    const before = shown(m);
    expect(before).toMatchObject(expected);
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
    expect(stored((await row(id))!)).toEqual(before);
  });

  it('follows the stored block length: 120 minutes show and save a start two hours before', async () => {
    localStorage.setItem('mirv.timeblock.minutes', '120');
    const id = await seed({ title: '改日期', dueAt: at(6, 12), isAllDay: true });
    const m = await mount(id);
    fireEvent.click(m.byText('.chip-btn', '关闭全天'));
    changeField(fieldInput(m, '时间'), '09:30');
    expect(shown(m)).toMatchObject({ start: '2025-06-12', startTime: '07:30' });
    fireEvent.click(m.byText('.edit__head-btn', '保存'));
    await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
    expect((await row(id))!.startAt).toBe(at(6, 12, 7, 30));
  });
});

describe('the save key and a page covered by another', () => {
  it('a covered editor keeps what was typed and ignores the save key; on top again it saves', async () => {
    const id = await seed({ title: '草稿', dueAt: at(6, 12) });
    const m = await mount(id);
    typeInto(m.q('.title-input'), '半句话');
    await m.setActive(false); // a new page opened on top
    saveKey();
    await m.settle();
    expect((await row(id))!.title).toBe('草稿');
    expect(m.onClose).not.toHaveBeenCalled();
    await m.setActive(true);
    expect(m.q<HTMLInputElement>('.title-input')!.value).toBe('半句话');
    const other = new KeyboardEvent('keydown', { key: 's', cancelable: true });
    window.dispatchEvent(other); // no modifier: typing, not saving
    expect(other.defaultPrevented).toBe(false);
    const key = new KeyboardEvent('keydown', { key: 's', ctrlKey: true, metaKey: true, cancelable: true });
    window.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(true);
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.title).toBe('半句话');
  });

  it('取消 leaves without writing the page, while subtasks added meanwhile stay', async () => {
    const id = await seed({ title: '父任务', dueAt: at(6, 12), categoryId: 1 });
    const m = await mount(id);
    typeInto(m.q('.title-input'), '不要保存');
    changeField(fieldInput(m, '日期'), '2025-06-20');
    fireEvent.click(m.byText('.chip-btn', '健康'));
    typeInto(m.q('input[aria-label="添加子任务"]'), '买票');
    enter(m.q('input[aria-label="添加子任务"]'));
    await m.until(() => expect(m.$$('.child-row')).toHaveLength(1));
    fireEvent.click(m.byText('.edit__head-btn', '取消'));
    expect(m.onClose).toHaveBeenCalledTimes(1);
    expect(await row(id)).toMatchObject({ title: '父任务', dueAt: at(6, 12), categoryId: 1 });
    const [child] = await t.repo.queryChildren(id);
    // The subtask took the parent's unsaved due and category.
    expect(child).toMatchObject({ title: '买票', parentId: id, dueAt: at(6, 20), categoryId: 4, priority: 2, remindMinutes: -1 });
  });
});

describe('a save while a date or time field holds typed text it has not taken', () => {
  const timed = { title: '改期', dueAt: at(6, 12, 9, 5), startAt: at(6, 12, 8), isAllDay: false };
  /** Saves the way a person does: the save key, or a click on 保存 (whose press would take the focus first). */
  const saveBy = (m: Mounted, way: 'key' | 'button') => {
    if (way === 'key') return void saveKey();
    const button = m.byText('.edit__head-btn', '保存');
    // A press the page does not hold back moves the focus to the button, leaving the field.
    if (fireEvent.mouseDown(button)) button.focus();
    fireEvent.click(button);
  };

  it.each<[string, string, 'key' | 'button', string]>([
    ['日期', '2027-02-29', 'key', '没有这一天：2027-02-29'],
    ['日期', '2027-02-29', 'button', '没有这一天：2027-02-29'],
    ['日期', '2025-6-1', 'key', '日期请写成 YYYY-MM-DD，例如 2025-03-09'],
    ['时间', '25:00', 'key', '时间请写成 HH:MM，例如 09:30'],
    ['时间', '9:7', 'button', '时间请写成 HH:MM，例如 09:30'],
    ['开始', '2025-02-30', 'button', '没有这一天：2025-02-30'],
    ['开始时间', '8点', 'key', '时间请写成 HH:MM，例如 09:30'],
  ])(
    '%s holding %s, saved by %s: the page stays with the message, the field keeps the text and the focus, nothing is written',
    async (label, typed, way, message) => {
      const id = await seed(timed);
      const m = await mount(id);
      typeInto(m.q('.title-input'), '改了标题');
      const field = fieldInput(m, label)!;
      field.focus();
      typeInto(field, typed);
      saveBy(m, way);
      await m.settle();
      expect(toastsOf(m.ctx)).toEqual([message]);
      expect(m.onClose).not.toHaveBeenCalled();
      expect(field.value).toBe(typed);
      expect(document.activeElement).toBe(field);
      expect(await row(id)).toMatchObject({ title: '改期', dueAt: timed.dueAt, startAt: timed.startAt });
      expect(m.q('.edit__head-btn--primary')!.textContent).toBe('保存');
      // Mended in place, the next save takes it.
      typeInto(field, label === '日期' || label === '开始' ? '2025-06-11' : '07:30');
      saveBy(m, way);
      await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
      expect((await row(id))!.title).toBe('改了标题');
    },
  );

  it.each<[string, string, 'key' | 'button', Partial<Task>]>([
    ['日期', '2027-02-28', 'key', { dueAt: new Date(2027, 1, 28, 9, 5).getTime(), startAt: at(6, 12, 8) }],
    ['日期', '2025/06/20', 'button', { dueAt: at(6, 20, 9, 5), startAt: at(6, 12, 8) }],
    ['时间', '10:30', 'key', { dueAt: at(6, 12, 10, 30), startAt: at(6, 12, 8) }],
    ['开始时间', '07:15', 'button', { dueAt: at(6, 12, 9, 5), startAt: at(6, 12, 7, 15) }],
    // An emptied date field, not yet left, clears the date as leaving it would.
    ['日期', '', 'key', { dueAt: 0, startAt: 0, isAllDay: false }],
    ['日期', ' ', 'button', { dueAt: 0, startAt: 0, isAllDay: false }],
  ])('%s holding %j, saved by %s before it is left: the typed value is saved', async (label, typed, way, expected) => {
    const id = await seed(timed);
    const m = await mount(id);
    const field = fieldInput(m, label)!;
    field.focus();
    typeInto(field, typed);
    saveBy(m, way);
    await m.until(() => expect(m.onClose).toHaveBeenCalledTimes(1));
    expect(toastsOf(m.ctx)).toEqual([]);
    expect(await row(id)).toMatchObject(expected);
  });
});

describe('reminder marker', () => {
  const seedDelivered = async () => {
    const due = at(6, 12, 9);
    const id = await seed({ title: '开会', dueAt: due, isAllDay: false, remindMinutes: 0 });
    await t.repo.setReminderId(id, due); // the reminder for 09:00 was delivered
    return { id, due };
  };

  it('the placeholder port answering −1 does not clear the delivered marker', async () => {
    const { id, due } = await seedDelivered();
    const m = await mount(id);
    typeInto(m.q('.title-input'), '开会（改）');
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect(await row(id)).toMatchObject({ title: '开会（改）', reminderId: due });
    expect(toastsOf(m.ctx)).toEqual([]);
  });

  it('a marker the port answers is written back; a port that fails is told and the task stays saved', async () => {
    const { id } = await seedDelivered();
    const sync = vi.fn(async () => ({ ok: false, message: 'no service', reminderId: 4242 }));
    const port: ReminderPort = { ...placeholderReminderPort(), sync };
    const m = await mount(id, { ctx: { reminder: port } });
    typeInto(m.q('.title-input'), '开会 2');
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect(sync).toHaveBeenCalledTimes(1);
    expect(await row(id)).toMatchObject({ title: '开会 2', reminderId: 4242 });
    expect(toastsOf(m.ctx)).toEqual(['提醒未能设置（任务已保存）']);
  });

  it('a port that throws is only logged; the save completes', async () => {
    const { id, due } = await seedDelivered();
    const port: ReminderPort = { ...placeholderReminderPort(), sync: async () => Promise.reject(new Error('down')) };
    const m = await mount(id, { ctx: { reminder: port } });
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.reminderId).toBe(due);
    expect(console.error).toHaveBeenCalledWith('[TaskEdit] reminder sync failed: down');
  });
});

describe('nag interval', () => {
  it('changing the interval of an existing task is stored, and cleared with the reminder', async () => {
    const id = await seed({ title: '吃药', dueAt: at(6, 12, 8), remindMinutes: 0, nagMinutes: 5 });
    let m = await mount(id);
    expect(m.byText('.chip-btn', '5 分钟').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(m.byText('.chip-btn', '30 分钟'));
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.nagMinutes).toBe(30);
    cleanup();

    m = await mount(id);
    expect(m.byText('.chip-btn', '30 分钟').getAttribute('aria-pressed')).toBe('true');
    fireEvent.click(m.byText('.chip-btn', '不提醒'));
    expect(m.q('section[aria-label="催促"] .field__hint')!.textContent).toBe('先设置提醒才能催促');
    expect((m.byText('.chip-btn', '5 分钟') as HTMLButtonElement).disabled).toBe(true);
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect(await row(id)).toMatchObject({ remindMinutes: -1, nagMinutes: 0 });
  });
});

describe('tags', () => {
  it('adds normalised names once, refuses forbidden ones with the toast, and stops at five', async () => {
    const m = await mount(0);
    const input = () => m.q<HTMLInputElement>('input[aria-label="标签"]')!;
    for (const text of ['#工作', '  工作 ', 'Work', 'work', 'a,b', '学习', '你好；', 'x'.repeat(21), '健康', '运动', '阅读', '多余']) {
      typeInto(input(), text);
      enter(input());
      expect(input().value).toBe('');
    }
    expect(m.$$('.tag-row__name').map((e) => e.textContent)).toEqual(['#工作', '#Work', '#学习', '#健康', '#运动']);
    expect(m.q('section[aria-label="标签"] .card__label')!.textContent).toBe('标签 · 5/5');
    expect(input().disabled).toBe(true);
    expect(toastsOf(m.ctx)).toEqual(Array(3).fill('标签最多 20 字，且不能含 # , 、 ;'));

    fireEvent.click(m.$$('.tag-row')[1]!); // remove Work
    expect(input().disabled).toBe(false);
    typeInto(m.q('.title-input'), '带标签');
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    const [task] = await t.repo.queryAllForExport();
    expect(await t.repo.listTagNames(task!.id)).toEqual(['健康', '学习', '工作', '运动'].sort());
  });

  it('Enter while an input method composes adds nothing', async () => {
    const m = await mount(0);
    const input = m.q<HTMLInputElement>('input[aria-label="标签"]')!;
    typeInto(input, 'gongzuo');
    fireEvent.compositionStart(input);
    enter(input);
    expect(m.$$('.tag-row')).toHaveLength(0);
    expect(input.value).toBe('gongzuo');
  });
});

describe('repeat', () => {
  it('the custom editor builds a weekly rule with days and an end; the label and the stored rule follow', async () => {
    const id = await seed({ title: '健身', dueAt: at(6, 12, 19), remindMinutes: -1, repeatRule: 'w:2:5,1:0' });
    const m = await mount(id);
    const label = () => m.q('.edit__rule-label')!.textContent;
    expect(label()).toBe('每2周五一');
    expect(m.$$('section[aria-label="重复"] .chip-btn--active')).toHaveLength(0);
    fireEvent.click(m.byText('.chip-btn', '自定义…'));
    expect(m.byText('.field__label', '每 2 周')).toBeTruthy();
    fireEvent.click(m.q('.chip-btn[aria-label="周三"]')!);
    fireEvent.click(m.q('.chip-btn[aria-label="增加间隔"]')!);
    fireEvent.click(m.byText('.chip-btn', '设置结束'));
    changeField(m.q('.repeat-editor__end'), '2025-12-31');
    expect(m.byText('.field__label', '结束 · 至 2025-12-31')).toBeTruthy();
    fireEvent.click(m.byText('.btn', '应用'));
    expect(m.q('.repeat-editor')).toBeNull();
    expect(label()).toMatch(/^每3周一三五，至/);
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect((await row(id))!.repeatRule).toBe(`w:3:1,3,5:${at(12, 31)}`);
  });

  it('without a due the chips do nothing and the label keeps the rule with the hint', async () => {
    const id = await seed({ title: '每天', dueAt: at(6, 12), isAllDay: true, repeatRule: 'd:1::0' });
    const m = await mount(id);
    expect(m.byText('.chip-btn', '每天').getAttribute('aria-pressed')).toBe('true');
    changeField(fieldInput(m, '日期'), '');
    // Clearing the date through the field keeps the rule text; only "清除日期" resets it.
    expect(m.q('section[aria-label="重复"] .card__label')!.textContent).toBe('重复 · 每天 先设置日期才能重复');
    fireEvent.click(m.byText('.chip-btn', '每月'));
    fireEvent.click(m.byText('.chip-btn', '自定义…'));
    expect(m.q('.repeat-editor')).toBeNull();
    expect(m.byText('.chip-btn', '每天').getAttribute('aria-pressed')).toBe('true');
    saveKey();
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    expect(await row(id)).toMatchObject({ dueAt: 0, repeatRule: '', isAllDay: false });
  });
});

describe('subtasks', () => {
  it('adds, completes and deletes subtasks; the list stays in id order after every change', async () => {
    const id = await seed({ title: '搬家', dueAt: at(6, 12) });
    const m = await mount(id);
    expect(m.q('.edit__no-children')!.textContent).toBe('还没有子任务');
    const input = () => m.q<HTMLInputElement>('input[aria-label="添加子任务"]')!;
    for (const title of ['打包', '订车', '退租']) {
      typeInto(input(), title);
      if (title === '订车') fireEvent.click(m.q('.quickadd__btn')!);
      else enter(input());
      await m.until(() => expect(m.$$('.child-row__title').map((e) => e.textContent)).toContain(title));
      expect(input().value).toBe('');
    }
    const titles = () => m.$$('.child-row__title').map((e) => e.textContent);
    expect(titles()).toEqual(['打包', '订车', '退租']);

    fireEvent.click(m.$$('.child-row__check')[1]!);
    await m.until(() => expect(m.q('section[aria-label="子任务"] .card__label')!.textContent).toBe('子任务 · 1/3'));
    expect(titles()).toEqual(['打包', '订车', '退租']);
    expect(m.$$('.child-row__check')[1]!.getAttribute('aria-label')).toBe('取消完成');
    expect(m.$$('.child-row__title')[1]!.classList.contains('child-row__title--done')).toBe(true);

    fireEvent.click(m.$$('.child-row__delete')[0]!);
    expect(m.q('.modal__title')!.textContent).toBe('删除子任务');
    fireEvent.click(m.byText('.modal__btn', '取消'));
    expect(m.q('.modal')).toBeNull();
    expect(titles()).toHaveLength(3);
    const first = Number(m.$$('.child-row')[0]!.dataset.childId);
    await t.repo.setTaskTags(first, ['标签'], 1);
    fireEvent.click(m.$$('.child-row__delete')[0]!);
    fireEvent.click(m.byText('.modal__btn', '删除'));
    await m.until(() => expect(titles()).toEqual(['订车', '退租']));
    expect(await row(first)).toBeNull();
    expect(await t.repo.listTagNames(first)).toEqual([]);
    expect((await t.repo.queryChildren(id)).map((c) => [c.title, c.done])).toEqual([
      ['订车', true],
      ['退租', false],
    ]);
    // Subtask writes do not raise the data version; the page's save or delete does.
    expect(m.ctx.bump).not.toHaveBeenCalled();
  });

  it('a subtask opened in the editor has no subtask card', async () => {
    const parent = await seed({ title: '父' });
    const child = await seed({ title: '子', parentId: parent });
    const m = await mount(child);
    expect(m.q('section[aria-label="子任务"]')).toBeNull();
    expect(m.q('.edit__delete')).not.toBeNull();
  });
});

describe('delete', () => {
  async function seedTree() {
    const id = await seed({ title: '旅行', dueAt: at(6, 12) });
    const a = await seed({ title: '订酒店', parentId: id });
    const b = await seed({ title: '买机票', parentId: id });
    await t.repo.setTaskTags(id, ['出行'], 1);
    await t.repo.setTaskTags(a, ['预订'], 1);
    return { id, a, b };
  }

  it('through its confirmation removes the task, its subtasks and their tag links', async () => {
    const { id, a, b } = await seedTree();
    const m = await mount(id);
    fireEvent.click(m.byText('.edit__delete', '删除任务'));
    expect(m.q('.modal__title')!.textContent).toBe('删除任务');
    expect(m.q('.modal__msg')!.textContent).toBe('删除后不可恢复，确定删除吗？');
    fireEvent.click(m.byText('.modal__btn', '取消'));
    expect(await row(id)).not.toBeNull();

    fireEvent.click(m.byText('.edit__delete', '删除任务'));
    fireEvent.click(m.byText('.modal__btn--danger', '删除'));
    await m.until(() => expect(m.onClose).toHaveBeenCalled());
    for (const x of [id, a, b]) expect(await row(x)).toBeNull();
    expect(await t.repo.loadAllTaskTagsRaw()).toEqual([]);
    expect(toastsOf(m.ctx)).toEqual(['已删除']);
    expect(m.ctx.bump).toHaveBeenCalledTimes(1);
  });

  it('a delete whose second write fails deletes nothing and says so', async () => {
    const { id, a, b } = await seedTree();
    const m = await mount(id);
    let deletes = 0;
    t.rec.failWhen = (query) => (query.startsWith('DELETE FROM tasks') && ++deletes === 2 ? 'disk I/O error' : null);
    fireEvent.click(m.byText('.edit__delete', '删除任务'));
    fireEvent.click(m.byText('.modal__btn--danger', '删除'));
    await m.until(() => expect(toastsOf(m.ctx)).toEqual(['删除失败']));
    t.rec.failWhen = null;
    expect(m.onClose).not.toHaveBeenCalled();
    expect(m.ctx.bump).not.toHaveBeenCalled();
    // The first subtask's delete went back with the rest.
    for (const x of [id, a, b]) expect(await row(x)).not.toBeNull();
    expect((await t.repo.loadAllTaskTagsRaw()).length).toBe(2);
    expect(m.q<HTMLButtonElement>('.edit__delete')!.disabled).toBe(false);
  });

  it('a failing tag-link write rolls the deleted rows back too', async () => {
    const { id, a } = await seedTree();
    const m = await mount(id);
    t.rec.failWhen = (query) => (query.startsWith('DELETE FROM task_tags') ? 'locked' : null);
    fireEvent.click(m.byText('.edit__delete', '删除任务'));
    fireEvent.click(m.byText('.modal__btn--danger', '删除'));
    await m.until(() => expect(toastsOf(m.ctx)).toEqual(['删除失败']));
    t.rec.failWhen = null;
    expect(await row(id)).not.toBeNull();
    expect(await row(a)).not.toBeNull();
  });
});
