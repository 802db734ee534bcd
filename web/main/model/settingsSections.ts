// The six settings sections: their table, the look-ups and arrow-key steps over it, and the
// one-line summary the 我的 page shows after each section's entry.

export type SettingsSectionId = 'appearance' | 'interaction' | 'reminders' | 'data' | 'agent' | 'about';

export interface SettingsSection {
  id: SettingsSectionId;
  label: string;
  hint: string;
}

export const settingsSections: readonly SettingsSection[] = [
  { id: 'appearance', label: '外观', hint: '主题深浅与动效；改完立即生效，不用重启' },
  { id: 'interaction', label: '交互与手势', hint: '桌面小组件的显示与尺寸；时间段默认时长' },
  { id: 'reminders', label: '提醒与通知', hint: '通知与开机自启（应用没在跑就没有提醒）' },
  { id: 'data', label: '数据与备份', hint: '导入 / 导出；导出为明文，请妥善保管' },
  { id: 'agent', label: 'Agent 接入', hint: '让外部 AI 助手（MCP）读取任务、排计划、写回；默认关闭' },
  { id: 'about', label: '关于', hint: '版本与隐私' },
];

export const settingsSectionIds: readonly SettingsSectionId[] = settingsSections.map((s) => s.id);

export const DEFAULT_SETTINGS_SECTION: SettingsSectionId = 'appearance';

export function isSettingsSection(value: unknown): value is SettingsSectionId {
  return typeof value === 'string' && (settingsSectionIds as readonly string[]).includes(value);
}

export function normalizeSettingsSection(value: unknown): SettingsSectionId {
  return isSettingsSection(value) ? value : DEFAULT_SETTINGS_SECTION;
}

export function findSettingsSection(value: unknown): SettingsSection {
  const id = normalizeSettingsSection(value);
  return settingsSections.find((s) => s.id === id) ?? settingsSections[0];
}

export function settingsSectionIndex(value: unknown): number {
  return settingsSectionIds.indexOf(normalizeSettingsSection(value));
}

/** The section `delta` places on (rounded, halves upward), wrapping around at both ends. */
export function stepSettingsSection(id: unknown, delta: number): SettingsSectionId {
  if (typeof delta !== 'number' || !Number.isFinite(delta)) return normalizeSettingsSection(id);
  const step = Math.floor(delta + 0.5);
  if (step === 0) return normalizeSettingsSection(id);
  const n = settingsSectionIds.length;
  const at = (((settingsSectionIndex(id) + step) % n) + n) % n;
  return settingsSectionIds[at];
}

export interface SettingsSummaryInput {
  /** Label of the stored theme: "跟随系统", "浅色" or "深色". */
  themeLabel: string;
  reduceMotion: boolean;
  /** The platform offers the desktop widget. */
  desktopWidgetSupported: boolean;
  timeblockMinutes: number;
  widgetVisible: boolean;
  notifyEnabled: boolean;
  autostart: boolean;
  /** Formatted time of the last WebDAV copy; empty when there was none. */
  webDavLastSync: string;
  agentEnabled: boolean;
  version: string;
}

export function settingsSummary(id: unknown, input: SettingsSummaryInput): string {
  switch (id) {
    case 'appearance':
      return input.themeLabel + (input.reduceMotion ? ' · 减少动效' : '');
    case 'interaction':
      if (!input.desktopWidgetSupported) {
        return typeof input.timeblockMinutes === 'number' ? '时间段 ' + input.timeblockMinutes + ' 分钟' : '时间段默认时长';
      }
      return input.widgetVisible ? '小组件显示中' : '小组件已隐藏';
    case 'reminders':
      if (input.notifyEnabled && input.autostart) return '通知已开 · 自启已开';
      if (input.notifyEnabled) return '通知已开';
      if (input.autostart) return '自启已开 · 通知未开';
      return '均未开启';
    case 'data':
      return input.webDavLastSync !== '' ? '上次同步 ' + input.webDavLastSync : '导出 / 导入';
    case 'agent':
      return input.agentEnabled ? '已开启 · MCP' : '未开启';
    default:
      return 'v' + input.version;
  }
}
