// The crash log that the native half keeps (at most 20 records, one file each) as the settings
// page reaches it: its status line and the export of the newest record to a file the user picks.
import { logWarn } from '../data/log';
import type { SaveDialogOptions } from '../runtime/dialog';
import type { Invoke } from '../runtime/runtime';

export interface CrashStatus {
  count: number;
  /** File name of the newest record, or null when there is none. */
  latest: string | null;
}

export type CrashExportStatus = 'ok' | 'empty' | 'canceled' | 'failed';

export interface CrashExportResult {
  status: CrashExportStatus;
  /** The exported record's file name for "ok", else null. */
  name: string | null;
}

export interface CrashLogPorts {
  invoke: Invoke;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
}

export const CRASH_DIALOG_TITLE = '导出崩溃日志';
export const CRASH_FILTER = { name: '崩溃日志 (JSON)', extensions: ['json'] };
const TAG = '[fileGateway]';

export async function queryCrashStatus(invoke: Invoke): Promise<CrashStatus> {
  const answer = await invoke<{ count?: unknown; latest?: unknown } | null>('crash_status');
  const count = typeof answer?.count === 'number' && answer.count > 0 ? answer.count : 0;
  const latest = typeof answer?.latest === 'string' && answer.latest !== '' ? answer.latest : null;
  return { count, latest };
}

/** "暂无" or "已记录 N 份"; any failure reads "暂无". */
export async function crashLogStatusText(invoke: Invoke): Promise<string> {
  try {
    const status = await queryCrashStatus(invoke);
    return status.count > 0 ? '已记录 ' + status.count + ' 份' : '暂无';
  } catch {
    return '暂无';
  }
}

/** Asks where to save the newest record and copies it there; failures are logged, never thrown. */
export async function exportCrashLog(ports: CrashLogPorts): Promise<CrashExportResult> {
  let status: CrashStatus;
  try {
    status = await queryCrashStatus(ports.invoke);
  } catch (e) {
    logWarn(TAG, 'crash_status failed', e);
    return { status: 'failed', name: null };
  }
  if (status.latest === null) return { status: 'empty', name: null };
  let dest: string | null;
  try {
    dest = await ports.saveDialog({ title: CRASH_DIALOG_TITLE, defaultPath: status.latest, filters: [CRASH_FILTER] });
  } catch (e) {
    logWarn(TAG, 'save dialog failed', e);
    return { status: 'failed', name: null };
  }
  if (typeof dest !== 'string' || dest === '') return { status: 'canceled', name: null };
  try {
    const name = await ports.invoke<unknown>('crash_export', { dest });
    return { status: 'ok', name: typeof name === 'string' ? name : status.latest };
  } catch (e) {
    logWarn(TAG, 'crash_export failed', e);
    return { status: 'failed', name: null };
  }
}
