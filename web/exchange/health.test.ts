import { describe, expect, it } from 'vitest';
import { healthDetails, healthIssueLabel, healthSeverity, healthSummary, runHealthCheck, type HealthRecord } from './health';

const T0 = 1_700_000_000_000;
let nextId = 1;
function rec(over: Partial<HealthRecord> = {}): HealthRecord {
  return {
    id: nextId++,
    title: '任务',
    dueAt: 0,
    startAt: 0,
    done: false,
    doneAt: 0,
    createdAt: T0,
    updatedAt: T0,
    parentId: 0,
    priority: 2,
    ...over,
  };
}

describe('runHealthCheck: one rule at a time', () => {
  it.each<[string, Partial<HealthRecord>, string | null]>([
    ['a clean record', {}, null],
    ['an empty title', { title: '' }, 'empty-title'],
    ['a title of ideographic spaces', { title: '\u3000\u3000' }, 'empty-title'],
    ['a title of no-break spaces, a BOM and line ends', { title: '\u00a0\ufeff\n\r\u2028\u2029\t\v\f ' }, 'empty-title'],
    ['a zero-width space is not white space', { title: '\u200b' }, null],
    ['a negative due', { dueAt: -1 }, 'bad-due'],
    ['start equal to due', { startAt: T0, dueAt: T0 }, 'start-after-due'],
    ['start after due', { startAt: T0 + 1, dueAt: T0 }, 'start-after-due'],
    ['start before due', { startAt: T0 - 1, dueAt: T0 }, null],
    ['start without due', { startAt: T0, dueAt: 0 }, null],
    ['priority 1.5', { priority: 1.5 }, 'bad-priority'],
    ['priority -1', { priority: -1 }, 'bad-priority'],
    ['priority 4', { priority: 4 }, 'bad-priority'],
    ['priority NaN', { priority: Number.NaN }, 'bad-priority'],
    ['priority 0', { priority: 0 }, null],
    ['priority 3', { priority: 3 }, null],
    ['done with no done time', { done: true, doneAt: 0 }, 'done-no-time'],
    ['done with a negative done time', { done: true, doneAt: -5 }, null],
    ['a lost parent', { parentId: 999_999 }, 'orphan-parent'],
    ['created after updated', { createdAt: T0 + 1, updatedAt: T0 }, 'created-after-updated'],
    ['created after an unset update time', { createdAt: T0 + 1, updatedAt: 0 }, null],
  ])('%s', (_name, over, code) => {
    const r = rec(over);
    const report = runHealthCheck([r]);
    expect(report.checked).toBe(1);
    if (code === null) {
      expect(report).toEqual({ checked: 1, ok: true, issues: [] });
    } else {
      expect(report.ok).toBe(false);
      expect(report.issues).toEqual([{ code, severity: healthSeverity(code), count: 1, ids: [r.id] }]);
    }
  });
});

describe('runHealthCheck: counting and order', () => {
  it('a repeated id counts once, while each of its records is checked', () => {
    const a = rec({ id: 7, title: ' ' });
    const b = rec({ id: 7, title: '' });
    const report = runHealthCheck([a, b]);
    expect(report.issues).toEqual([
      { code: 'dup-id', severity: 'error', count: 1, ids: [7] },
      { code: 'empty-title', severity: 'error', count: 2, ids: [7] },
    ]);
    expect(healthSummary(report)).toBe('检查 2 条 · 问题 3 处（错误 3 / 提示 0）');
  });

  it('a parent that is itself a subtask is still a parent; codes come in text order with sorted ids', () => {
    const parent = rec({ id: 10 });
    const child = rec({ id: 11, parentId: 10 });
    const grandchild = rec({ id: 12, parentId: 11 });
    const lost = rec({ id: 40, parentId: 99, done: true });
    const lost2 = rec({ id: 30, parentId: 98, createdAt: T0 + 5 });
    const report = runHealthCheck([lost, parent, child, grandchild, lost2]);
    expect(report.issues.map((i) => [i.code, i.severity, i.count, i.ids])).toEqual([
      ['created-after-updated', 'warn', 1, [30]],
      ['done-no-time', 'warn', 1, [40]],
      ['orphan-parent', 'warn', 2, [30, 40]],
    ]);
  });

  it('three errors and a warning over fifty tasks', () => {
    const list = Array.from({ length: 46 }, () => rec());
    list.push(rec({ title: '' }), rec({ dueAt: -3 }), rec({ priority: 9 }), rec({ done: true }));
    const report = runHealthCheck(list);
    expect(healthSummary(report)).toBe('检查 50 条 · 问题 4 处（错误 3 / 提示 1）');
    expect(healthDetails(report)).toBe('截止时间为负 ×1\n优先级越界 ×1\n已完成但无完成时间 ×1\n标题为空 ×1');
  });

  it('summaries of an empty store and of a clean one', () => {
    expect(healthSummary(runHealthCheck([]))).toBe('暂无数据');
    expect(healthDetails(runHealthCheck([]))).toBeNull();
    const clean = runHealthCheck(Array.from({ length: 12 }, () => rec()));
    expect(healthSummary(clean)).toBe('检查 12 条 · 未发现问题');
    expect(healthDetails(clean)).toBeNull();
  });
});

describe('labels and severities', () => {
  it.each<[string, string, string]>([
    ['empty-title', '标题为空', 'error'],
    ['dup-id', '任务 id 重复', 'error'],
    ['bad-due', '截止时间为负', 'error'],
    ['start-after-due', '开始不早于截止', 'error'],
    ['bad-priority', '优先级越界', 'error'],
    ['done-no-time', '已完成但无完成时间', 'warn'],
    ['orphan-parent', '父任务已丢失', 'warn'],
    ['created-after-updated', '创建时间晚于更新时间', 'warn'],
    ['something-else', 'something-else', 'error'],
    ['toString', 'toString', 'error'],
  ])('%s', (code, label, severity) => {
    expect(healthIssueLabel(code)).toBe(label);
    expect(healthSeverity(code)).toBe(severity);
  });
});
