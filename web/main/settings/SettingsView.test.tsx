// @vitest-environment happy-dom
// The settings page and its sections, each action also against failing ports: the page says
// what happened and every busy flag is released.
import { act, fireEvent } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../../data/bootstrap';
import type { TaskRepository } from '../../data/repository';
import { defaultTask } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import type { Invoke } from '../../runtime/runtime';
import type { UpdateEvent, UpdaterPort } from '../../exchange/update';
import { createAutostart } from '../../data/autostart';
import { createNotifier, type NotificationService } from '../../data/notifier';
import { desktopPageTests } from '../app/testing/desktopPage';
import type { PageHost, PageHostOptions } from '../app/testing/host';
import { SettingsView } from './SettingsView';
import { AboutSection } from './sections/AboutSection';
import { AgentSection } from './sections/AgentSection';

const page = desktopPageTests();

beforeEach(() => {
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-reduce-motion');
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const section = async (id: string, options: PageHostOptions = {}, onBack = () => undefined) =>
  page.mount(() => <SettingsView section={id} onBack={onBack} />, options);
const { warned } = page;
const value = (p: PageHost, css: string) => p.text(`${css} .setting-row__value`);
const disabled = (p: PageHost, css: string) => p.$<HTMLButtonElement>(css).disabled;

describe('the page frame', () => {
  it.each<[string, string, string]>([
    ['agent', 'Agent 接入', '让外部 AI 助手（MCP）读取任务、排计划、写回；默认关闭'],
    ['no-such-section', '外观', '主题深浅与动效；改完立即生效，不用重启'],
  ])('%s shows %s with its hint; the back button pops the page', async (id, label, hint) => {
    const onBack = vi.fn();
    const p = await section(id, {}, onBack);
    expect(p.text('.page-head__title')).toBe(label);
    expect(p.$('section.settings__pane').getAttribute('aria-label')).toBe(label);
    expect(p.text('.settings__pane-hint')).toBe(hint);
    expect(p.$('.settings__back').getAttribute('aria-label')).toBe('返回我的');
    expect(p.$('.app > .app__content > .app__main > header.settings__head')).toBeTruthy();
    await p.click('.settings__back');
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});

describe('appearance', () => {
  it('a theme choice is stored, applied and told; reduced motion flips', async () => {
    const p = await section('appearance');
    expect(p.$$('.seg[aria-label="主题"] button').map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual([
      ['跟随系统', 'true'],
      ['浅色', 'false'],
      ['深色', 'false'],
    ]);
    await p.click('[data-theme-choice="dark"]');
    expect(localStorage.getItem('mirv.theme')).toBe('dark');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(p.$('[data-theme-choice="dark"]').className).toBe('on');
    expect(p.text('.settings__note')).toBe('「跟随系统」跟着 Linux 的浅色/深色设置走；显式选浅色或深色则由应用锁定，重启后保持。');
    await p.click('[data-row="reduce-motion"]');
    expect(value(p, '[data-row="reduce-motion"]')).toBe('已开启');
    expect(document.documentElement.getAttribute('data-reduce-motion')).toBe('1');
    await p.click('[data-row="reduce-motion"]');
    expect(localStorage.getItem('mirv.reduceMotion')).toBe('0');
    expect(p.toasts).toEqual(['外观：深色', '已开启减少动效', '已恢复默认动效']);
  });
});

describe('interaction', () => {
  it('slots go through setTabbar; the block length is stored, bumps and is told again when chosen again', async () => {
    const p = await section('interaction');
    await p.click('[data-slot5="calendar"]');
    await p.click('[data-slot5="none"]');
    await p.click('[data-slot4="calendar"]');
    expect(p.calls.filter((c) => c[0] === 'setTabbar').map((c) => c[1][0])).toEqual([
      { slot4: 'quadrant', slot5: 'calendar' },
      { slot4: 'quadrant', slot5: 'none' },
      { slot4: 'calendar', slot5: 'none' },
    ]);
    await p.click('[data-timeblock-minutes="90"]');
    await p.click('[data-timeblock-minutes="90"]');
    expect(localStorage.getItem('mirv.timeblock.minutes')).toBe('90');
    expect(p.bumps()).toBe(2);
    expect(p.toasts).toEqual([
      '功能栏第 5 格：日历',
      '功能栏第 5 格：无（底栏 4 格）',
      '功能栏第 4 格：日历',
      '时间段默认时长：90 分钟',
      '时间段默认时长：90 分钟',
    ]);
    expect(p.$$('.settings__note')[1].textContent).toBe(
      '今天页「今日时间线」里把任务拖进小时格时用的时长（从整点开始，结束 = 开始 + 90 分钟）； 立即生效、重启后保持。',
    );
    // The emphasis of the tab-bar note is an element, not asterisks.
    const tabbar = p.$$('.settings__note')[0];
    expect(tabbar.textContent).not.toContain('*');
    expect(tabbar.querySelector('strong')!.textContent).toBe('不会');
  });

  it('Linux shows the widget rows; hiding stores the flag and tells the widget window', async () => {
    const p = await section('interaction');
    const emitted: unknown[] = [];
    p.ports.data.events.emitWidgetVisible = async (v) => void emitted.push(v);
    expect(value(p, '[data-row="widget-visible"]')).toBe('显示中');
    await p.click('[data-row="widget-visible"]');
    expect(localStorage.getItem('mirv.widget.visible')).toBe('false');
    expect(emitted).toEqual([false]);
    expect(value(p, '[data-row="widget-visible"]')).toBe('已隐藏');
    await p.click('[data-row="widget-reset"]');
    expect(value(p, '[data-row="widget-visible"]')).toBe('显示中');
    expect(JSON.parse(localStorage.getItem('mirv.widget.prefs')!).preset).toBe('standard');
    expect(p.toasts).toEqual(['已隐藏桌面小组件', '已恢复标准尺寸并显示小组件']);
  });

  it('the widget row follows the widget hidden and shown from its own menu', async () => {
    const p = await section('interaction');
    for (const [flag, shown] of [
      ['false', '已隐藏'],
      ['true', '显示中'],
    ]) {
      localStorage.setItem('mirv.widget.visible', flag!);
      await act(async () => void window.dispatchEvent(new StorageEvent('storage', { key: 'mirv.widget.visible', newValue: flag })));
      expect(value(p, '[data-row="widget-visible"]')).toBe(shown);
    }
  });

  it('a refused widget reset says so, changes nothing and releases the rows', async () => {
    const p = await section('interaction');
    const readOnly = {
      getItem: (k: string) => (k === 'mirv.widget.visible' ? 'false' : null),
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    vi.stubGlobal('localStorage', readOnly);
    await p.click('[data-row="widget-reset"]');
    expect(p.toasts).toEqual(['设置失败，请重试']);
    expect(disabled(p, '[data-row="widget-reset"]')).toBe(false);
    expect(disabled(p, '[data-row="widget-visible"]')).toBe(false);
    expect(warned()).toContain('[widgetWindow] reset to standard failed: QuotaExceededError');
  });

  it('a platform without the desktop widget ends after the time-block note', async () => {
    vi.stubGlobal('navigator', { platform: 'iPhone', userAgent: 'Mozilla/5.0 (iPhone)' });
    const p = await section('interaction');
    expect(p.has('[data-row="widget-visible"]')).toBe(false);
    expect(p.$$('.settings__note')).toHaveLength(2);
  });
});

describe('reminders', () => {
  it('failing start queries leave both off, with a warning', async () => {
    const p = await section('reminders', {
      exchange: { notificationPermission: async () => true, autostartEnabled: () => Promise.reject(new Error('dbus down')) },
    });
    expect(value(p, '[data-row="notify"]')).toBe('未开启');
    expect(value(p, '[data-row="autostart"]')).toBe('未开启');
    expect(warned()).toContain('[SettingsView] platform query failed: dbus down');
    // Nothing is known of the notification service: nothing is said of it.
    expect(
      p
        .$$('.settings__note')
        .map((n) => n.textContent)
        .join(''),
    ).not.toContain('通知服务');
  });

  it('notifications already on: told without asking; a refusal and a failing request say that a notification service must run', async () => {
    const request = vi.fn(async () => false);
    const p = await section('reminders', {
      exchange: { notificationPermission: async () => false, requestNotificationPermission: request },
    });
    await p.click('[data-row="notify"]');
    request.mockRejectedValueOnce(new Error('portal gone'));
    await p.click('[data-row="notify"]');
    expect(disabled(p, '[data-row="notify"]')).toBe(false);
    request.mockResolvedValueOnce(true);
    await p.click('[data-row="notify"]');
    expect(value(p, '[data-row="notify"]')).toBe('已开启');
    await p.click('[data-row="notify"]');
    expect(request).toHaveBeenCalledTimes(3);
    expect(p.toasts).toEqual([
      '没有运行中的通知服务：需要桌面的通知服务在运行才能显示提醒，到期的提醒会保留到它运行后补发',
      '没有运行中的通知服务：需要桌面的通知服务在运行才能显示提醒，到期的提醒会保留到它运行后补发',
      '通知已开启',
      '通知已开启',
    ]);
  });

  it('通知提醒 shows what the reminders go by: a notification server that comes or goes while the page is open', async () => {
    let running = false;
    let serverChange: () => void = () => undefined;
    const service: NotificationService = {
      isPermissionGranted: async () => running,
      requestPermission: async () => (running ? 'granted' : 'denied'),
      sendNotification: () => undefined,
      onAction: async () => ({ unregister: async () => undefined }),
      onServerChange: async (handler) => {
        serverChange = handler;
        return () => undefined;
      },
    };
    // The reminder runtime's notifier has found no server at the start.
    const reminders = createNotifier(service);
    expect(await reminders.queryPermission()).toBe(false);
    const settings = createNotifier(service);
    const p = await section('reminders', {
      exchange: {
        notificationPermission: () => settings.queryPermission(),
        requestNotificationPermission: () => settings.requestPermissionNow(),
        onNotificationChange: (listener: () => void) => settings.onPermissionChange(listener),
      },
    });
    const serviceNote = () =>
      p
        .$$('.settings__note')
        .filter((n) => n.textContent?.includes('通知服务'))
        .map((n) => n.textContent);
    const missing = '提示：提醒由桌面的通知服务显示，现在没有通知服务在运行；到期的提醒会保留（最多 24 小时），通知服务运行后补发。';
    expect(value(p, '[data-row="notify"]')).toBe('未开启');
    expect(serviceNote()).toEqual([missing]);
    running = true;
    await act(async () => serverChange());
    await p.settle();
    expect(value(p, '[data-row="notify"]')).toBe('已开启');
    expect(serviceNote()).toEqual([]);
    expect(reminders.granted).toBe(true);
    running = false;
    await act(async () => serverChange());
    await p.settle();
    expect(value(p, '[data-row="notify"]')).toBe('未开启');
    expect(serviceNote()).toEqual([missing]);
    // Pressed while none answers: said, and nothing the reminders go by changes.
    await p.click('[data-row="notify"]');
    expect(p.toasts).toEqual(['没有运行中的通知服务：需要桌面的通知服务在运行才能显示提醒，到期的提醒会保留到它运行后补发']);
    expect(reminders.granted).toBe(false);
  });

  it('start at login: a refused change says so and shows what the system reports; an unchanged state is named', async () => {
    let state = true;
    const set = vi.fn(async () => false);
    const p = await section('reminders', { exchange: { autostartEnabled: async () => state, setAutostart: set } });
    const input = () => p.$<HTMLInputElement>('[data-row="autostart"] input');
    expect(input().checked).toBe(true);
    expect(input().getAttribute('aria-label')).toBe('开机自启');
    await act(async () => {
      fireEvent.click(input());
    });
    await p.settle();
    expect(p.toasts.at(-1)).toBe('设置失败（可能被组策略禁用）');
    expect(input().checked).toBe(true);
    expect(input().disabled).toBe(false);
    // Accepted, but the system still reports it on.
    set.mockResolvedValueOnce(true);
    await act(async () => {
      fireEvent.click(input());
    });
    await p.settle();
    expect(p.toasts.at(-1)).toBe('已开启开机自启');
    state = false;
    set.mockResolvedValueOnce(true);
    await act(async () => {
      fireEvent.click(input());
    });
    await p.settle();
    expect(p.toasts.at(-1)).toBe('已关闭开机自启');
    expect(input().checked).toBe(false);
    expect(set.mock.calls.map((c) => (c as unknown[])[0])).toEqual([false, false, false]);
  });

  it('the switch follows start at login switched by the tray while the page is open', async () => {
    let on = false;
    const service = {
      isEnabled: async () => on,
      enable: async () => void (on = true),
      disable: async () => void (on = false),
    };
    const autostart = createAutostart(service, null);
    const p = await section('reminders', {
      exchange: {
        autostartEnabled: () => autostart.isAutostartEnabled(),
        setAutostart: (next: boolean) => autostart.setAutostart(next),
        onAutostartChange: (listener: () => void) => autostart.onAutostartChange(listener),
      },
    });
    const input = () => p.$<HTMLInputElement>('[data-row="autostart"] input');
    expect([input().checked, value(p, '[data-row="autostart"]')]).toEqual([false, '未开启']);
    // The tray's item flips it (as the reminder runtime does on its event).
    await act(async () => void (await autostart.flipAutostart()));
    await p.settle();
    expect([input().checked, value(p, '[data-row="autostart"]')]).toEqual([true, '已开启']);
    await act(async () => void (await autostart.flipAutostart()));
    await p.settle();
    expect([input().checked, value(p, '[data-row="autostart"]')]).toEqual([false, '未开启']);
    expect(p.toasts).toEqual([]);
  });

  it('the switch keeps the old state until the system has answered', async () => {
    const gate = deferred<boolean>();
    const p = await section('reminders', { exchange: { autostartEnabled: async () => false, setAutostart: () => gate.promise } });
    const input = () => p.$<HTMLInputElement>('[data-row="autostart"] input');
    await act(async () => {
      fireEvent.click(input());
    });
    expect(input().checked).toBe(false);
    expect(input().disabled).toBe(true);
    gate.resolve(true);
    await p.settle();
    expect(input().disabled).toBe(false);
  });
});

describe('data and backup', () => {
  const brokenRepo = (): RepoFacade =>
    makeRepoFacade({
      queryAllForExport: () => Promise.reject(new Error('database is locked')),
      readSnapshot(fn: (snapshot: unknown) => Promise<unknown>) {
        return fn(this);
      },
      listTags: async () => [],
      loadAllTaskTagsRaw: async () => [],
      listCategories: async () => [],
    } as unknown as TaskRepository);

  it('the note points to the 我的 entry that holds the WebDAV copy', async () => {
    const p = await section('data', { exchange: { autoBackupStatus: async () => ({ count: 0, lastAt: 0, text: '暂无自动备份' }) } });
    const notes = p.$$('.settings__note').map((n) => n.textContent);
    expect(notes).toContain('导出为明文，请妥善保管。云同步（WebDAV 上传/下载）在「我的 → 同步与备份」。');
    expect(notes.join('')).not.toContain('我的 → 云同步');
  });

  it('a failing backup status reads 暂无自动备份; a failing read makes the health check say so', async () => {
    const p = await section('data', { repo: brokenRepo(), exchange: { autoBackupStatus: () => Promise.reject(new Error('EACCES')) } });
    expect(value(p, '[data-row="auto-backup"]')).toBe('暂无自动备份');
    expect(warned()).toContain('[SettingsView] auto backup status failed: EACCES');
    expect(value(p, '[data-row="health"]')).toBe('点一下检查本机数据（只读）');
    await p.click('[data-row="health"]');
    expect(value(p, '[data-row="health"]')).toBe('检查失败：读不到本机数据');
    expect(p.has('[data-health-details]')).toBe(false);
  });

  it('the health check over the store: empty, then two tasks without a title', async () => {
    const p = await section('data', { exchange: { autoBackupStatus: async () => ({ count: 7, lastAt: 1, text: '已保留 7 份' }) } });
    expect(value(p, '[data-row="auto-backup"]')).toBe('已保留 7 份');
    await p.click('[data-row="health"]');
    expect(value(p, '[data-row="health"]')).toBe('暂无数据');
    const blank = defaultTask(Date.now());
    await p.repo.tasks.insert({ ...blank, title: '' });
    await p.repo.tasks.insert({ ...blank, title: '  ' });
    await p.repo.tasks.insert({ ...blank, title: '好好的' });
    await p.click('[data-row="health"]');
    expect(value(p, '[data-row="health"]')).toBe('检查 3 条 · 问题 2 处（错误 2 / 提示 0）');
    expect(p.text('[data-health-details]')).toBe('标题为空 ×2');
  });

  it('exports: a throw says 导出失败，请重试 and frees the rows; while one runs the rows are disabled and a second does nothing', async () => {
    const gate = deferred<{ status: 'ok'; message: string }>();
    const runExport = vi.fn((): Promise<never> => Promise.reject(new Error('disk full')));
    const p = await section('data', {
      exchange: { runExport: runExport as never, autoBackupStatus: async () => ({ count: 0, lastAt: 0, text: '暂无自动备份' }) },
    });
    await p.click('[data-row="export-csv"]');
    expect(p.toasts).toEqual(['导出失败，请重试']);
    expect(disabled(p, '[data-row="export-csv"]')).toBe(false);
    expect(console.error).toHaveBeenCalledWith('[BackupCard] export failed: disk full');

    runExport.mockImplementation((() => gate.promise) as never);
    await p.click('[data-row="export-md"]');
    for (const row of ['import', 'export-json', 'export-csv', 'export-md', 'export-ics'])
      expect(disabled(p, `[data-row="${row}"]`)).toBe(true);
    expect(disabled(p, '[data-row="health"]')).toBe(false);
    gate.resolve({ status: 'ok', message: '已导出到 /tmp/x.md' });
    await p.settle();
    expect(runExport.mock.calls.map((c) => (c as unknown[])[0])).toEqual(['csv', 'md']);
    expect(p.toasts.at(-1)).toBe('已导出到 /tmp/x.md');
    expect(disabled(p, '[data-row="import"]')).toBe(false);
  });

  it.each<[string, unknown, string, number]>([
    ['cancelled', { status: 'canceled', message: '' }, '导入已取消', 0],
    [
      'committed',
      { status: 'ok', message: '导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 0 · 关联 0' },
      '导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 0 · 关联 0',
      1,
    ],
    ['rolled back', { status: 'failed-rolled-back', message: '导入失败，已回滚到导入前的数据' }, '导入失败，已回滚到导入前的数据', 0],
  ])('an import %s', async (_name, result, toast, bumps) => {
    const runImport = vi.fn(async (_port: unknown, onCommitted: () => void) => {
      if ((result as { status: string }).status === 'ok') onCommitted();
      return result;
    });
    const p = await section('data', {
      exchange: { runImport: runImport as never, autoBackupStatus: async () => ({ count: 0, lastAt: 0, text: '暂无自动备份' }) },
    });
    await p.click('[data-row="import"]');
    expect(p.toasts).toEqual([toast]);
    expect(p.bumps()).toBe(bumps);
  });

  it('an import that throws says 导入失败，请重试', async () => {
    const p = await section('data', {
      exchange: {
        runImport: () => Promise.reject(new Error('boom')),
        autoBackupStatus: async () => ({ count: 0, lastAt: 0, text: '暂无自动备份' }),
      },
    });
    await p.click('[data-row="import"]');
    expect(p.toasts).toEqual(['导入失败，请重试']);
    expect(disabled(p, '[data-row="import"]')).toBe(false);
  });
});

describe('agent access', () => {
  const status = (over: Partial<{ enabled: boolean; port: number; token: string; allowLan: boolean; running: boolean }> = {}) => {
    const c = { enabled: false, port: 7717, token: 'mirv_0123456789abcdef0123456789abcdef', allowLan: false, running: false, ...over };
    return {
      running: c.running,
      addr: (c.allowLan ? '0.0.0.0:' : '127.0.0.1:') + c.port,
      config: { enabled: c.enabled, port: c.port, token: c.token, allowLan: c.allowLan },
    };
  };
  /** An agent that keeps its configuration; `fail` makes the named command reject. */
  function agent(initial = status()) {
    let cur = initial;
    const calls: Array<[string, unknown]> = [];
    const fail: Record<string, string> = {};
    const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (fail[cmd]) throw fail[cmd];
      if (cmd === 'agent_set_config') {
        const a = args as { enabled: boolean; port: number; allowLan: boolean };
        cur = status({ ...cur.config, ...a, running: a.enabled });
      } else if (cmd === 'agent_reset_token')
        cur = status({ ...cur.config, token: 'mirv_ffffffffffffffffffffffffffffffff', running: cur.running });
      return cur;
    }) as Invoke;
    return { invoke, calls, fail };
  }
  const mountAgent = async (a: ReturnType<typeof agent>, writeClipboard?: (t: string) => Promise<void>) =>
    page.mount(() => <AgentSection writeClipboard={writeClipboard} />, { invoke: a.invoke });
  const port = (p: PageHost) => p.$<HTMLInputElement>('#agent-port');
  const typePort = async (p: PageHost, text: string) => {
    await act(async () => {
      port(p).value = text;
      fireEvent.input(port(p));
    });
    await act(async () => {
      fireEvent.keyDown(port(p), { key: 'Enter' });
      fireEvent.blur(port(p));
    });
    await p.settle();
  };

  it('a status that cannot be read shows a server that is off, and the controls still work', async () => {
    const a = agent();
    a.fail.agent_status = 'no app config dir';
    const p = await mountAgent(a);
    expect(value(p, '[data-row="agent-switch"]')).toBe('未开启');
    expect(port(p).value).toBe('7717');
    expect(value(p, '[data-row="agent-lan"]')).toBe('仅本机');
    expect(p.text('[data-agent-token]')).toBe('—');
    expect(p.has('.setting-row__reveal')).toBe(false);
    expect(port(p).disabled).toBe(false);
  });

  it('switching on and off; a failure in either direction is told in Chinese (the native text goes to the log) and frees the page', async () => {
    const a = agent();
    const p = await mountAgent(a);
    await p.click('[data-row="agent-switch"]');
    expect(value(p, '[data-row="agent-switch"]')).toBe('已开启');
    expect(a.calls.at(-1)).toEqual(['agent_set_config', { enabled: true, port: 7717, allowLan: false }]);
    a.fail.agent_set_config = 'bind 127.0.0.1:7717: Address already in use';
    await p.click('[data-row="agent-switch"]');
    expect(p.toasts).toEqual(['Agent 接入已开启（127.0.0.1:7717）', 'Agent 接入开启失败：设置没能保存或服务没能重启，详情已写入日志']);
    expect(warned()).toContain('[SettingsView] agent toggle failed: bind 127.0.0.1:7717: Address already in use');
    expect(value(p, '[data-row="agent-switch"]')).toBe('已开启');
    expect(disabled(p, '[data-row="agent-switch"]')).toBe(false);
    expect(port(p).disabled).toBe(false);
  });

  it('a click before the first status switches on with the defaults; the row shows 启动中… until the server runs', async () => {
    const gate = deferred<unknown>();
    const invoke = (async (cmd: string) => {
      if (cmd === 'agent_status') return gate.promise;
      return status({ enabled: true, running: false });
    }) as Invoke;
    const p = await page.mount(() => <AgentSection />, { invoke });
    expect(port(p).disabled).toBe(true);
    expect(disabled(p, '[data-agent-action="reset"]')).toBe(true);
    await p.click('[data-row="agent-switch"]');
    expect(value(p, '[data-row="agent-switch"]')).toBe('启动中…');
  });

  it.each<[string, string, string | null]>([
    ['80', '7717', '端口需在 1024–65535 之间'],
    ['70000', '7717', '端口需在 1024–65535 之间'],
    ['abc', '7717', '端口需在 1024–65535 之间'],
    ['', '7717', '端口需在 1024–65535 之间'],
    [' 8080', '8080', '端口已改为 8080'],
    ['8080abc', '8080', '端口已改为 8080'],
    ['7717x', '7717x', null],
  ])('port text %j leaves %j', async (text, after, toast) => {
    const a = agent();
    const p = await mountAgent(a);
    await typePort(p, text);
    expect(port(p).value).toBe(after);
    expect(p.toasts).toEqual(toast ? [toast] : []);
    expect(a.calls.filter((c) => c[0] === 'agent_set_config').length).toBe(toast === '端口已改为 8080' ? 1 : 0);
  });

  it('a refused port change puts the old port back and says why', async () => {
    const a = agent();
    a.fail.agent_set_config = '端口需在 1024–65535 之间（低位端口需要管理员权限）';
    const p = await mountAgent(a);
    await typePort(p, '9000');
    expect(port(p).value).toBe('7717');
    expect(p.toasts).toEqual(['端口修改失败：端口需在 1024–65535 之间（低位端口需要管理员权限）']);
    expect(port(p).disabled).toBe(false);
  });

  it('LAN access toggles and its failure is told; the endpoint follows', async () => {
    const a = agent(status({ enabled: true, running: true }));
    const p = await mountAgent(a);
    await p.click('[data-row="agent-lan"]');
    expect(value(p, '[data-row="agent-lan"]')).toBe('已允许（同网段可访问）');
    expect(p.text('[data-agent-endpoint]')).toBe('http://<本机局域网 IP>:7717/mcp');
    a.fail.agent_set_config = 'denied';
    await p.click('[data-row="agent-lan"]');
    expect(p.toasts).toEqual(['已允许局域网访问（注意 token 保管）', '切换失败：设置没能保存或服务没能重启，详情已写入日志']);
    expect(disabled(p, '[data-row="agent-lan"]')).toBe(false);
  });

  it('the token is masked until revealed; copy copies the whole token; a reset shows the new one', async () => {
    const a = agent();
    const copied: string[] = [];
    const p = await mountAgent(a, async (t) => void copied.push(t));
    expect(p.text('[data-agent-token]')).toBe('mirv_012••••••••');
    expect(p.$('.setting-row__reveal').getAttribute('aria-label')).toBe('显示 Token');
    await p.click('[data-agent-action="copy"]');
    expect(copied).toEqual(['mirv_0123456789abcdef0123456789abcdef']);
    await p.click('.setting-row__reveal');
    expect(p.text('[data-agent-token]')).toBe('mirv_0123456789abcdef0123456789abcdef');
    expect(p.$('.setting-row__reveal').getAttribute('aria-pressed')).toBe('true');
    await p.click('[data-agent-action="reset"]');
    expect(p.text('[data-agent-token]')).toBe('mirv_ffffffffffffffffffffffffffffffff');
    await p.click('.setting-row__reveal');
    expect(p.text('[data-agent-token]')).toBe('mirv_fff••••••••');
    expect(p.toasts).toEqual(['Token 已复制', 'Token 已重置，旧 token 立即失效']);
  });

  it('a failing clipboard and a failing reset are told; an empty token copies nothing', async () => {
    const a = agent();
    const p = await mountAgent(a, () => Promise.reject(new Error('no clipboard')));
    await p.click('[data-agent-action="copy"]');
    a.fail.agent_reset_token = 'write agent.json: Read-only file system';
    await p.click('[data-agent-action="reset"]');
    expect(p.toasts).toEqual(['复制失败，请手动选中复制', '重置失败：设置没能保存或服务没能重启，详情已写入日志']);
    expect(warned()).toEqual(
      expect.arrayContaining([
        '[SettingsView] clipboard failed: no clipboard',
        '[SettingsView] agent reset token failed: write agent.json: Read-only file system',
      ]),
    );
    expect(disabled(p, '[data-agent-action="reset"]')).toBe(false);
    await p.close();

    const empty = agent(status({ token: '' }));
    const q = await page.mount(() => <AgentSection writeClipboard={async () => undefined} />, { invoke: empty.invoke });
    await q.click('[data-agent-action="copy"]');
    expect(q.toasts).toEqual([]);
  });
});

describe('about', () => {
  const mountAbout = async (options: PageHostOptions, updater?: UpdaterPort, onOpenLegal: (key: string) => void = () => undefined) =>
    page.mount(() => <AboutSection onOpenLegal={onOpenLegal} updater={updater} />, options);

  it('identity and version; the crash-log row and each export outcome', async () => {
    const results = [
      { status: 'ok' as const, name: 'crash-20261214-101010-001.json' },
      { status: 'empty' as const, name: null },
      { status: 'canceled' as const, name: null },
      { status: 'failed' as const, name: null },
    ];
    const exportCrashLog = vi.fn(async () => results.shift()!);
    const p = await mountAbout({ exchange: { crashLogStatusText: async () => '已记录 3 份', exportCrashLog } });
    expect(
      p
        .$$('.setting-row')
        .slice(0, 2)
        .map((r) => r.textContent),
    ).toEqual(['应用岚 Mirv · Linux', '版本v' + __MIRV_VERSION__]);
    expect(value(p, '[data-row="crash-log"]')).toBe('已记录 3 份');
    for (let i = 0; i < 4; i++) await p.click('[data-row="crash-log"]');
    expect(p.toasts).toEqual(['已导出 crash-20261214-101010-001.json', '暂无崩溃日志', '导出失败']);
    expect(disabled(p, '[data-row="crash-log"]')).toBe(false);
    expect(value(p, '[data-row="crash-log"]')).toBe('已记录 3 份');
  });

  it('an export that throws anyway is told and frees the row', async () => {
    const p = await mountAbout({ exchange: { exportCrashLog: () => Promise.reject(new Error('bridge gone')) } });
    await p.click('[data-row="crash-log"]');
    expect(p.toasts).toEqual(['导出失败']);
    expect(disabled(p, '[data-row="crash-log"]')).toBe(false);
  });

  it('a failed check: 检查失败 with a Chinese reason as the note, the runtime text in the log', async () => {
    const invoke = (async () => {
      throw 'the update server cannot be reached: Could not resolve host: releases.volenix.com';
    }) as Invoke;
    const p = await mountAbout({ invoke });
    expect(value(p, '[data-row="update"]')).toBe('›');
    await p.click('[data-row="update"]');
    expect(value(p, '[data-row="update"]')).toBe('检查失败');
    expect(p.text('[data-update-note]')).toBe('无法连接更新服务器，请检查网络后重试');
    expect(warned()).toContain('updater check failed: the update server cannot be reached: Could not resolve host: releases.volenix.com');
    expect(disabled(p, '[data-row="update"]')).toBe(false);
  });

  it('a copy that the package manager updates: the version is shown, the note says to use the package manager, nothing installs', async () => {
    const install = vi.fn(async () => undefined);
    const check = vi.fn(async () => ({ version: '0.31.2', notes: '修复了提醒', managed: true, install }));
    const p = await mountAbout({}, { check, relaunch: async () => undefined });
    await p.click('[data-row="update"]');
    await p.settle();
    expect(value(p, '[data-row="update"]')).toBe('发现 v0.31.2');
    expect(p.text('[data-update-note]')).toBe('新版本 v0.31.2 已发布。此副本由软件包管理器安装，请通过软件包管理器更新。\n修复了提醒');
    expect(install).not.toHaveBeenCalled();
    expect(disabled(p, '[data-row="update"]')).toBe(false);
    await p.click('[data-row="update"]');
    await p.settle();
    expect(check).toHaveBeenCalledTimes(2);
  });

  it('while checking the row is disabled; a ready update restarts on the next click, and a failed restart says so', async () => {
    const gate = deferred<null | { version: string; notes: string; install: () => Promise<void> }>();
    const relaunch = vi.fn(() => Promise.reject(new Error('exec failed')));
    const updater: UpdaterPort = { check: () => gate.promise, relaunch };
    const p = await mountAbout({}, updater);
    await p.click('[data-row="update"]');
    expect(value(p, '[data-row="update"]')).toBe('检查中…');
    expect(disabled(p, '[data-row="update"]')).toBe(true);
    gate.resolve({ version: '0.32.0', notes: '', install: async () => undefined });
    await p.settle();
    expect(value(p, '[data-row="update"]')).toBe('已下载，点此重启');
    expect(p.has('[data-update-note]')).toBe(false);
    await p.click('[data-row="update"]');
    expect(relaunch).toHaveBeenCalledTimes(1);
    expect(p.text('[data-update-note]')).toBe('重启失败，请手动关闭后再打开应用');
    expect(warned()).toContain('updater relaunch failed: exec failed');
  });

  it('between the offer and the first download event the row is disabled, so a second click starts no second download', async () => {
    const installing = deferred<void>();
    const install = vi.fn((onEvent: (e: UpdateEvent) => void) =>
      installing.promise.then(() => {
        onEvent({ kind: 'start', total: 3 });
        onEvent({ kind: 'progress', chunk: 3 });
      }),
    );
    const check = vi.fn(async () => ({ version: '0.31.2', notes: '修复了提醒', install }));
    const p = await mountAbout({}, { check, relaunch: async () => undefined });
    await p.click('[data-row="update"]');
    await p.settle();
    expect(value(p, '[data-row="update"]')).toBe('发现 v0.31.2');
    expect(disabled(p, '[data-row="update"]')).toBe(true);
    await p.click('[data-row="update"]');
    await p.settle();
    expect(check).toHaveBeenCalledTimes(1);
    expect(install).toHaveBeenCalledTimes(1);
    installing.resolve();
    await p.settle();
    expect(value(p, '[data-row="update"]')).toBe('已下载，点此重启');
    expect(disabled(p, '[data-row="update"]')).toBe(false);
    expect(p.text('[data-update-note]')).toBe('修复了提醒');
  });

  it('the legal rows open their document', async () => {
    const opened: string[] = [];
    const p = await mountAbout({}, undefined, (k: string) => void opened.push(k));
    for (const key of ['privacy', 'terms', 'notices']) await p.click(`[data-legal-entry="${key}"]`);
    expect(opened).toEqual(['privacy', 'terms', 'notices']);
  });
});

declare const __MIRV_VERSION__: string;
