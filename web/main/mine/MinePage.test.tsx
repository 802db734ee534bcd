// @vitest-environment happy-dom
// The 我的 page over a real SQLite file: counts and smart views, the arranged entries, the
// sub-views, category management, and reloads where only the latest read is shown.
import { act, fireEvent } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../data/bootstrap';
import { atTime, addDays, startOfDay } from '../../data/dates';
import type { TaskSummary } from '../../data/repository';
import { defaultTask, type Task } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { Invoke } from '../../runtime/runtime';
import { desktopPageTests } from '../app/testing/desktopPage';
import type { PageHost, PageHostOptions } from '../app/testing/host';
import { buildImportPort } from '../../exchange/exchange';
import { importBackupText } from '../../exchange/exportImport';
import { MineTab } from './MinePage';
import { DATA_NOTE } from './MineViews';

const page = desktopPageTests();

const mount = async (options: PageHostOptions = {}) => page.mount(() => <MineTab />, options);
const stat = (p: PageHost, k: string) => p.text(`[data-mine-stat="${k}"] .stat-cell__value`);
const entryValue = (p: PageHost, id: string) => p.text(`[data-mine-entry="${id}"] .setting-row__value`);
const settingsValue = (p: PageHost, id: string) => p.text(`[data-settings-entry="${id}"] .setting-row__value`);

async function insert(p: PageHost, over: Partial<Task>): Promise<number> {
  return p.repo.tasks.insert({ ...defaultTask(Date.now()), ...over });
}

describe('home view', () => {
  it('counts, the three groups with their values and the settings entries', async () => {
    const p = await mount();
    expect([stat(p, 'all'), stat(p, 'done'), stat(p, 'overdue')]).toEqual(['0', '0', '0']);
    expect(p.$$('.mine-card > .card__label').map((e) => e.textContent)).toEqual(['内容', '查看', '数据', '设置']);
    expect(p.$$('[data-mine-entry]').map((e) => e.dataset.mineEntry + ':' + e.querySelector('.setting-row__value')!.textContent)).toEqual([
      'categories:4 个 ›',
      'anniversary:›',
      'subscriptions:›',
      'stats:本周 / 本月 ›',
      'views:日历 · 四象限 · 专注 ›',
      'review:今日复盘 ›',
      'sync:同步 · 备份 ›',
      'transfer:导入导出 · 体检 ›',
    ]);
    expect(p.$$('[data-settings-entry]').map((e) => e.textContent)).toEqual([
      '外观跟随系统 ›',
      '交互与手势小组件显示中 ›',
      '提醒与通知均未开启 ›',
      '数据与备份导出 / 导入 ›',
      'Agent 接入未开启 ›',
      '关于v' + __MIRV_VERSION__ + ' ›',
    ]);
  });

  it('entries act: stats opens its tab, review opens the flow, transfer and settings entries open settings', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="stats"]');
    await p.click('[data-mine-entry="review"]');
    await p.click('[data-mine-entry="transfer"]');
    await p.click('[data-settings-entry="agent"]');
    expect(p.calls.map((c) => [c[0], ...c[1]])).toEqual([
      ['openTab', 'stats'],
      ['openReview'],
      ['openSettings', 'data'],
      ['openSettings', 'agent'],
    ]);
  });

  it('arrow keys move among the settings entries and wrap around', async () => {
    const p = await mount();
    p.$('[data-settings-entry="about"]').focus();
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect((document.activeElement as HTMLElement).dataset.settingsEntry).toBe('appearance');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect((document.activeElement as HTMLElement).dataset.settingsEntry).toBe('agent');
  });

  it('the summaries read the stored choices, the system states, the last WebDAV copy and the agent', async () => {
    localStorage.setItem('mirv.theme', 'dark');
    localStorage.setItem('mirv.reduceMotion', '1');
    localStorage.setItem('mirv.widget.visible', 'false');
    const invoke = (async (cmd: string) =>
      cmd === 'agent_status'
        ? { running: true, addr: '127.0.0.1:7717', config: { enabled: true, port: 7717, token: 't', allowLan: false } }
        : null) as Invoke;
    const p = await mount({
      invoke,
      exchange: {
        notificationPermission: async () => true,
        autostartEnabled: async () => true,
        loadWebDavSettings: () => ({
          url: '',
          user: '',
          password: '',
          enabled: false,
          lastSyncAt: new Date(2026, 11, 1, 8, 5).getTime(),
          lastRemoteModified: 0,
        }),
      },
    });
    expect(['appearance', 'interaction', 'reminders', 'data', 'agent'].map((id) => settingsValue(p, id))).toEqual([
      '深色 · 减少动效 ›',
      '小组件已隐藏 ›',
      '通知已开 · 自启已开 ›',
      '上次同步 2026-12-01 08:05 ›',
      '已开启 · MCP ›',
    ]);
  });

  it('the summaries follow a switch changed elsewhere: start at login by the tray, the widget from its own menu', async () => {
    let on = false;
    const changes = new Set<() => void>();
    const p = await mount({
      exchange: {
        autostartEnabled: async () => on,
        onAutostartChange: (listener: () => void) => {
          changes.add(listener);
          return () => void changes.delete(listener);
        },
      },
    });
    expect([settingsValue(p, 'interaction'), settingsValue(p, 'reminders')]).toEqual(['小组件显示中 ›', '均未开启 ›']);
    on = true;
    localStorage.setItem('mirv.widget.visible', 'false');
    await act(async () => {
      for (const tell of changes) tell();
      window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.visible', newValue: 'false' }));
    });
    await p.settle();
    expect([settingsValue(p, 'interaction'), settingsValue(p, 'reminders')]).toEqual(['小组件已隐藏 ›', '自启已开 · 通知未开 ›']);
  });

  it('failing system queries and review reads warn and keep the rest', async () => {
    const p = await mount({ exchange: { notificationPermission: () => Promise.reject(new Error('no bus')) } });
    expect(console.warn).toHaveBeenCalledWith('[MineTab] platform query failed: no bus');
    expect(settingsValue(p, 'reminders')).toBe('均未开启 ›');
    expect(entryValue(p, 'categories')).toBe('4 个 ›');
  });

  it('after today’s review the entry says so from the next reload on', async () => {
    const p = await mount();
    await p.repo.reviews.insertReviewLog({ id: 0, day: startOfDay(Date.now()), note: '明天三件事：写周报', createdAt: Date.now() });
    expect(entryValue(p, 'review')).toBe('今日复盘 ›');
    await p.bump();
    expect(entryValue(p, 'review')).toBe('今日已复盘 · 查看 ›');
  });
});

