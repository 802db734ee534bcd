// The data health check: read-only rules over the task records that report records breaking
// the data model (empty titles, repeated ids, a start not before the due, lost parents, ...).
// A pure function over the list; reading the list is the caller's, and nothing is written.

/** The ten fields the rules read, as the repository maps a task. */
export interface HealthRecord {
  id: number;
  title: string;
  dueAt: number;
  startAt: number;
  done: boolean;
  doneAt: number;
  createdAt: number;
  updatedAt: number;
  parentId: number;
  priority: number;
}

export type HealthSeverity = 'error' | 'warn';

export interface HealthIssue {
  code: string;
  severity: HealthSeverity;
  /** Hits: records hit, or for `dup-id` the number of distinct repeated ids. */
  count: number;
  /** The distinct ids of the hit records, ascending. */
  ids: number[];
}

export interface HealthReport {
  checked: number;
  ok: boolean;
  issues: HealthIssue[];
}

const LABELS: Readonly<Record<string, string>> = {
  'empty-title': '标题为空',
  'dup-id': '任务 id 重复',
  'bad-due': '截止时间为负',
  'start-after-due': '开始不早于截止',
  'bad-priority': '优先级越界',
  'done-no-time': '已完成但无完成时间',
  'orphan-parent': '父任务已丢失',
  'created-after-updated': '创建时间晚于更新时间',
};

const WARNINGS: ReadonlySet<string> = new Set(['done-no-time', 'orphan-parent', 'created-after-updated']);

export const HEALTH_IDLE_TEXT = '点一下检查本机数据（只读）';
export const HEALTH_FAILED_TEXT = '检查失败：读不到本机数据';

export function healthSeverity(code: string): HealthSeverity {
  return WARNINGS.has(code) ? 'warn' : 'error';
}

export function healthIssueLabel(code: string): string {
  return Object.prototype.hasOwnProperty.call(LABELS, code) ? LABELS[code] : code;
}

/** The reduced record of a task: only the fields the rules read. */
export function healthRecordOf(task: HealthRecord): HealthRecord {
  return {
    id: task.id,
    title: task.title,
    dueAt: task.dueAt,
    startAt: task.startAt,
    done: task.done,
    doneAt: task.doneAt,
    createdAt: task.createdAt,
    updatedAt: task.updatedAt,
    parentId: task.parentId,
    priority: task.priority,
  };
}

export function runHealthCheck(tasks: readonly HealthRecord[]): HealthReport {
  const seen = new Map<number, number>();
  for (const t of tasks) seen.set(t.id, (seen.get(t.id) ?? 0) + 1);

  const hits = new Map<string, { count: number; ids: number[] }>();
  const hit = (code: string, id: number) => {
    const h = hits.get(code);
    if (h) {
      h.count++;
      h.ids.push(id);
    } else hits.set(code, { count: 1, ids: [id] });
  };

  const reportedDup = new Set<number>();
  for (const t of tasks) {
    if ((seen.get(t.id) ?? 0) > 1 && !reportedDup.has(t.id)) {
      reportedDup.add(t.id);
      hit('dup-id', t.id);
    }
    // String.prototype.trim removes exactly the white space and line ends the rule names.
    if (typeof t.title !== 'string' || t.title.trim() === '') hit('empty-title', t.id);
    if (t.dueAt < 0) hit('bad-due', t.id);
    if (t.startAt > 0 && t.dueAt > 0 && t.startAt >= t.dueAt) hit('start-after-due', t.id);
    if (!Number.isInteger(t.priority) || t.priority < 0 || t.priority > 3) hit('bad-priority', t.id);
    if (t.done === true && t.doneAt === 0) hit('done-no-time', t.id);
    if (t.parentId > 0 && !seen.has(t.parentId)) hit('orphan-parent', t.id);
    if (t.updatedAt > 0 && t.createdAt > t.updatedAt) hit('created-after-updated', t.id);
  }

  const issues = [...hits.keys()]
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((code) => {
      const h = hits.get(code)!;
      return {
        code,
        severity: healthSeverity(code),
        count: h.count,
        ids: [...new Set(h.ids)].sort((a, b) => a - b),
      };
    });
  return { checked: tasks.length, ok: issues.length === 0, issues };
}

export function healthSummary(report: HealthReport): string {
  if (report.checked === 0) return '暂无数据';
  if (report.ok) return '检查 ' + report.checked + ' 条 · 未发现问题';
  let errors = 0;
  let warnings = 0;
  for (const issue of report.issues) {
    if (issue.severity === 'error') errors += issue.count;
    else warnings += issue.count;
  }
  return '检查 ' + report.checked + ' 条 · 问题 ' + (errors + warnings) + ' 处（错误 ' + errors + ' / 提示 ' + warnings + '）';
}

/** One line per kind of problem ("标题为空 ×2"), or null when there is none. */
export function healthDetails(report: HealthReport): string | null {
  if (report.ok) return null;
  return report.issues.map((i) => healthIssueLabel(i.code) + ' ×' + i.count).join('\n');
}
