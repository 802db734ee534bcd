// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RepoFacade } from '../../data/bootstrap';
import { toggleTaskDone, type CompletionResult } from '../../data/completion';
import { restoreSnapshot } from '../../data/edits';
import type { ReminderPort } from '../../data/reminderPort';
import type { TaskRepository } from '../../data/repository';
import { defaultTask, type Task, type Tag } from '../../data/task';
import { computeTrayNext } from '../../data/trayNext';
import { deferred } from '../../data/testing/deferred';
import type { UnlistenFn } from '../../runtime/runtime';
import { App } from './App';
import { useApp, usePageActive, type AppContextValue } from './appContext';
import { applyWindowMode, toggleMainWindow } from './mainWindow';
import { DatabaseFileError } from '../../data/db';
import { RESTORE_UNFINISHED, type RestoreStanding } from '../../data/store';
import { BackupChangedError, RestoreShortfallError, type FoundBackup, type RestoreSource, type StoreRecoveryPort } from './ports';
import {
  EMPTY_CONFIRM_LABEL,
  EMPTY_LABEL,
  NO_BACKUP_TEXT,
  NO_USABLE_BACKUP_TEXT,
  PICK_FAILED_PREFIX,
  PICK_LABEL,
  RECOVER_FAILED_PREFIX,
  RECOVER_LABEL,
  RESTART_LABEL,
  SEARCHING_MORE_TEXT,
  SHORT_CONFIRM_LABEL,
  SHORT_QUESTION,
} from './RecoveryScreen';
import { quietWindow, testPorts, type TestServices } from './testing/ports';
import type { CommandPaletteProps, FlowProps, TaskEditProps } from './viewProps';

// The rules the root runs are the data layer's own; these wrappers only count their calls (and
// let a test make one call fail or answer differently).
vi.mock('../../data/completion', async (importOriginal) => {
  const m = await importOriginal<typeof import('../../data/completion')>();
  return { ...m, toggleTaskDone: vi.fn(m.toggleTaskDone) };
});
vi.mock('../../data/edits', async (importOriginal) => {
  const m = await importOriginal<typeof import('../../data/edits')>();
  return { ...m, restoreSnapshot: vi.fn(m.restoreSnapshot) };
});
vi.mock('../../data/trayNext', async (importOriginal) => {
  const m = await importOriginal<typeof import('../../data/trayNext')>();
  return { ...m, computeTrayNext: vi.fn(m.computeTrayNext) };
});
vi.mock('./mainWindow', async (importOriginal) => {
  const m = await importOriginal<typeof import('./mainWindow')>();
  return { ...m, applyWindowMode: vi.fn(async () => true), toggleMainWindow: vi.fn(async () => false) };
});

const toggleComplete = vi.mocked(toggleTaskDone);
const restore = vi.mocked(restoreSnapshot);
const pickTrayNext = vi.mocked(computeTrayNext);
const windowMode = vi.mocked(applyWindowMode);
const windowToggle = vi.mocked(toggleMainWindow);

const NOW = new Date(2025, 2, 10, 9, 30).getTime();

function task(id: number, title: string, extra: Partial<Task> = {}): Task {
  return { ...defaultTask(NOW), id, title, ...extra };
}

/** An in-memory stand-in for the few repository methods the root component calls. */
function fakeRepo(initial: Task[]) {
  const rows = new Map(initial.map((t) => [t.id, { ...t }]));
  const repo = {
    queryById: vi.fn(async (id: number) => (rows.has(id) ? { ...rows.get(id)! } : null)),
    upsertFull: vi.fn(async (t: Task) => {
      rows.set(t.id, { ...t });
      return true;
    }),
    update: vi.fn(async (t: Task) => {
      if (!rows.has(t.id)) return false;
      rows.set(t.id, { ...t });
      return true;
    }),
    queryRange: vi.fn(async (_from: number, _to: number) => [...rows.values()]),
    queryOverdue: vi.fn(async (_now: number) => [] as Task[]),
    queryTrayCandidates: vi.fn(async (_now: number) => [...rows.values()]),
    queryAllForExport: vi.fn(async () => [...rows.values()]),
    // An export reads at one instant: here, the rows as they are.
    readSnapshot(fn: (snapshot: unknown) => Promise<unknown>) {
      return fn(this);
    },
    queryPaletteTasks: vi.fn(async (_query: string, _limit: number) => [...rows.values()].slice(0, 5)),
    withTx: vi.fn(),
    // What the completion, deletion and undo rules and the export read and write.
    setDone: vi.fn(async (id: number, done: boolean, now: number) => {
      const t = rows.get(id);
      if (!t) return false;
      rows.set(id, { ...t, done, doneAt: done ? now : 0, updatedAt: now });
      return true;
    }),
    setReminderId: vi.fn(async () => true),
    insert: vi.fn(async (t: Task) => {
      const id = Math.max(0, ...rows.keys()) + 1;
      rows.set(id, { ...t, id });
      return id;
    }),
    queryRepeatSuccessors: vi.fn(async () => [] as Task[]),
    copyTaskTags: vi.fn(async () => true),
    queryChildren: vi.fn(async (parentId: number) => [...rows.values()].filter((t) => t.parentId === parentId)),
    listTagNames: vi.fn(async () => [] as string[]),
    ensureTag: vi.fn(async () => null as Tag | null),
    addTaskTag: vi.fn(async () => true),
    deleteTask: vi.fn(async (id: number) => rows.delete(id)),
    clearTaskTags: vi.fn(async () => true),
    listTags: vi.fn(async () => []),
    loadAllTaskTagsRaw: vi.fn(async () => []),
    listCategories: vi.fn(async () => []),
  };
  const r = repo as unknown as TaskRepository;
  const facade: RepoFacade = {
    tasks: r,
    tags: r,
    categories: r,
    anniversaries: r,
    subscriptions: r,
    focus: r,
    reviews: r,
    withTx: (fn) => fn(r),
  };
  return { repo, rows, facade };
}

type Handlers = {
  reminderOpen?: (id: number) => void;
  trayNew?: () => void;
  trayComplete?: (id: number) => void;
  trayPostpone?: (id: number) => void;
  widgetToggle?: (id: number) => void;
  widgetOpen?: (id: number) => void;
  agent?: () => void;
};

function okResult(extra: Partial<CompletionResult> = {}): CompletionResult {
  return { ok: true, done: true, nextDueAt: 0, newTaskId: 0, message: '', wasRepeat: false, reminderFailedIds: [], ...extra };
}

function fakeServices(tasks: Task[] = [task(1, '买菜'), task(2, '写周报'), task(3, '跑步')]) {
  const data = fakeRepo(tasks);
  const handlers: Handlers = {};
  const unlistened: string[] = [];
  const placeholder: ReminderPort = {
    sync: async () => ({ ok: true, message: 'desktop placeholder', reminderId: -1 }),
    cancelById: async () => true,
    cancelNagChain: async () => undefined,
    resyncNagChain: async () => undefined,
  };
  const reg =
    <K extends keyof Handlers>(name: K) =>
    async (h: NonNullable<Handlers[K]>): Promise<UnlistenFn> => {
      handlers[name] = h as Handlers[K];
      return () => {
        unlistened.push(name);
        if (handlers[name] === h) delete handlers[name];
      };
    };
  const services = {
    isOnboardingDone: vi.fn(async () => true),
    markOnboardingDone: vi.fn(async () => undefined),
    openRepository: vi.fn(async () => data.facade),
    emitDbReady: vi.fn(async () => undefined),
    emitDataChanged: vi.fn(async () => undefined),
    runAutoBackup: vi.fn(async () => ({ count: 1 })),
    startReminderRuntime: vi.fn(async () => {
      throw new Error('not in tests');
    }),
    currentReminderRuntime: vi.fn(() => null),

    onReminderOpen: vi.fn(reg('reminderOpen')),
    onTrayNewTask: vi.fn(reg('trayNew')),
    onTrayCompleteNext: vi.fn(reg('trayComplete')),
    onTrayPostponeNext: vi.fn(reg('trayPostpone')),
    onWidgetToggle: vi.fn(reg('widgetToggle')),
    onWidgetOpen: vi.fn(reg('widgetOpen')),
    onAgentDataChanged: vi.fn(reg('agent')),

    sendTrayNext: vi.fn(async () => undefined),

    runImport: vi.fn(async () => ({ status: 'ok' as const, message: '导入完成' })),
    runExport: vi.fn(async () => ({ status: 'canceled' as const, message: '' })),
    window: quietWindow(),
  } satisfies Partial<TestServices>;
  return { services, data, handlers, unlistened, placeholder };
}

