import { describe, expect, it } from 'vitest';
import { agentEndpointLabel, fallbackAgentStatus, isValidPort, maskToken, parsePortText } from './agentBridge';
import {
  findSettingsSection,
  isSettingsSection,
  normalizeSettingsSection,
  settingsSectionIds,
  settingsSectionIndex,
  settingsSections,
  settingsSummary,
  stepSettingsSection,
  type SettingsSummaryInput,
} from './settingsSections';

describe('the section table', () => {
  it('holds six sections in their fixed order with labels and hints', () => {
    expect(settingsSections.map((s) => [s.id, s.label])).toEqual([
      ['appearance', '外观'],
      ['interaction', '交互与手势'],
      ['reminders', '提醒与通知'],
      ['data', '数据与备份'],
      ['agent', 'Agent 接入'],
      ['about', '关于'],
    ]);
    expect(settingsSectionIds).toEqual(settingsSections.map((s) => s.id));
    expect(findSettingsSection('agent').hint).toBe('让外部 AI 助手（MCP）读取任务、排计划、写回；默认关闭');
  });

  it.each<[unknown, boolean, string, number]>([
    ['about', true, 'about', 5],
    ['data', true, 'data', 3],
    ['About', false, 'appearance', 0],
    [' data', false, 'appearance', 0],
    ['toString', false, 'appearance', 0],
    [3, false, 'appearance', 0],
    [undefined, false, 'appearance', 0],
    [null, false, 'appearance', 0],
  ])('%j: known %s, normalised %s at %i', (value, known, id, index) => {
    expect(isSettingsSection(value)).toBe(known);
    expect(normalizeSettingsSection(value)).toBe(id);
    expect(findSettingsSection(value).id).toBe(id);
    expect(settingsSectionIndex(value)).toBe(index);
  });

  it.each<[unknown, number, string]>([
    ['about', 1, 'appearance'],
    ['appearance', -1, 'about'],
    ['reminders', 0.4, 'reminders'],
    ['reminders', 0.5, 'data'],
    ['reminders', -0.5, 'reminders'],
    ['appearance', 7, 'interaction'],
    ['appearance', -13, 'about'],
    ['nonsense', 1, 'interaction'],
    ['nonsense', 0, 'appearance'],
    ['data', Number.NaN, 'data'],
    ['data', Number.POSITIVE_INFINITY, 'data'],
  ])('step from %j by %s gives %s', (id, delta, expected) => {
    expect(stepSettingsSection(id, delta)).toBe(expected);
  });
});

describe('settingsSummary', () => {
  const base: SettingsSummaryInput = {
    themeLabel: '跟随系统',
    reduceMotion: false,
    desktopWidgetSupported: true,
    timeblockMinutes: 60,
    widgetVisible: true,
    notifyEnabled: false,
    autostart: false,
    webDavLastSync: '',
    agentEnabled: false,
    version: '0.31.1',
  };

  it.each<[string, Partial<SettingsSummaryInput>, string]>([
    ['appearance', {}, '跟随系统'],
    ['appearance', { themeLabel: '深色', reduceMotion: true }, '深色 · 减少动效'],
    ['interaction', {}, '小组件显示中'],
    ['interaction', { widgetVisible: false, timeblockMinutes: 90 }, '小组件已隐藏'],
    ['interaction', { desktopWidgetSupported: false, timeblockMinutes: 90 }, '时间段 90 分钟'],
    ['interaction', { desktopWidgetSupported: false, timeblockMinutes: undefined as unknown as number }, '时间段默认时长'],
    ['reminders', { notifyEnabled: true, autostart: true }, '通知已开 · 自启已开'],
    ['reminders', { notifyEnabled: true }, '通知已开'],
    ['reminders', { autostart: true }, '自启已开 · 通知未开'],
    ['reminders', {}, '均未开启'],
    ['data', {}, '导出 / 导入'],
    ['data', { webDavLastSync: '2026-12-01 08:05' }, '上次同步 2026-12-01 08:05'],
    ['agent', { agentEnabled: true }, '已开启 · MCP'],
    ['agent', {}, '未开启'],
    ['about', {}, 'v0.31.1'],
    ['elsewhere', { version: '1.2.3' }, 'v1.2.3'],
  ])('%s with %j', (id, over, text) => {
    expect(settingsSummary(id, { ...base, ...over })).toBe(text);
  });
});

describe('agent port, endpoint and token', () => {
  it.each<[string, number | null, boolean]>([
    ['7717', 7717, true],
    [' 8080', 8080, true],
    ['8080abc', 8080, true],
    ['+8080', 8080, true],
    ['7717x', 7717, true],
    ['1024', 1024, true],
    ['65535', 65535, true],
    ['80', 80, false],
    ['1023', 1023, false],
    ['65536', 65536, false],
    ['70000', 70000, false],
    ['-8080', -8080, false],
    ['abc', null, false],
    ['', null, false],
    ['  ', null, false],
    ['x8080', null, false],
  ])('port text %j reads %j (valid %s)', (text, n, valid) => {
    expect(parsePortText(text)).toBe(n);
    expect(isValidPort(parsePortText(text))).toBe(valid);
  });

  it('the endpoint names the loopback host, or a placeholder for the local network', () => {
    const s = fallbackAgentStatus();
    expect(agentEndpointLabel(s)).toBe('http://127.0.0.1:7717/mcp');
    expect(agentEndpointLabel({ ...s, config: { ...s.config, allowLan: true, port: 9000 } })).toBe('http://<本机局域网 IP>:9000/mcp');
    expect(s).toEqual({ running: false, addr: '127.0.0.1:7717', config: { enabled: false, port: 7717, token: '', allowLan: false } });
  });

  it.each<[string, string]>([
    ['mirv_0123456789abcdef0123456789abcdef', 'mirv_012••••••••'],
    ['abcdef', 'abc••••••••'],
    ['a', '••••••••'],
    ['', ''],
  ])('masks %j as %j', (token, masked) => {
    expect(maskToken(token)).toBe(masked);
  });
});