describe('reloads', () => {
  it('an older reload that answers last does not overwrite the newer one', async () => {
    const first = deferred<TaskSummary>();
    let calls = 0;
    let real: RepoFacade | null = null;
    const wrap = (repo: RepoFacade): RepoFacade => ({
      ...repo,
      tasks: new Proxy(repo.tasks, {
        get(target, key) {
          if (key === 'countSummary') {
            return (now: number) => {
              calls++;
              return calls === 2 ? first.promise : target.countSummary(now);
            };
          }
          const v = Reflect.get(target, key);
          return typeof v === 'function' ? v.bind(target) : v;
        },
      }),
    });
    // A facade over a real file whose second count answers only when the test says.
    const { openTestDb } = await import('../../data/testing/harness');
    const db = await openTestDb();
    real = makeRepoFacade(db.repo);
    try {
      const p = await mount({ repo: wrap(real) });
      await real.tasks.insert({ ...defaultTask(Date.now()), title: 'a' });
      await p.bump(); // second reload: its count hangs
      await real.tasks.insert({ ...defaultTask(Date.now()), title: 'b' });
      await p.bump(); // third reload: answers at once
      expect(stat(p, 'all')).toBe('2');
      first.resolve({ total: 1, done: 0, overdue: 0, today: 0, noDate: 1 });
      await p.settle();
      expect(stat(p, 'all')).toBe('2');
    } finally {
      await db.close();
    }
  });

  it('coming back from a page above reads the stored choices again', async () => {
    const p = await mount();
    await p.setActive(false);
    localStorage.setItem('mirv.theme', 'light');
    expect(settingsValue(p, 'appearance')).toBe('跟随系统 ›');
    await p.setActive(true);
    expect(settingsValue(p, 'appearance')).toBe('浅色 ›');
  });

  it('an agent status superseded by a newer query is dropped', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const invoke = (async (cmd: string) => (cmd === 'agent_status' ? answers[Math.min(n++, 1)].promise : null)) as Invoke;
    const p = await mount({ invoke });
    await p.bump();
    const status = (enabled: boolean) => ({
      running: enabled,
      addr: '127.0.0.1:7717',
      config: { enabled, port: 7717, token: '', allowLan: false },
    });
    answers[1].resolve(status(false));
    await p.settle();
    answers[0].resolve(status(true));
    await p.settle();
    expect(settingsValue(p, 'agent')).toBe('未开启 ›');
  });
});