/** The tray's choice as the tests read it: the first of today's tasks, all titles in the tooltip. */
function fakePick(today: readonly Pick<Task, 'id' | 'title'>[]) {
  return {
    taskId: today[0]?.id ?? 0,
    title: today[0]?.title ?? '',
    timeLabel: '',
    tooltip: today.map((t) => t.title).join(','),
    menuLabel: '下一条：' + (today[0]?.title ?? ''),
  };
}

let ctx: AppContextValue | null = null;
function Probe() {
  ctx = useApp();
  return <input data-quickadd="" class="quick" />;
}

/** A task editor with local state, like the real one: what is typed lives in the component. */
function FakeEdit({ taskId, draftDay, onClose }: TaskEditProps) {
  const [text, setText] = useState('');
  const active = usePageActive();
  return (
    <div class="fake-edit" data-task={String(taskId)} data-draft={String(draftDay)} data-active={String(active)}>
      <input class="fake-edit__title" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
      <button class="fake-edit__close" onClick={onClose}>
        close
      </button>
    </div>
  );
}

function FakeSettings({ section, onBack }: { section: string; onBack: () => void }) {
  return (
    <div class="fake-settings" data-section={section}>
      <button onClick={onBack}>back</button>
    </div>
  );
}

let paletteProps: CommandPaletteProps | null = null;
function FakePalette(props: CommandPaletteProps) {
  paletteProps = props;
  return props.open ? <div class="fake-palette">{props.version}</div> : null;
}

function FakePlan({ open }: FlowProps) {
  return open ? <div class="fake-plan" /> : null;
}

const views = { TaskEdit: FakeEdit, SettingsView: FakeSettings, CommandPalette: FakePalette, PlanFlow: FakePlan };

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function start(f = fakeServices()) {
  const view = render(<App ports={testPorts(f.services)} views={views} panes={{ today: Probe }} />);
  await flush();
  return { ...f, view };
}

function c(): AppContextValue {
  if (!ctx) throw new Error('context not ready');
  return ctx;
}

const toastText = (view: ReturnType<typeof render>) => view.container.querySelector('.toast__msg')?.textContent ?? null;
const key = (k: string, mods: KeyboardEventInit = {}) => fireEvent.keyDown(window, { key: k, ...mods });

beforeEach(() => {
  for (const m of [toggleComplete, restore, pickTrayNext, windowMode, windowToggle]) m.mockReset();
  pickTrayNext.mockImplementation(fakePick);
  windowMode.mockResolvedValue(true);
  windowToggle.mockResolvedValue(false);
  vi.useFakeTimers({ now: NOW });
  localStorage.clear();
  ctx = null;
  paletteProps = null;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it('shows the waiting line, then onboarding when not done, then the shell', async () => {
    const f = fakeServices();
    const open = deferred<RepoFacade>();
    f.services.openRepository.mockImplementation(() => open.promise);
    f.services.isOnboardingDone.mockResolvedValue(false);
    const view = render(<App ports={testPorts(f.services)} views={views} panes={{ today: Probe }} />);
    await flush();
    expect(view.container.querySelector('.app > .app__content > .empty > .empty__main')!.textContent).toBe('正在准备数据…');
    expect(view.container.querySelector('.empty__sub')).toBeNull();
    open.resolve(f.data.facade);
    await flush();
    expect(view.container.querySelector('.onboarding')).not.toBeNull();
    expect(view.container.querySelector('.tabbar')).toBeNull();
    fireEvent.click(view.container.querySelector('.onboarding__skip')!);
    await flush();
    expect(f.services.markOnboardingDone).toHaveBeenCalledTimes(1);
    expect(view.container.querySelector('.onboarding')).toBeNull();
    expect(view.container.querySelector('[data-shell-host] .tabbar')).not.toBeNull();
    expect(f.services.emitDbReady).toHaveBeenCalledTimes(1);
    expect(f.services.runAutoBackup).toHaveBeenCalledWith(f.data.facade, expect.any(Number));
  });

  it('an onboarding status that fails counts as not done', async () => {
    const f = fakeServices();
    f.services.isOnboardingDone.mockRejectedValue(new Error('ipc'));
    const { view } = await start(f);
    expect(view.container.querySelector('.onboarding__title')!.textContent).toBe('欢迎使用 岚 Mirv');
  });

  it('a database that cannot be opened shows the failure (its English detail only in the log), and nothing else starts', async () => {
    const f = fakeServices();
    f.services.openRepository.mockRejectedValue('unable to open database file');
    const { view } = await start(f);
    expect(view.container.querySelector('.empty__main')!.textContent).toBe('数据库初始化失败，请重启应用');
    expect(view.container.querySelector('.empty__sub')).toBeNull();
    expect(f.services.emitDbReady).not.toHaveBeenCalled();
    expect(f.services.runAutoBackup).not.toHaveBeenCalled();
    expect(f.services.startReminderRuntime).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('[App] bootstrap failed: unable to open database file');
  });

  it('adopts the reminder runtime port; a failing backup or runtime only logs', async () => {
    const f = fakeServices();
    f.services.runAutoBackup.mockRejectedValue(new Error('disk full'));
    await start(f);
    // The placeholder port: it answers and only warns.
    expect(await c().reminder.sync(task(1, '买菜'), NOW)).toEqual({ ok: true, message: 'desktop placeholder', reminderId: -1 });
    expect(console.warn).toHaveBeenCalledWith('[App] auto backup failed: disk full');
    expect(console.warn).toHaveBeenCalledWith('[App] reminder runtime unavailable: not in tests');
    cleanup();

    const g = fakeServices();
    const port: ReminderPort = { ...g.placeholder };
    g.services.startReminderRuntime.mockResolvedValue({ port, sync: async () => undefined } as never);
    await start(g);
    expect(c().reminder).toBe(port);
  });

  it('applies the stored window mode once at start, without a toast', async () => {
    localStorage.setItem('mirv.mini', '1');
    const { view } = await start();
    expect(windowMode).toHaveBeenCalledTimes(1);
    expect(windowMode).toHaveBeenCalledWith(true, expect.any(Function));
    expect(view.container.querySelector('.toast')).toBeNull();
    const button = view.container.querySelector('button.mini-toggle')!;
    expect(button.className).toBe('mini-toggle mini-toggle--on');
    expect(button.textContent).toBe('还原');
    expect(button.getAttribute('aria-pressed')).toBe('true');
    expect(button.getAttribute('title')).toBe('恢复普通窗口');
  });
});

