// The repeat rules and the continuation of a repeating series (tests/contract/repeat_cases.json),
// run against the data layer; tests/native/agent_server/repeat_contract_test.cpp runs the same
// cases against the agent server, so both halves step a series alike.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { toggleTaskDone, type CompletionDeps } from './completion';
import { nextOccurrence, parseRepeatRule } from './repeat';
import { defaultTask, type Task } from './task';
import { openTestDb } from './testing/harness';

type LocalTime = number[] | 0;

interface NextCase {
  why: string;
  zones: string[];
  rule: string;
  until?: LocalTime;
  due: LocalTime;
  now: LocalTime;
  expected: LocalTime;
  knownDivergence?: { ts?: string; cpp?: string };
}

interface ContinueCase {
  why: string;
  zone: string;
  now: LocalTime;
  again?: { reopenAt: LocalTime; completeAt: LocalTime };
  task: Record<string, unknown> & { repeatRule: string; until?: LocalTime; tags: string[]; subtask?: boolean };
  next: (Record<string, unknown> & { tags: string[] }) | null;
  knownDivergence?: { ts?: string; cpp?: string };
}

interface Contract {
  parse: { text: string; rule: unknown }[];
  next: NextCase[];
  continue: ContinueCase[];
}

const file = join(__dirname, '..', '..', 'tests', 'contract', 'repeat_cases.json');
const contract = JSON.parse(readFileSync(file, 'utf8')) as Contract;

/** A local time [y, m, d, h?, min?, s?, ms?] of the current zone, or 0 for 0. */
function instant(v: LocalTime | number): number {
  if (typeof v === 'number') return v;
  const [y, m, d, h = 0, mi = 0, s = 0, ms = 0] = v;
  return new Date(y, m - 1, d, h, mi, s, ms).getTime();
}

function ruleText(rule: string, until?: LocalTime): string {
  return rule.replace('{until}', String(instant(until ?? 0)));
}

/** Runs `fn` with the process in time zone `zone`. */
async function inZone<T>(zone: string, fn: () => T | Promise<T>): Promise<T> {
  const saved = process.env.TZ;
  process.env.TZ = zone;
  try {
    return await fn();
  } finally {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  }
}

// A case whose known divergence is this implementation's is expected to fail here.
const runner = (c: { knownDivergence?: { ts?: string } }) => (c.knownDivergence?.ts ? it.fails : it);

describe('repeat contract (data layer)', () => {
  it('reads the shared cases', () => {
    expect(contract.parse.length).toBeGreaterThanOrEqual(20);
    expect(contract.next.length).toBeGreaterThanOrEqual(30);
    expect(contract.continue.length).toBeGreaterThanOrEqual(5);
  });

  describe('parse', () => {
    for (const c of contract.parse) {
      it(JSON.stringify(c.text), () => {
        expect(parseRepeatRule(c.text)).toEqual(c.rule);
      });
    }
  });

  describe('next occurrence', () => {
    for (const c of contract.next) {
      for (const zone of c.zones) {
        runner(c)(`${c.why} in ${zone}`, () =>
          inZone(zone, () => {
            const task = { repeatRule: ruleText(c.rule, c.until), dueAt: instant(c.due) };
            expect(nextOccurrence(task, instant(c.now))).toBe(instant(c.expected));
          }),
        );
      }
    }
  });

  describe('continuation of a series', () => {
    for (const c of contract.continue) {
      runner(c)(c.why, () =>
        inZone(c.zone, async () => {
          const t = await openTestDb();
          try {
            const now = instant(c.now);
            const { tags, subtask, until, ...fields } = c.task;
            let parentId = 0;
            if (subtask) parentId = await t.repo.insert({ ...defaultTask(1), title: '父任务' });
            const task: Task = {
              ...defaultTask(1),
              ...(fields as Partial<Task>),
              dueAt: instant(fields.dueAt as LocalTime),
              startAt: instant(fields.startAt as LocalTime),
              repeatRule: ruleText(c.task.repeatRule, until),
              parentId,
            };
            const id = await t.repo.insert(task);
            if (tags.length) await t.repo.setTaskTags(id, tags, 1);
            const deps: CompletionDeps = {
              tasks: t.repo,
              tags: t.repo,
              reminder: {
                sync: async () => ({ ok: true, message: '', reminderId: -1 }),
                cancelById: async () => true,
                cancelNagChain: async () => undefined,
                resyncNagChain: async () => undefined,
              },
            };
            const r = await toggleTaskDone(deps, id, now);
            expect(r.ok).toBe(true);
            expect((await t.repo.queryById(id))?.done).toBe(true);
            if (c.next === null) {
              expect(r.newTaskId).toBe(0);
              expect((await t.repo.queryAllForExport()).filter((x) => x.id > id)).toEqual([]);
              return;
            }
            expect(r.newTaskId).toBeGreaterThan(id);
            if (c.again) {
              const reopened = await toggleTaskDone(deps, id, instant(c.again.reopenAt));
              expect(reopened).toMatchObject({ ok: true, done: false });
              const again = await toggleTaskDone(deps, id, instant(c.again.completeAt));
              expect(again).toMatchObject({ ok: true, done: true, newTaskId: 0 });
            }
            expect((await t.repo.queryAllForExport()).filter((x) => x.id > id).map((x) => x.id)).toEqual([r.newTaskId]);
            const made = await t.repo.queryById(r.newTaskId);
            const { tags: wantTags, ...want } = c.next;
            const expected: Record<string, unknown> = {};
            for (const [key, value] of Object.entries(want)) {
              if (value === 'now') expected[key] = now;
              else if (['dueAt', 'startAt', 'doneAt', 'createdAt', 'updatedAt'].includes(key)) expected[key] = instant(value as LocalTime);
              else expected[key] = value;
            }
            expect(made).toMatchObject(expected);
            expect([...(await t.repo.listTagNames(r.newTaskId))].sort()).toEqual([...wantTags].sort());
          } finally {
            await t.close();
          }
        }),
      );
    }
  });
});