describe('smart views in the sheet', () => {
  async function seed(p: PageHost) {
    const today = startOfDay(Date.now());
    const ids = {
      morning: await insert(p, { title: '今天一早', dueAt: today + 1 }),
      late: await insert(p, { title: '昨天就该做', dueAt: atTime(addDays(today, -1), 9, 0) }),
      undated: await insert(p, { title: '没日期' }),
      doneOld: await insert(p, { title: '早完成', done: true, doneAt: atTime(addDays(today, -2), 9, 0) }),
      doneNew: await insert(p, { title: '刚完成', done: true, doneAt: Date.now() - 1000 }),
    };
    await insert(p, { title: '子任务', parentId: ids.undated });
    await p.bump();
    return ids;
  }
  const titles = (p: PageHost) => p.$$('.sheet .task-card__title').map((e) => e.textContent);

  it("全部, 已完成 and 逾期 list top-level tasks in sheet order; a timed task due earlier today is overdue, today's all-day task is not", async () => {
    const p = await mount();
    await insert(p, { title: '今天全天', dueAt: startOfDay(Date.now()), isAllDay: true });
    await seed(p);
    expect([stat(p, 'all'), stat(p, 'done'), stat(p, 'overdue')]).toEqual(['6', '2', '2']);
    await p.click('[data-mine-stat="all"]');
    expect(p.text('.sheet__title')).toBe('全部任务6');
    expect(titles(p)).toEqual(['今天全天', '昨天就该做', '今天一早', '没日期', '刚完成', '早完成']);
    await p.click('.sheet__close');
    await p.click('[data-mine-stat="done"]');
    expect(p.text('.sheet__hint')).toBe('按完成时间倒序');
    expect(titles(p)).toEqual(['刚完成', '早完成']);
    await p.click('.sheet__close');
    await p.click('[data-mine-stat="overdue"]');
    expect(p.text('.sheet__hint')).toBe('已过截止时间且未完成');
    expect(titles(p)).toEqual(['昨天就该做', '今天一早']);
  });

  it('rename, delete and completion from the sheet', async () => {
    const refusals = [true, false];
    const p = await mount({
      context: {
        deleteTaskWithUndo: async () => refusals.shift()!,
        renameTask: async () => true,
        toggleTask: async () => ({
          ok: true,
          done: true,
          nextDueAt: 0,
          newTaskId: 0,
          message: '',
          wasRepeat: false,
          reminderFailedIds: [],
        }),
      },
    });
    const ids = await seed(p);
    await p.click('[data-mine-stat="all"]');
    const card = (id: number) => `.sheet .task-card[data-task-id="${id}"]`;
    // Rename by double click: runs of blanks become one, the end is trimmed.
    fireEvent.click(p.$(`${card(ids.undated)} .task-card__title`));
    fireEvent.click(p.$(`${card(ids.undated)} .task-card__title`));
    await p.settle();
    const input = p.$<HTMLInputElement>(`${card(ids.undated)} .task-card__title-input`);
    await act(async () => {
      input.value = '新   名字 ';
      fireEvent.input(input);
      fireEvent.keyDown(input, { key: 'Enter' });
    });
    await p.settle();
    expect(p.text(`${card(ids.undated)} .task-card__title`)).toBe('新 名字');
    // A delete the root accepts leaves the sheet; one it refuses stays, with a toast.
    fireEvent.click(p.$(`${card(ids.late)} [aria-label="删除"]`));
    await p.settle();
    expect(p.has(card(ids.late))).toBe(false);
    expect(p.text('.sheet__count')).toBe('4');
    fireEvent.click(p.$(`${card(ids.morning)} [aria-label="删除"]`));
    await p.settle();
    expect(p.has(card(ids.morning))).toBe(true);
    expect(p.toasts).toEqual(['删除失败']);
    // Completing shows the card done in place.
    fireEvent.click(p.$(`${card(ids.morning)} .task-card__check`));
    await p.settle();
    expect(p.$(`${card(ids.morning)} .task-card__check`).className).toContain('task-card__check--done');
  });
});