describe('mirv.db that cannot be used as usual', () => {
  const PATH = '/home/u/.local/share/com.volenix.mirv/mirv.db';
  const damaged = () => new DatabaseFileError('database disk image is malformed', 'damaged', PATH);

  const DIR = '/home/u/.local/share/com.volenix.mirv';
  const at = (h: number) => new Date(2025, 2, 10, h, 0).getTime();
  const autoBackup = (h: number, tasks = 3): RestoreSource => {
    const label = `mirv-backup-20250310-${String(h).padStart(2, '0')}0000.json`;
    return { kind: 'auto', label, path: `${DIR}/auto-backups/${label}`, at: at(h), tasks };
  };
  const unusable = (h: number, why: string): FoundBackup => ({ name: autoBackup(h).label, at: at(h), why });
  const IMPORTED = '导入完成：新增 3 · 更新 0 · 跳过 0 · 标签 0 · 关联 0';

  /** The backups found, one after the other (a gate before one of them holds the search there). */
  async function* each(found: readonly FoundBackup[], gate?: { at: number; open: Promise<void> }): AsyncGenerator<FoundBackup> {
    for (let i = 0; i < found.length; i++) {
      if (gate && gate.at === i) await gate.open;
      yield found[i];
    }
  }

  function recovery(over: Partial<StoreRecoveryPort> = {}) {
    return {
      storePath: vi.fn(async () => PATH),
      findBackups: vi.fn(() => each([autoBackup(8)])),
      pickBackup: vi.fn(async (): Promise<RestoreSource | null> => null),
      restore: vi.fn(async (_source: RestoreSource, _accept?: unknown) => ({
        aside: `${DIR}/mirv-damaged-20250310-093000.db`,
        message: IMPORTED,
      })),
      setAside: vi.fn(async () => `${DIR}/mirv-damaged-20250310-093000.db`),
      restoreStanding: vi.fn(async (): Promise<RestoreStanding> => ({ unfinished: false, settled: '', marker: '' })),
      restart: vi.fn(async () => undefined),
      ...over,
    } satisfies StoreRecoveryPort;
  }

  async function startDamaged(port: StoreRecoveryPort | undefined) {
    const f = fakeServices();
    f.services.openRepository.mockRejectedValueOnce(damaged());
    const ports = { ...testPorts(f.services), recovery: port };
    ports.data.setAsideStore = vi.fn(async () => PATH.replace('mirv.db', 'mirv-damaged-20250310-093000.db'));
    const view = render(<App ports={ports} views={views} panes={{ today: Probe }} />);
    await flush();
    // The backups are read one after the other: a few turns until the search is over (or held).
    for (let i = 0; i < 10 && view.container.querySelector('.store-recovery--searching'); i++) await flush();
    await flush();
    return { f, view, ports };
  }

  const text = (view: ReturnType<typeof render>, selector: string) => view.container.querySelector(selector)?.textContent ?? null;
  const button = (view: ReturnType<typeof render>, label: string) =>
    ([...view.container.querySelectorAll('.store-recovery button')] as HTMLButtonElement[]).find((b) => b.textContent === label) ?? null;
  const up = (view: ReturnType<typeof render>) => view.container.querySelector('[data-shell-host] .tabbar') !== null;
  /** The offers as shown: what, how many tasks, whether chosen. */
  const offers = (view: ReturnType<typeof render>) =>
    [...view.container.querySelectorAll('.store-recovery__offer')].map((o) => [
      o.querySelector('.store-recovery__backup')!.textContent,
      o.querySelector('.store-recovery__count')!.textContent,
      (o.querySelector('input[type=radio]') as HTMLInputElement).checked,
    ]);
  const radio = (view: ReturnType<typeof render>, i: number) =>
    view.container.querySelectorAll('.store-recovery__offer input[type=radio]')[i] as HTMLInputElement;

  it('offers the newest usable automatic backup with its task count, says what the restored store will not hold, and restores it', async () => {
    const port = recovery();
    const { f, view, ports } = await startDamaged(port);
    expect(text(view, '.empty__main')).toBe('数据库文件已损坏，无法打开');
    expect(text(view, '.empty__sub')).toBe(
      `文件位置：${PATH}。文件保持原样，没有做任何改动。恢复时会新建一个数据库，损坏的文件改名后留在原处，不会被删除。`,
    );
    expect(offers(view)).toEqual([['最新的自动备份：2025-03-10 08:00', '3 条任务', true]]);
    expect(view.container.querySelector('.store-recovery__offers')!.getAttribute('role')).toBe('radiogroup');
    expect(text(view, '.store-recovery__loss')).toBe(
      '恢复后的数据截至 2025-03-10 08:00。这之后的改动，以及备份里没有的纪念日、专注记录、每日复盘、日历订阅和任务的催促设置，' +
        `都不会出现在恢复后的数据库中；它们仍在损坏的文件里，该文件改名后保留在 ${DIR}。`,
    );
    expect(f.services.runAutoBackup).not.toHaveBeenCalled();

    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(port.restore).toHaveBeenCalledWith(autoBackup(8), undefined);
    expect(ports.data.setAsideStore).not.toHaveBeenCalled();
    expect(up(view)).toBe(true);
    expect(toastText(view)).toBe(
      '已用自动备份恢复（新增 3 · 更新 0 · 跳过 0 · 标签 0 · 关联 0）；损坏的文件已保留为 mirv-damaged-20250310-093000.db',
    );
    expect(f.services.emitDbReady).toHaveBeenCalledTimes(1);
  });

  it('each backup shows how many tasks it holds: an empty newest one is offered, the older one with tasks is chosen first', async () => {
    const gate = deferred<void>();
    const port = recovery({ findBackups: vi.fn(() => each([autoBackup(8, 0), autoBackup(6, 2345)], { at: 1, open: gate.promise })) });
    const { view } = await startDamaged(port);
    // While the older backups are still read, the ones counted are shown; nothing is chosen for the person yet.
    expect(offers(view)).toEqual([['最新的自动备份：2025-03-10 08:00', '0 条任务', false]]);
    expect(text(view, '.store-recovery__searching')).toBe(SEARCHING_MORE_TEXT);
    expect(button(view, RECOVER_LABEL)).toBeNull();
    gate.resolve();
    await flush();
    expect(offers(view)).toEqual([
      ['最新的自动备份：2025-03-10 08:00', '0 条任务', false],
      ['较早的自动备份：2025-03-10 06:00', '2,345 条任务', true],
    ]);
    expect(view.container.querySelector('.store-recovery__searching')).toBeNull();
    expect(text(view, '.store-recovery__loss')).toContain('恢复后的数据截至 2025-03-10 06:00。');

    // The person may take the empty one all the same.
    fireEvent.click(radio(view, 0));
    await flush();
    expect(offers(view).map((o) => o[2])).toEqual([true, false]);
    expect(text(view, '.store-recovery__loss')).toContain('恢复后的数据截至 2025-03-10 08:00。');
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(port.restore).toHaveBeenCalledWith(autoBackup(8, 0), undefined);
  });

  it('names the newer automatic backups that cannot be used and offers the older one', async () => {
    const port = recovery({
      findBackups: vi.fn(() => each([unusable(8, '不是完整的 Mirv 备份'), unusable(7, '无法读取这份备份'), autoBackup(6)])),
    });
    const { view } = await startDamaged(port);
    expect([...view.container.querySelectorAll('.store-recovery__unusable li')].map((li) => li.textContent)).toEqual([
      '2025-03-10 08:00 的自动备份无法使用：不是完整的 Mirv 备份',
      '2025-03-10 07:00 的自动备份无法使用：无法读取这份备份',
    ]);
    expect(offers(view)).toEqual([['较早的自动备份：2025-03-10 06:00', '3 条任务', true]]);
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(port.restore).toHaveBeenCalledWith(autoBackup(6), undefined);
    expect(up(view)).toBe(true);
  });

  it('without an automatic backup offers a picked file or an empty store, and never an automatic restore', async () => {
    const file: RestoreSource = {
      kind: 'file',
      label: '/home/u/桌面/mirv-backup.json',
      path: '/home/u/桌面/mirv-backup.json',
      at: at(9),
      tasks: 20,
    };
    const pick = deferred<RestoreSource | null>();
    const pickBackup = vi
      .fn(async (): Promise<RestoreSource | null> => null)
      .mockResolvedValueOnce(null)
      .mockRejectedValueOnce(new Error('这不是普通文件（可能是管道、设备或套接字），不能当作备份读取'))
      .mockReturnValueOnce(pick.promise);
    const port = recovery({ findBackups: vi.fn(() => each([])), pickBackup });
    const { view } = await startDamaged(port);
    expect(text(view, '.store-recovery__none')).toBe(NO_BACKUP_TEXT);
    expect(view.container.textContent).not.toContain('自动备份恢复');
    expect(button(view, RECOVER_LABEL)).toBeNull();

    // Closed without a file: nothing changes. A file that cannot be used: said why.
    fireEvent.click(button(view, PICK_LABEL)!);
    await flush();
    expect(view.container.querySelector('.store-recovery__error')).toBeNull();
    fireEvent.click(button(view, PICK_LABEL)!);
    await flush();
    expect(text(view, '.store-recovery__error')).toBe(PICK_FAILED_PREFIX + '这不是普通文件（可能是管道、设备或套接字），不能当作备份读取');

    // While the file is read and counted the button says so.
    fireEvent.click(button(view, PICK_LABEL)!);
    await flush();
    expect(button(view, '正在读取…')!.disabled).toBe(true);
    pick.resolve(file);
    await flush();
    expect(view.container.querySelector('.store-recovery__error')).toBeNull();
    expect(offers(view)).toEqual([['备份文件：/home/u/桌面/mirv-backup.json（导出于 2025-03-10 09:00）', '20 条任务', true]]);
    expect(text(view, '.store-recovery__loss')).toContain('恢复后的数据截至 2025-03-10 09:00。');
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(port.restore).toHaveBeenCalledWith(file, undefined);
    expect(toastText(view)).toBe(
      '已用备份文件恢复（新增 3 · 更新 0 · 跳过 0 · 标签 0 · 关联 0）；损坏的文件已保留为 mirv-damaged-20250310-093000.db',
    );
  });

  it('when no automatic backup can be used, says so', async () => {
    const port = recovery({ findBackups: vi.fn(() => each([unusable(8, '不是完整的 Mirv 备份')])) });
    const { view } = await startDamaged(port);
    expect(text(view, '.store-recovery__none')).toBe(NO_USABLE_BACKUP_TEXT);
    expect(text(view, '.store-recovery__unusable')).toBe('2025-03-10 08:00 的自动备份无法使用：不是完整的 Mirv 备份');
  });

  it('a restore that would lose records of the backup says which; it goes ahead only when the person confirms that loss', async () => {
    const shortfall = { tasks: 0, tags: 0, links: 1, categories: 0 };
    const words = '恢复出的数据库会比这份备份少 1 条标签关联，所以没有替换损坏的文件。原因：1 条标签关联的任务或标签不存在。';
    const restoreMock = vi
      .fn(async (_source: RestoreSource, _accept?: unknown) => ({ aside: `${DIR}/mirv-damaged-20250310-093000.db`, message: IMPORTED }))
      .mockRejectedValueOnce(new RestoreShortfallError(words, shortfall))
      .mockRejectedValueOnce(new RestoreShortfallError(words, shortfall));
    const port = recovery({ restore: restoreMock });
    const { view, ports } = await startDamaged(port);
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(text(view, '.store-recovery__short-text')).toBe(words);
    expect(text(view, '.store-recovery__short .store-recovery__confirm-text')).toBe(SHORT_QUESTION);
    expect(document.activeElement?.textContent).toBe(SHORT_CONFIRM_LABEL);
    expect(button(view, RECOVER_LABEL)).toBeNull();
    expect(up(view)).toBe(false);

    // Canceled: the offer as it was. Asked again: the same words; confirmed: that loss is accepted.
    fireEvent.click(button(view, '取消')!);
    await flush();
    expect(view.container.querySelector('.store-recovery__short')).toBeNull();
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    fireEvent.click(button(view, SHORT_CONFIRM_LABEL)!);
    await flush();
    expect(restoreMock.mock.calls.map((c) => c[1])).toEqual([undefined, undefined, shortfall]);
    expect(ports.data.setAsideStore).not.toHaveBeenCalled();
    expect(up(view)).toBe(true);
  });

  it('a backup changed after it was counted is offered again with what it holds now; one no longer usable is named so', async () => {
    const older = autoBackup(6, 2345);
    const now: RestoreSource = { ...older, tasks: 0, identity: 'v2' };
    const file: RestoreSource = { kind: 'file', label: '/home/u/mirv-backup.json', path: '/home/u/mirv-backup.json', at: at(9), tasks: 20 };
    const restoreMock = vi
      .fn(async (_source: RestoreSource, _accept?: unknown) => ({ aside: `${DIR}/mirv-damaged-20250310-093000.db`, message: IMPORTED }))
      .mockRejectedValueOnce(new BackupChangedError(older, now))
      .mockRejectedValueOnce(new BackupChangedError(file, { why: '不是完整的 Mirv 备份' }));
    const port = recovery({
      findBackups: vi.fn(() => each([older])),
      pickBackup: vi.fn(async (): Promise<RestoreSource | null> => file),
      restore: restoreMock,
    });
    const { view, ports } = await startDamaged(port);
    expect(offers(view)).toEqual([['最新的自动备份：2025-03-10 06:00', '2,345 条任务', true]]);
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(text(view, '.store-recovery__error')).toBe(
      '这份备份在选定之后被改动过，没有用它恢复。已重新读取：现在有 0 条任务，请确认后再恢复。',
    );
    expect(offers(view)).toEqual([['最新的自动备份：2025-03-10 06:00', '0 条任务', true]]);
    expect(up(view)).toBe(false);
    expect(ports.data.setAsideStore).not.toHaveBeenCalled();

    // A picked file that is no longer a backup: named, no longer offered.
    fireEvent.click(button(view, PICK_LABEL)!);
    await flush();
    expect(offers(view).map((o) => o[2])).toEqual([true, false]);
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(restoreMock.mock.calls[1][0]).toBe(file);
    expect(text(view, '.store-recovery__error')).toBe('这份备份在选定之后被改动过，没有用它恢复。它现在无法使用：不是完整的 Mirv 备份');
    expect(offers(view)).toEqual([['最新的自动备份：2025-03-10 06:00', '0 条任务', true]]);

    // Confirmed as it is now: that is what the restore is given.
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(restoreMock.mock.calls[2][0]).toEqual(now);
    expect(up(view)).toBe(true);
  });

  it('a restore that fails says why and leaves the offer; nothing is set aside', async () => {
    const port = recovery({
      restore: vi.fn(async () => Promise.reject(new Error('恢复出的数据库缺少备份里的 2 条任务，没有替换损坏的文件'))),
    });
    const { view, ports } = await startDamaged(port);
    fireEvent.click(button(view, RECOVER_LABEL)!);
    await flush();
    expect(text(view, '.store-recovery__error')).toBe(RECOVER_FAILED_PREFIX + '恢复出的数据库缺少备份里的 2 条任务，没有替换损坏的文件');
    expect(ports.data.setAsideStore).not.toHaveBeenCalled();
    expect(port.setAside).not.toHaveBeenCalled();
    expect(button(view, RECOVER_LABEL)!.disabled).toBe(false);
    expect(up(view)).toBe(false);
  });

  it('an empty store is the last choice: confirmed, saying where the damaged file goes', async () => {
    const port = recovery();
    const { view } = await startDamaged(port);
    fireEvent.click(button(view, EMPTY_LABEL)!);
    await flush();
    expect(text(view, '.store-recovery__confirm-text')).toBe(
      `损坏的文件会改名为 mirv-damaged-日期-时间.db，保留在 ${DIR}，不会被删除；新建的数据库里没有任何任务，以后仍可以经「导入」选用一份备份。`,
    );
    expect(document.activeElement?.textContent).toBe(EMPTY_CONFIRM_LABEL);
    fireEvent.click(button(view, '取消')!);
    await flush();
    expect(view.container.querySelector('.store-recovery__confirm')).toBeNull();
    expect(port.setAside).not.toHaveBeenCalled();

    fireEvent.click(button(view, EMPTY_LABEL)!);
    await flush();
    fireEvent.click(button(view, EMPTY_CONFIRM_LABEL)!);
    await flush();
    expect(port.setAside).toHaveBeenCalledTimes(1);
    expect(port.restore).not.toHaveBeenCalled();
    expect(up(view)).toBe(true);
    expect(toastText(view)).toBe('已新建空的数据库；损坏的文件已保留为 mirv-damaged-20250310-093000.db');
  });

  // A swap that began and did not end (the native half's one answer for it): nothing may take the
  // store's place before the next start, so the screen offers only a restart.
  it('after a restore or an empty store refused as unfinished, only a restart is offered', async () => {
    for (const choice of ['restore', 'empty'] as const) {
      const unfinished = vi.fn(async () => Promise.reject(new Error(RESTORE_UNFINISHED)));
      const port = recovery(choice === 'restore' ? { restore: unfinished } : { setAside: unfinished });
      const { view } = await startDamaged(port);
      if (choice === 'restore') {
        fireEvent.click(button(view, RECOVER_LABEL)!);
      } else {
        fireEvent.click(button(view, EMPTY_LABEL)!);
        await flush();
        fireEvent.click(button(view, EMPTY_CONFIRM_LABEL)!);
      }
      await flush();
      expect(text(view, '.store-recovery__error')).toContain(RESTORE_UNFINISHED);
      expect([...view.container.querySelectorAll('.store-recovery button')].map((b) => b.textContent)).toEqual([RESTART_LABEL]);
      fireEvent.click(button(view, RESTART_LABEL)!);
      await flush();
      expect(port.restart).toHaveBeenCalledTimes(1);
      expect(up(view)).toBe(false);
      view.unmount();
    }
  });

  it('says what the start did not finish of a restore, and offers only a restart while its swap waits', async () => {
    const cases: Array<[RestoreStanding, string, string[]]> = [
      [
        { unfinished: false, settled: 'marker_unreadable', marker: 'mirv-restoring-unreadable-20250310-093000.json' },
        `上次从备份恢复没有完成：恢复记录无法读取，没有移动任何文件。恢复记录已改名为 mirv-restoring-unreadable-20250310-093000.json，保留在 ${DIR}。`,
        [RECOVER_LABEL, PICK_LABEL, EMPTY_LABEL],
      ],
      [
        { unfinished: false, settled: 'staged_refused', marker: 'mirv-restoring-refused-20250310-093000.json' },
        `上次从备份恢复没有完成：恢复出的数据库没有通过再次检查，没有用它替换数据库文件，没有移动任何文件。恢复记录已改名为 mirv-restoring-refused-20250310-093000.json，保留在 ${DIR}。`,
        [RECOVER_LABEL, PICK_LABEL, EMPTY_LABEL],
      ],
      [
        { unfinished: false, settled: 'staged_refused', marker: 'mirv-restoring-refused-20250310-093000.json', movedBack: true },
        `上次从备份恢复没有完成：恢复出的数据库没有通过再次检查，没有用它替换数据库文件，上次移开的损坏文件已移回原处。恢复记录已改名为 mirv-restoring-refused-20250310-093000.json，保留在 ${DIR}。`,
        [RECOVER_LABEL, PICK_LABEL, EMPTY_LABEL],
      ],
      [
        { unfinished: true, settled: 'failed', marker: '' },
        `上次从备份恢复没有完成：重新打开时没能完成数据库文件的替换，文件都保持原样。请确认 ${DIR} 可以写入，然后重启应用，重启后会接着完成恢复。`,
        [RESTART_LABEL],
      ],
      // Something not the program's in the way: named, with what to do.
      [
        { unfinished: true, settled: 'failed', marker: '', blocker: 'mirv.db-wal' },
        `上次从备份恢复没有完成：重新打开时没能完成数据库文件的替换：${DIR} 里已有 mirv.db-wal，挡住了要用的名字（它不是岚 Mirv 移开的文件，没有动它）。请把它移走或改名，然后重启应用，重启后会接着完成恢复。`,
        [RESTART_LABEL],
      ],
    ];
    for (const [standing, said, offered] of cases) {
      const { view } = await startDamaged(recovery({ restoreStanding: vi.fn(async () => standing) }));
      expect(text(view, '.store-recovery__settled')).toBe(said);
      expect([...view.container.querySelectorAll('.store-recovery button')].map((b) => b.textContent)).toEqual(offered);
      view.unmount();
    }
  });

  it('a store that opens after the start settled a restore says what happened above the pages', async () => {
    const cases: Array<[RestoreStanding, string, string]> = [
      [
        { unfinished: false, settled: 'marker_refused', marker: 'mirv-restoring-refused-20250310-093000.json' },
        '上次从备份恢复没有完成',
        `恢复记录与数据文件夹里的文件对不上，没有移动任何文件。恢复记录已改名为 mirv-restoring-refused-20250310-093000.json，保留在 ${DIR}。`,
      ],
      [
        {
          unfinished: false,
          settled: 'marker_refused',
          marker: 'mirv-restoring-refused-20250310-093000.json',
          aside: 'mirv-damaged-20250310-093000.db',
        },
        '上次从备份恢复没有完成',
        `恢复记录与数据文件夹里的文件对不上，没有移动任何文件。恢复记录已改名为 mirv-restoring-refused-20250310-093000.json，保留在 ${DIR}。` +
          `损坏的文件上次移开的部分仍以 mirv-damaged-20250310-093000.db 为名保留在 ${DIR}。`,
      ],
      [
        { unfinished: false, settled: 'marker_refused', marker: 'mirv-restoring-refused-20250310-093000.json', foreignMarker: true },
        '上次从备份恢复没有完成',
        `恢复记录不是当前用户的私有文件（可能是别的用户或程序放进来的），没有按它移动任何文件。恢复记录已改名为 mirv-restoring-refused-20250310-093000.json，保留在 ${DIR}。`,
      ],
      // A swap the start finished: said, with where the damaged file went.
      [
        { unfinished: false, settled: 'finished', marker: '', aside: 'mirv-damaged-20250310-093000-2.db' },
        '上次从备份恢复已在这次启动时完成',
        `恢复出的数据库已经替换了损坏的文件；损坏的文件改名为 mirv-damaged-20250310-093000-2.db，保留在 ${DIR}。`,
      ],
    ];
    for (const [restore, main, detail] of cases) {
      const f = fakeServices();
      const ports = testPorts(f.services);
      ports.data.storeStatus = async () => ({
        status: { state: 'ok', checked: true, cause: '', owner: '', user: 'u', restore },
        path: PATH,
      });
      const view = render(<App ports={ports} views={views} panes={{ today: Probe }} />);
      await flush();
      expect(up(view)).toBe(true);
      expect(view.container.querySelector('.store-notice__text')!.textContent).toBe(main);
      expect(view.container.querySelector('.store-notice__detail')!.textContent).toBe(detail);
      view.unmount();
    }
  });

  it('without a recovery port the failure screen offers nothing', async () => {
    const { view } = await startDamaged(undefined);
    expect(text(view, '.empty__main')).toBe('数据库文件已损坏，无法打开');
    expect(view.container.querySelector('.store-recovery')).toBeNull();
  });

  it('a store another program holds: the page says so and where it is, never "please restart", and comes up by itself once it lets go', async () => {
    const f = fakeServices();
    const ports = testPorts(f.services);
    let held = true;
    f.services.openRepository.mockImplementation(async () => {
      if (held) throw 'unable to open database file: another program is using it (database is locked)';
      return f.data.facade;
    });
    ports.data.storeStatus = async () => ({
      status: { state: held ? 'unusable' : 'ok', checked: true, cause: held ? 'busy' : '', owner: '', user: 'u' },
      path: PATH,
    });
    const view = render(<App ports={ports} views={views} panes={{ today: Probe }} />);
    await flush();
    expect(text(view, '.empty__main')).toBe('另一个程序正在使用数据库文件，正在等它用完');
    expect(text(view, '.empty__sub')).toContain(`文件位置：${PATH}。`);
    expect(view.container.textContent).not.toMatch(/请重启|数据库初始化失败/);
    await flush(1000);
    expect(f.services.openRepository).toHaveBeenCalledTimes(2);
    expect(up(view)).toBe(false);
    held = false;
    await flush(2000);
    expect(up(view)).toBe(true);
    expect(view.container.textContent).not.toContain('另一个程序');
    expect(f.services.emitDbReady).toHaveBeenCalledTimes(1);
  });

  it('a store opened read-only shows its notice above the pages', async () => {
    const f = fakeServices();
    const ports = testPorts(f.services);
    ports.data.storeStatus = async () => ({
      status: { state: 'read_only', checked: true, cause: 'read_only_file', owner: '', user: 'u' },
      path: PATH,
    });
    const view = render(<App ports={ports} views={views} panes={{ today: Probe }} />);
    await flush();
    expect(view.container.querySelector('.app > .store-notice + .app__content')).not.toBeNull();
    expect(view.container.querySelector('.store-notice__text')!.textContent).toBe('数据库文件只读，改动不会被保存');
    expect(view.container.querySelector('.store-notice__detail')!.textContent).toContain(`chmod u+w "${PATH}"`);
  });

  it('the logs set aside are told above the page and above a failure screen; 知道了 hides them alone', async () => {
    const wal = { path: PATH.replace('mirv.db', 'mirv-replaced-20250310-093000.db-wal'), kind: 'wal' as const, changes: 25, at: 0 };
    for (const state of ['read_only', 'damaged'] as const) {
      const f = fakeServices();
      if (state === 'damaged') f.services.openRepository.mockRejectedValueOnce(damaged());
      const ports = testPorts(f.services);
      const seen = vi.fn(async (_paths: readonly string[]) => undefined);
      ports.data.storeLogsSeen = seen;
      let listed = [wal];
      ports.data.storeStatus = async () => ({
        status: {
          state,
          checked: true,
          cause: state === 'damaged' ? 'damaged' : 'read_only_file',
          owner: '',
          user: 'u',
          logsAside: listed,
        },
        path: PATH,
      });
      const view = render(<App ports={ports} views={views} panes={{ today: Probe }} />);
      await flush();
      // First in the window, before the page's own notice or its failure screen.
      const notice = view.container.querySelector('.app > [data-logs-aside]:first-child')!;
      expect(notice, state).not.toBeNull();
      expect(notice.querySelector('.store-notice__logs')!.textContent).toBe(`${wal.path}（25 次改动）`);
      if (state === 'damaged') expect(text(view, '.empty__main')).toBe('数据库文件已损坏，无法打开');
      else expect(text(view, '[data-logs-aside] + .store-notice .store-notice__text')).toBe('数据库文件只读，改动不会被保存');
      listed = [];
      await act(async () => void fireEvent.click(view.getByRole('button', { name: '知道了' })));
      await flush();
      expect(seen.mock.calls).toEqual([[[wal.path]]]);
      expect(view.container.querySelector('[data-logs-aside]')).toBeNull();
      if (state === 'damaged') expect(text(view, '.empty__main')).toBe('数据库文件已损坏，无法打开');
      else expect(text(view, '.store-notice__text')).toBe('数据库文件只读，改动不会被保存');
      view.unmount();
    }
  });
});

describe('toast and undo', () => {
  it('a deletion toast offers 撤销 for 8,000 ms; the second deletion replaces the first', async () => {
    const { services, view, data } = await start();
    await act(async () => void (await c().deleteTaskWithUndo(1)));
    expect(toastText(view)).toBe('已删除「买菜」');
    await flush(3_000);
    await act(async () => void (await c().deleteTaskWithUndo(2)));
    expect(toastText(view)).toBe('已删除「写周报」');
    await flush(5_000); // the first deletion's timer would have run out here
    expect(toastText(view)).toBe('已删除「写周报」');
    fireEvent.click(view.container.querySelector('.toast__action')!);
    await flush();
    expect(restore).toHaveBeenCalledTimes(1);
    expect(restore.mock.calls[0]![1].rootId).toBe(2);
    expect(toastText(view)).toBe('已恢复「写周报」');
    expect(data.rows.has(2)).toBe(true);
    expect(data.rows.has(1)).toBe(false);
    // A second click finds nothing pending.
    await act(async () => c().undoDelete());
    expect(restore).toHaveBeenCalledTimes(1);
  });

  it('the undo runs out after 8,000 ms and clears only its own toast', async () => {
    const { services, view } = await start();
    await act(async () => void (await c().deleteTaskWithUndo(1)));
    await flush(7_999);
    expect(toastText(view)).toBe('已删除「买菜」');
    await flush(1);
    expect(view.container.querySelector('.toast')).toBeNull();
    await act(async () => c().undoDelete());
    expect(restore).not.toHaveBeenCalled();

    await act(async () => void (await c().deleteTaskWithUndo(2)));
    await flush(1_000);
    act(() => c().toast('已保存'));
    expect(view.container.querySelector('.toast__action')).toBeNull();
    await flush(2_000);
    // The snapshot stays pending until its timer runs out, although its button is gone.
    await act(async () => c().undoDelete());
    expect(restore).toHaveBeenCalledTimes(1);
    expect(toastText(view)).toBe('已恢复「写周报」');
  });

  it('a failed restore keeps the snapshot: the undo toast comes back and a retry restores', async () => {
    const { services, view, data } = await start();
    await act(async () => void (await c().deleteTaskWithUndo(1)));
    restore.mockRejectedValueOnce(new Error('database is locked'));
    let failure: unknown = null;
    await act(async () => {
      await c()
        .undoDelete()
        .catch((e: unknown) => (failure = e));
    });
    expect(String(failure)).toContain('database is locked');
    expect(toastText(view)).toBe('已删除「买菜」');
    expect(view.container.querySelector('.toast__action')!.textContent).toBe('撤销');
    fireEvent.click(view.container.querySelector('.toast__action')!);
    await flush();
    expect(restore).toHaveBeenCalledTimes(2);
    expect(toastText(view)).toBe('已恢复「买菜」');
    expect(data.rows.get(1)!.title).toBe('买菜');
  });

  it('deleting three selected tasks and undoing uses the plural texts', async () => {
    const { view, data } = await start();
    act(() => {
      c().selectTask(1, false, [1, 2, 3]);
      c().selectTask(3, true, [1, 2, 3]);
    });
    expect(c().selection).toEqual([1, 2, 3]);
    await act(async () => c().deleteSelected());
    expect(data.rows.size).toBe(0);
    expect(c().selection).toEqual([]);
    expect(toastText(view)).toBe('已删除 3 项任务');
    fireEvent.click(view.container.querySelector('.toast__action')!);
    await flush();
    expect(toastText(view)).toBe('已恢复 3 项任务');
    expect(data.rows.size).toBe(3);
  });

  it('completing a selection counts only tasks not done yet', async () => {
    const f = fakeServices([task(1, 'a'), task(2, 'b', { done: true }), task(3, 'c')]);
    const { view } = await start(f);
    act(() => c().selectAllToggle([1, 2, 3]));
    await act(async () => c().completeSelected());
    expect(toastText(view)).toBe('已完成 2 项');
    expect(c().selectBusy).toBe(false);
  });
});