describe('a long sheet', () => {
  it('shows its first 50 cards with the whole count, and the rest on 显示更多 without moving the cards shown', async () => {
    const p = await mount();
    const today = startOfDay(Date.now());
    const ids: number[] = [];
    for (let i = 0; i < 62; i++)
      ids.push(await insert(p, { title: '任务 ' + String(i), dueAt: atTime(addDays(today, 1 + (i % 9)), 9, i) }));
    await p.repo.tags.setTaskTags(ids[61]!, ['最后'], 1);
    await p.bump();
    await p.click('[data-mine-stat="all"]');
    expect(p.text('.sheet__count')).toBe('62');
    const cards = () => p.$$('.sheet .task-card').map((c) => Number(c.dataset.taskId));
    const first = cards();
    expect(first).toHaveLength(50);
    expect(p.text('[data-sheet-more]')).toBe('显示更多 · 还有 12 项');
    await p.click('[data-sheet-more]');
    expect(cards().slice(0, 50)).toEqual(first);
    expect([...cards()].sort((a, b) => a - b)).toEqual([...ids].sort((a, b) => a - b));
    expect(p.has('[data-sheet-more]')).toBe(false);
    expect(p.text(`.sheet .task-card[data-task-id="${ids[61]}"]`)).toContain('#最后');
  });
});

describe('sub-views', () => {
  it('查看 lists the views missing from the tab bar', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="views"]');
    expect(p.text('.page-head__title')).toBe('查看');
    expect(
      p
        .$$('[data-mine-view]')
        .filter((e) => e.tagName === 'BUTTON')
        .map((e) => e.textContent),
    ).toEqual(['专注番茄计时与白噪音 ›']);
    await p.setTabbar({ slot4: 'calendar', slot5: 'focus' });
    expect(p.$$('button[data-mine-view]').map((e) => e.dataset.mineView)).toEqual(['quadrant']);
    await p.click('button[data-mine-view="quadrant"]');
    expect(p.calls.at(-1)).toEqual(['openTab', ['quadrant']]);
    await p.click('.settings__back');
    expect(p.has('[data-settings-entry]')).toBe(true);
  });

  it('数据 places the file row that opens the data settings', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="sync"]');
    expect(p.text('.page-head__title')).toBe('数据');
    await p.click('[data-mine-file]');
    expect(p.calls.at(-1)).toEqual(['openSettings', ['data']]);
    expect(p.text('.settings__note')).toBe(DATA_NOTE);
  });

  it('数据 says what an import does: of a task in both copies the newer one wins, and its tags are only ever added', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="sync"]');
    expect(p.text('.settings__note')).toBe(
      '导出是明文，发给别人之前先想一下；导入会合并数据：同一任务以较新的一份为准，但标签只增不删，两份里的标签都会保留。',
    );

    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    // The stored copy, tagged 工作 and 紧急.
    const t0 = Date.now() - 60_000;
    const id = await insert(p, { title: '周报（本机）', createdAt: t0 - 60_000, updatedAt: t0 });
    await p.repo.tags.setTaskTags(id, ['工作', '紧急'], t0);
    const backup = (title: string, updatedAt: number, tags: string[]) =>
      JSON.stringify({
        format: 'mirv-backup',
        version: 1,
        exportedAt: updatedAt,
        appVersion: __MIRV_VERSION__,
        tasks: [{ ...defaultTask(t0 - 60_000), id, title, createdAt: t0 - 60_000, updatedAt }],
        tags: tags.map((name, i) => ({ id: i + 1, name, color: 'brand', createdAt: t0 })),
        taskTags: tags.map((_name, i) => ({ taskId: id, tagId: i + 1 })),
      });
    const run = async (text: string) => {
      const result = await importBackupText(buildImportPort(p.repo), text, 'test', Date.now(), __MIRV_VERSION__);
      expect(result.status).toBe('ok');
      const task = await p.repo.tasks.queryById(id);
      return [task?.title, (await p.repo.tags.listTagNames(id)).sort()];
    };

    // An older copy, tagged 工作 and 草稿: the task stays as stored, and 草稿 is added.
    expect(await run(backup('周报（旧）', t0 - 30_000, ['工作', '草稿']))).toEqual(['周报（本机）', ['草稿', '工作', '紧急'].sort()]);
    // A newer copy that took 紧急 (and 草稿) off: its fields win, yet no tag is taken away.
    expect(await run(backup('周报（新）', t0 + 30_000, ['工作']))).toEqual(['周报（新）', ['草稿', '工作', '紧急'].sort()]);
  });

  it('编辑「我的」: move, hide a whole group, restore; every change is stored at once', async () => {
    const p = await mount();
    await p.click('.mine__edit');
    expect(p.$<HTMLButtonElement>('[data-mine-edit="categories"] [aria-label="上移"]').disabled).toBe(true);
    expect(p.$<HTMLButtonElement>('[data-mine-edit="transfer"] [aria-label="下移"]').disabled).toBe(true);
    await p.click('[data-mine-edit="review"] [aria-label="上移"]');
    expect(JSON.parse(localStorage.getItem('mirv.mine.order')!).slice(3, 6)).toEqual(['stats', 'review', 'views']);
    for (const id of ['categories', 'anniversary', 'subscriptions']) {
      const box = p.$<HTMLInputElement>(`[data-mine-edit="${id}"] input[type="checkbox"]`);
      expect(box.getAttribute('aria-label')).toContain(' 显示');
      await act(async () => {
        fireEvent.click(box);
      });
    }
    expect(JSON.parse(localStorage.getItem('mirv.mine.hidden')!)).toEqual(['categories', 'anniversary', 'subscriptions']);
    await p.click('.mine__done');
    expect(p.$$('.mine-card > .card__label').map((e) => e.textContent)).toEqual(['查看', '数据', '设置']);
    expect(
      p
        .$$('[data-mine-entry]')
        .map((e) => e.dataset.mineEntry)
        .slice(0, 3),
    ).toEqual(['stats', 'review', 'views']);
    await p.click('.mine__edit');
    await p.click('[data-mine-restore]');
    await p.click('.settings__back');
    expect(p.$$('.mine-card > .card__label').map((e) => e.textContent)).toEqual(['内容', '查看', '数据', '设置']);
    expect(JSON.parse(localStorage.getItem('mirv.mine.hidden')!)).toEqual([]);
  });
});