describe('page stack', () => {
  it('a page opened over an editor keeps the editor and what was typed in it', async () => {
    const { view, handlers } = await start();
    act(() => c().openTask(5));
    const first = view.container.querySelector<HTMLInputElement>('.fake-edit[data-task="5"] .fake-edit__title')!;
    fireEvent.input(first, { target: { value: 'half-written title' } });
    // The tray asks for a new task while the editor has unsaved changes.
    act(() => handlers.trayNew!());
    const editors = view.container.querySelectorAll<HTMLElement>('.fake-edit');
    expect(editors).toHaveLength(2);
    expect(editors[1]!.dataset.task).toBe('0');
    expect(editors[0]!.dataset.active).toBe('false');
    expect(editors[1]!.dataset.active).toBe('true');
    expect((editors[0]!.parentElement as HTMLElement).style.display).toBe('none');
    // The tabs under the pages stay as they are, covered (not drawn) and hidden from assistive technology.
    expect(view.container.querySelector('[data-shell-host]')!.classList.contains('shell-host--covered')).toBe(true);
    expect(view.container.querySelector('[data-shell-host]')!.getAttribute('aria-hidden')).toBe('true');
    // ... and out of reach whole (marked covered: a key there acts on nothing, the page on top
    // keeps Tab), with nothing in them restyled.
    expect(view.container.querySelector('[data-shell-host]')!.hasAttribute('data-covered')).toBe(true);
    expect(view.container.querySelector('[data-shell-host] .tabbar')!.hasAttribute('inert')).toBe(false);
    expect(view.container.querySelector('[data-shell-host] .tabpane[data-pane="today"]')!.hasAttribute('inert')).toBe(false);
    // Closing the new page shows the first editor again with its text.
    key('Escape');
    const left = view.container.querySelectorAll<HTMLElement>('.fake-edit');
    expect(left).toHaveLength(1);
    expect(left[0]!.dataset.active).toBe('true');
    expect(left[0]!.querySelector<HTMLInputElement>('.fake-edit__title')!.value).toBe('half-written title');
    fireEvent.click(left[0]!.querySelector('.fake-edit__close')!);
    expect(view.container.querySelector('.fake-edit')).toBeNull();
    expect(view.container.querySelector('[data-shell-host]')!.className).toBe('shell-host');
    expect(view.container.querySelector('[data-shell-host]')!.hasAttribute('aria-hidden')).toBe(false);
    expect(view.container.querySelector('[data-shell-host]')!.hasAttribute('data-covered')).toBe(false);
  });

  it('Escape clears a selection before it closes the editor', async () => {
    const { view } = await start();
    act(() => c().selectTask(2, false, [1, 2]));
    act(() => c().openTask(2));
    key('Escape');
    expect(c().selection).toEqual([]);
    expect(view.container.querySelector('.fake-edit')).not.toBeNull();
    key('Escape');
    expect(view.container.querySelector('.fake-edit')).toBeNull();
    key('Escape'); // only the main entry: nothing happens
    expect(view.container.querySelector('.tabbar')).not.toBeNull();
  });

  it('with main, settings, editor: Escape closes the editor and shows the settings page at its section', async () => {
    const { view } = await start();
    act(() => c().openSettings('agent'));
    act(() => c().newTask(NOW));
    expect(view.container.querySelector<HTMLElement>('.fake-edit')!.dataset.draft).toBe(String(NOW));
    key('Escape');
    const settings = view.container.querySelector<HTMLElement>('.fake-settings')!;
    expect(settings.dataset.section).toBe('agent');
    expect((settings.parentElement as HTMLElement).style.display).toBe('');
    expect((settings.parentElement as HTMLElement).hasAttribute('aria-hidden')).toBe(false);
    act(() => c().selectTask(1, false, [1]));
    key('Escape'); // a settings page goes before the selection
    expect(view.container.querySelector('.fake-settings')).toBeNull();
    expect(c().selection).toEqual([1]);
  });

  it('Escape while the palette is open leaves the stack and the selection alone', async () => {
    const { view } = await start();
    act(() => c().openTask(1));
    act(() => c().selectTask(1, false, [1]));
    key('k', { ctrlKey: true });
    expect(view.container.querySelector('.fake-palette')).not.toBeNull();
    key('Escape');
    expect(view.container.querySelector('.fake-edit')).not.toBeNull();
    expect(c().selection).toEqual([1]);
    key('K', { ctrlKey: true, shiftKey: true });
    expect(view.container.querySelector('.fake-palette')).toBeNull();
  });
});

describe('keyboard', () => {
  it('Ctrl+N opens a new task; Ctrl+Alt+N focuses quick add on the today pane; Ctrl+Alt+O toggles the window', async () => {
    const { view, services } = await start();
    act(() => c().openTab('mine'));
    key('n', { ctrlKey: true });
    expect(view.container.querySelector<HTMLElement>('.fake-edit')!.dataset.task).toBe('0');
    key('Escape');
    key('n', { ctrlKey: true, altKey: true });
    await flush(100);
    expect(view.container.querySelector<HTMLElement>('[data-pane="today"]')!.classList.contains('tabpane--hidden')).toBe(false);
    expect(document.activeElement).toBe(view.container.querySelector('.quick'));
    expect(view.container.querySelector('.fake-edit')).toBeNull();
    key('o', { ctrlKey: true, altKey: true });
    expect(windowToggle).toHaveBeenCalledTimes(1);
    // Ctrl+Alt+Shift+N is no shortcut: it is Ctrl+N.
    key('N', { ctrlKey: true, altKey: true, shiftKey: true });
    expect(view.container.querySelector('.fake-edit')).not.toBeNull();
  });
});

describe('event bridges', () => {
  it('five agent events 50 ms apart lead to one bump 150 ms after the last', async () => {
    const { handlers, services } = await start();
    const tick0 = c().tick;
    for (let i = 0; i < 5; i += 1) {
      act(() => handlers.agent!());
      await flush(50);
    }
    await flush(99);
    expect(c().tick).toBe(tick0);
    await flush(1);
    expect(c().tick).toBe(tick0 + 1);
    expect(services.emitDataChanged).toHaveBeenCalledTimes(1);
  });

  it('tray complete of a repeating task toasts the next date; tray postpone moves to tomorrow', async () => {
    const { handlers, services, view, data } = await start();
    toggleComplete.mockResolvedValueOnce(okResult({ nextDueAt: NOW + 86_400_000, wasRepeat: true, newTaskId: 9 }));
    await act(async () => handlers.trayComplete!(1));
    await flush();
    expect(toastText(view)).toBe('下一次 · 明天');
    await act(async () => handlers.trayPostpone!(2));
    await flush();
    expect(toastText(view)).toBe('已改到明天');
    expect(data.rows.get(2)!.dueAt).toBe(new Date(2025, 2, 11).getTime());
    expect(data.rows.get(2)!.isAllDay).toBe(true);
    await act(async () => handlers.trayPostpone!(42));
    await flush();
    expect(toastText(view)).toBe('改期失败');
  });

  it('widget and reminder clicks open the editor; a widget toggle before ready changes nothing', async () => {
    const f = fakeServices();
    const open = deferred<RepoFacade>();
    f.services.openRepository.mockImplementation(() => open.promise);
    const view = render(<App ports={testPorts(f.services)} views={views} panes={{ today: Probe }} />);
    await flush();
    await act(async () => f.handlers.widgetToggle!(1));
    expect(toggleComplete).not.toHaveBeenCalled();
    open.resolve(f.data.facade);
    await flush();
    act(() => f.handlers.widgetOpen!(3));
    expect(view.container.querySelector<HTMLElement>('.fake-edit')!.dataset.task).toBe('3');
    act(() => f.handlers.reminderOpen!(2));
    expect(view.container.querySelectorAll('.fake-edit')).toHaveLength(2);
  });

  it('removes its listeners on unmount, also those registered after it', async () => {
    const f = fakeServices();
    const late = deferred<UnlistenFn>();
    const lateRemove = vi.fn();
    f.services.onAgentDataChanged.mockImplementation(() => late.promise);
    const { view, unlistened } = await start(f);
    view.unmount();
    expect(unlistened.sort()).toEqual(['reminderOpen', 'trayComplete', 'trayNew', 'trayPostpone', 'widgetOpen', 'widgetToggle']);
    late.resolve(lateRemove);
    await flush();
    expect(lateRemove).toHaveBeenCalledTimes(1);
  });

  it('a failed registration logs its warning and leaves the second of its pair unregistered', async () => {
    const f = fakeServices();
    f.services.onWidgetToggle.mockRejectedValue(new Error('event service refused'));
    await start(f);
    expect(console.warn).toHaveBeenCalledWith('[App] widget bridge unavailable: event service refused');
    expect(f.services.onWidgetOpen).not.toHaveBeenCalled();
  });
});