describe('Escape on a sub-view', () => {
  const escape = async (p: PageHost, target: Element = document.activeElement ?? document.body) => {
    await act(async () => {
      fireEvent.keyDown(target, { key: 'Escape' });
    });
    await p.settle();
  };

  it.each<[string, string]>([
    ['内容', '[data-mine-entry="categories"]'],
    ['数据', '[data-mine-entry="sync"]'],
    ['查看', '[data-mine-entry="views"]'],
    ['编辑「我的」', '.mine__edit'],
  ])('%s goes back to the home view, like ‹ 返回, and the keyboard to the entry that opened it', async (_title, opener) => {
    const p = await mount();
    p.$<HTMLElement>(opener).focus();
    await p.click(opener);
    expect(p.has('[data-settings-entry]')).toBe(false);
    await escape(p);
    expect(p.has('[data-settings-entry]')).toBe(true);
    expect(document.activeElement).toBe(p.$(opener));
    // On the home view Escape changes nothing.
    await escape(p);
    expect(p.has('[data-settings-entry]')).toBe(true);
  });

  it('leaves the sub-view alone while an inline editor or a dialog above it takes the key', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="categories"]');
    await p.click('[aria-label="重命名 工作"]');
    await escape(p, p.$('.cat-row__input'));
    expect(p.has('.cat-row--editing')).toBe(false);
    expect(p.has('[data-category-card]')).toBe(true);
    await p.click('[aria-label="删除 工作"]');
    expect(p.has('.modal')).toBe(true);
    await escape(p);
    expect(p.has('[data-category-card]')).toBe(true);
  });
});