describe('tray next task', () => {
  it('refreshes when ready, on every tick and every 60 s', async () => {
    const { services } = await start();
    expect(services.sendTrayNext).toHaveBeenCalledTimes(1);
    expect(services.sendTrayNext).toHaveBeenLastCalledWith(1, '下一条：买菜', '买菜,写周报,跑步');
    act(() => c().bump());
    await flush();
    expect(services.sendTrayNext).toHaveBeenCalledTimes(2);
    await flush(60_000);
    expect(services.sendTrayNext).toHaveBeenCalledTimes(3);
  });

  it('drops a late answer so that a stale choice never overwrites a fresh one', async () => {
    const f = fakeServices();
    const slow = deferred<Task[]>();
    f.data.repo.queryTrayCandidates.mockImplementationOnce(() => slow.promise);
    await start(f);
    expect(f.services.sendTrayNext).not.toHaveBeenCalled();
    act(() => c().bump());
    await flush();
    expect(f.services.sendTrayNext).toHaveBeenCalledTimes(1);
    slow.resolve([task(99, 'stale')]);
    await flush();
    expect(f.services.sendTrayNext).toHaveBeenCalledTimes(1);
    expect(f.services.sendTrayNext).toHaveBeenLastCalledWith(1, '下一条：买菜', '买菜,写周报,跑步');
  });

  it('the palette reads the five tasks of a query from the repository, not every task', async () => {
    const f = fakeServices();
    const { view } = await start(f);
    key('k', { ctrlKey: true });
    await flush();
    const version = view.container.querySelector('.fake-palette')!.textContent;
    const found = [task(2, '写周报')];
    f.data.repo.queryPaletteTasks.mockResolvedValueOnce(found);
    expect(await paletteProps!.findTasks('周报')).toBe(found);
    expect(f.data.repo.queryPaletteTasks).toHaveBeenCalledWith('周报', 5);
    expect(f.data.repo.queryAllForExport).not.toHaveBeenCalled();
    // A change of the tasks reaches the open palette as a new version.
    await act(async () => c().bump(['tasks']));
    await flush();
    expect(view.container.querySelector('.fake-palette')!.textContent).not.toBe(version);
  });
});

describe('operations', () => {
  it('renames with the title rules', async () => {
    const { view, data } = await start();
    let result: boolean | null = null;
    await act(async () => {
      result = await c().renameTask(1, '   ');
    });
    expect(result).toBe(false);
    expect(toastText(view)).toBe('标题不能为空');
    await act(async () => {
      result = await c().renameTask(1, '  买菜  ');
    });
    expect(result).toBe(false);
    await act(async () => {
      result = await c().renameTask(1, '买  水果');
    });
    expect(result).toBe(true);
    expect(data.rows.get(1)!.title).toBe('买 水果');
    await act(async () => {
      result = await c().renameTask(0, 'x');
    });
    expect(result).toBe(false);
  });

  it('switches mini mode with its toasts; a refused switch keeps the stored mode switched', async () => {
    const { view, services } = await start();
    const button = () => view.container.querySelector<HTMLButtonElement>('button.mini-toggle')!;
    expect(button().textContent).toBe('mini');
    expect(button().getAttribute('title')).toBe('mini 模式：窗口收窄到 420px 并置顶');
    fireEvent.click(button());
    await flush();
    expect(windowMode).toHaveBeenLastCalledWith(true, expect.any(Function));
    expect(localStorage.getItem('mirv.mini')).toBe('1');
    expect(toastText(view)).toBe('mini 模式：已收窄并置顶');
    windowMode.mockResolvedValueOnce(false);
    fireEvent.click(button());
    await flush();
    expect(toastText(view)).toBe('窗口模式切换失败（可能被系统策略拦截）');
    expect(localStorage.getItem('mirv.mini')).toBe('0');
    expect(button().textContent).toBe('mini');
    fireEvent.click(button());
    await flush();
    fireEvent.click(button());
    await flush();
    expect(toastText(view)).toBe('已恢复普通窗口');
  });

  it('setTabbar normalises, stores and shows the choice; tabs clear the selection', async () => {
    const { view } = await start();
    act(() => c().setTabbar({ slot4: 'calendar', slot5: 'calendar' }));
    expect(localStorage.getItem('mirv.tabbar')).toBe('{"slot4":"quadrant","slot5":"calendar"}');
    act(() => c().setTabbar({ slot4: 'calendar', slot5: 'none' }));
    expect(view.container.querySelector<HTMLElement>('.tabbar')!.dataset.count).toBe('4');
    expect(c().tabbar).toEqual({ slot4: 'calendar', slot5: 'none' });
    act(() => c().selectTask(4, false, [4]));
    act(() => c().openTab('stats'));
    expect(c().selection).toEqual([]);
    expect(view.container.querySelector<HTMLElement>('[data-pane="stats"]')!.classList.contains('tabpane--hidden')).toBe(false);
    expect(view.container.querySelector('.tabbar__item--active')).toBeNull();
    fireEvent.click(view.container.querySelector('[data-tab="list"]')!);
    expect(view.container.querySelector<HTMLElement>('.tabbar__item--active')!.dataset.tab).toBe('list');
  });

  it('a tab-bar choice that cannot be stored stays in effect with a warning', async () => {
    localStorage.setItem('mirv.tabbar', '{"slot4":"calendar","slot5":"focus"}');
    await start();
    expect(c().tabbar).toEqual({ slot4: 'calendar', slot5: 'focus' });
    const original = Object.getOwnPropertyDescriptor(globalThis, 'localStorage')!;
    const failing = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: () => failing });
    try {
      act(() => c().setTabbar({ slot4: 'quadrant', slot5: 'habit' }));
    } finally {
      Object.defineProperty(globalThis, 'localStorage', original);
    }
    expect(c().tabbar).toEqual({ slot4: 'quadrant', slot5: 'habit' });
    expect(console.warn).toHaveBeenCalledWith('[App] write mirv.tabbar failed: QuotaExceededError');
  });

  it('openPlanToday shows the today pane with the plan flow; palette export reports a cancel', async () => {
    const { view, services, data } = await start();
    act(() => c().openTab('mine'));
    act(() => c().openPlanToday());
    expect(view.container.querySelector<HTMLElement>('[data-pane="today"]')!.classList.contains('tabpane--hidden')).toBe(false);
    expect(view.container.querySelector('.fake-plan')).not.toBeNull();
    await act(async () => paletteProps!.onExport());
    await flush();
    expect(services.runExport).toHaveBeenCalledWith('json', { tasks: [...data.rows.values()], tags: [], taskTags: [], categories: [] });
    expect(toastText(view)).toBe('导出已取消');
    await act(async () => paletteProps!.onImport());
    await flush();
    // The import port over the facade, and the refresh to run when it commits.
    expect(services.runImport).toHaveBeenCalledWith(
      expect.objectContaining({ queryAllForExport: expect.any(Function), withTx: expect.any(Function) }),
      expect.any(Function),
    );
    expect(toastText(view)).toBe('导入完成');
  });
});