describe('category management', () => {
  const addInput = (p: PageHost) => p.$<HTMLInputElement>('.cat-add input');
  const type = async (el: HTMLInputElement, text: string) => {
    await act(async () => {
      el.value = text;
      fireEvent.input(el);
    });
  };
  const names = (p: PageHost) => p.$$('.cat-row .setting-row__name').map((e) => e.textContent);

  it('adds with the next palette colour; an empty add does nothing; a double click adds once; names may repeat', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="categories"]');
    expect(p.text('.cat-card .card__label')).toBe('分类 · 4');
    expect(addInput(p).maxLength).toBe(12);
    expect(addInput(p).placeholder).toBe('新增分类（最多 12 字）');
    await type(addInput(p), '   ');
    await p.click('.cat-add .chip-btn');
    expect(p.toasts).toEqual([]);
    await type(addInput(p), ' 阅读 ');
    await act(async () => {
      p.$<HTMLButtonElement>('.cat-add .chip-btn').click();
      p.$<HTMLButtonElement>('.cat-add .chip-btn').click();
    });
    await p.settle();
    expect(names(p)).toEqual(['工作', '生活', '学习', '健康', '阅读']);
    expect((await p.repo.categories.listCategories()).at(-1)!.color).toBe('#7A5F8A');
    expect(addInput(p).value).toBe('');
    await type(addInput(p), '阅读');
    fireEvent.keyDown(addInput(p), { key: 'Enter' });
    await p.settle();
    expect(names(p)).toEqual(['工作', '生活', '学习', '健康', '阅读', '阅读']);
    expect(p.toasts).toEqual(['已添加分类 · 阅读', '已添加分类 · 阅读']);
    expect(p.bumps()).toBe(2);
    await p.click('.settings__back');
    expect(entryValue(p, 'categories')).toBe('6 个 ›');
  });

  it('a name with a control character is refused; a failing create says so and keeps the text', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="categories"]');
    await type(addInput(p), 'a\u0001b');
    await p.click('.cat-add .chip-btn');
    expect(p.toasts).toEqual(['分类名最多 12 字']);
    p.repo.categories.createCategory = async () => null;
    await type(addInput(p), '旅行');
    await p.click('.cat-add .chip-btn');
    expect(p.toasts.at(-1)).toBe('添加失败');
    expect(addInput(p).value).toBe('旅行');
    expect(p.$<HTMLButtonElement>('.cat-add .chip-btn').disabled).toBe(false);
  });

  it('rename: an empty name keeps rename mode; a failed rename says so; Escape leaves without writing', async () => {
    const p = await mount();
    await p.click('[data-mine-entry="categories"]');
    await p.click('[aria-label="重命名 工作"]');
    const input = () => p.$<HTMLInputElement>('.cat-row__input');
    expect(document.activeElement).toBe(input());
    await type(input(), '  ');
    fireEvent.keyDown(input(), { key: 'Enter' });
    await p.settle();
    expect(p.toasts).toEqual(['分类名最多 12 字']);
    expect(p.has('.cat-row--editing')).toBe(true);
    const rename = p.repo.categories.renameCategory.bind(p.repo.categories);
    p.repo.categories.renameCategory = async () => false;
    await type(input(), '事业');
    await p.click('.cat-row--editing .chip-btn--active');
    expect(p.toasts.at(-1)).toBe('改名失败');
    expect(p.has('.cat-row--editing')).toBe(true);
    p.repo.categories.renameCategory = rename;
    await p.click('.cat-row--editing .chip-btn--active');
    expect(p.toasts.at(-1)).toBe('已改名');
    expect(names(p)[0]).toBe('事业');
    await p.click('[aria-label="重命名 生活"]');
    await type(input(), '不要');
    fireEvent.keyDown(input(), { key: 'Escape' });
    await p.settle();
    expect(names(p)[1]).toBe('生活');
  });

  it('delete asks first, moves the tasks to uncategorised and says so; a refusal says 删除失败', async () => {
    const p = await mount();
    const [work] = await p.repo.categories.listCategories();
    const id = await insert(p, { title: '归类的', categoryId: work.id });
    await p.click('[data-mine-entry="categories"]');
    await p.click('[aria-label="删除 工作"]');
    expect(p.text('.modal__title')).toBe('删除分类');
    expect(p.text('.modal__msg')).toBe('「工作」下的任务会归入未分类，分类本身不可恢复。');
    await p.click('.modal__btn:not(.modal__btn--danger)');
    expect(p.has('.modal')).toBe(false);
    await p.click('[aria-label="删除 工作"]');
    await p.click('.modal__btn--danger');
    expect(p.toasts).toEqual(['已删除分类，其任务已归入未分类']);
    expect((await p.repo.tasks.queryById(id))!.categoryId).toBe(0);
    expect(p.text('.cat-card .card__label')).toBe('分类 · 3');
    p.repo.categories.deleteCategory = async () => false;
    await p.click('[aria-label="删除 生活"]');
    await p.click('.modal__btn--danger');
    expect(p.toasts.at(-1)).toBe('删除失败');
    // The next category after a delete takes the colour of its position again.
    await type(addInput(p), '新');
    await p.click('.cat-add .chip-btn');
    expect((await p.repo.categories.listCategories()).at(-1)!.color).toBe('#5B7B52');
  });
});

declare const __MIRV_VERSION__: string;
