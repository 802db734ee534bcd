// @vitest-environment happy-dom
// The backup card over the real exchange: a SQLite store, real files in a temporary folder and
// scripted file dialogs. Each outcome is one toast; only an import that committed refreshes.
import { cleanup } from '@testing-library/preact';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fileExchange } from '../../exchange/testing/fileExchange';
import { NodeFilePlatform } from '../../exchange/testing/nodeFilePlatform';
import { defaultTask } from '../../data/task';
import { deferred } from '../../data/testing/deferred';
import { openTestDb, type TestDb } from '../../data/testing/harness';
import { mountPage, type PageHost } from '../app/testing/host';
import { BackupCard, importNoteHeading } from './BackupCard';

const WRITE_FAILED = '无法写入该位置，请换一个位置（如桌面或文档）';
const READ_FAILED = '无法读取该文件，可能已被移动或没有读取权限';
const BAD_FORMAT = '文件格式不符，未做任何修改（不是 Mirv 备份，或备份版本过高）';

let dir: string;
let platform: NodeFilePlatform;
let h: PageHost | null = null;
let shown = true;
let errorSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  dir = mkdtempSync(join(tmpdir(), 'mirv-card-'));
  platform = new NodeFilePlatform();
  shown = true;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  errorSpy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(async () => {
  await h?.close();
  h = null;
  cleanup();
  vi.restoreAllMocks();
  rmSync(dir, { recursive: true, force: true });
});

/** The card over a new exchange (the page's web storage); over `db` for a page run again on the same store. */
async function mount(db?: TestDb): Promise<PageHost> {
  const exchange = fileExchange(platform, { keyring: {} as never, storage: undefined });
  h = await mountPage(() => (shown ? <BackupCard /> : <p>gone</p>), { exchange, db });
  return h;
}

async function addTask(p: PageHost, title: string): Promise<number> {
  return p.repo.tasks.insert({ ...defaultTask(Date.now()), title, dueAt: Date.now() + 3_600_000 });
}

const buttons = (p: PageHost) => p.$$('.chipgroup > button') as HTMLButtonElement[];
const errors = () => errorSpy.mock.calls.map((c: unknown[]) => String(c[0]));

describe('the card', () => {
  it('shows its label and five buttons in order, enabled', async () => {
    const p = await mount();
    expect(p.$('section.card.card--gap').getAttribute('aria-label')).toBe('数据备份');
    expect(p.text('.card__label')).toBe('数据备份（导出为明文，请妥善保管）');
    expect(buttons(p).map((b) => [b.textContent, b.className, b.type, b.disabled])).toEqual([
      ['导出 JSON', 'chip-btn', 'button', false],
      ['导出 CSV', 'chip-btn', 'button', false],
      ['导出 Markdown', 'chip-btn', 'button', false],
      ['导出 ICS', 'chip-btn', 'button', false],
      ['导入 JSON', 'chip-btn', 'button', false],
    ]);
  });
});

describe('export', () => {
  it.each<[string, string, (text: string) => void]>([
    ['json', 'a.json', (t) => expect(JSON.parse(t)).toMatchObject({ format: 'mirv-backup', tasks: [{ title: '写周报' }] })],
    ['csv', 'a.csv', (t) => expect(t.split('\r\n')[1]).toMatch(/^\uFEFF?\d+,0,写周报,/)],
    ['md', 'a.md', (t) => expect(t).toMatch(/^# 岚 Mirv 任务清单\n[\s\S]*- \[ \] \d\d:\d\d 写周报\n/)],
    ['ics', 'a.ics', (t) => expect(t).toMatch(/^BEGIN:VCALENDAR\r\n[\s\S]*SUMMARY:写周报\r\n/)],
  ])('%s: written beside an existing file of the chosen name, the toast names the path written', async (kind, name, check) => {
    const p = await mount();
    await addTask(p, '写周报');
    const chosen = join(dir, name);
    writeFileSync(chosen, 'older file');
    platform.saveAnswers.push(chosen);
    await p.click(`[data-backup-export="${kind}"]`);
    const written = join(dir, name.replace('.', '-2.'));
    expect(p.toasts).toEqual(['已导出到 ' + written]);
    expect(readFileSync(chosen, 'utf8')).toBe('older file');
    check(readFileSync(written, 'utf8'));
    expect(p.bumps()).toBe(0);
    expect(buttons(p).every((b) => !b.disabled)).toBe(true);
  });

  it('an empty store is exported all the same', async () => {
    const p = await mount();
    platform.saveAnswers.push(join(dir, 'empty.csv'));
    await p.click('[data-backup-export="csv"]');
    expect(p.toasts).toEqual(['已导出到 ' + join(dir, 'empty.csv')]);
    expect(readFileSync(join(dir, 'empty.csv'), 'utf8').split('\r\n')).toHaveLength(2);
  });

  it.each<[string, () => void, string, string[]]>([
    ['the dialog is closed', () => platform.saveAnswers.push(null), '导出已取消', []],
    [
      'the dialog fails',
      () => platform.saveAnswers.push(() => Promise.reject('portal gone')),
      WRITE_FAILED,
      ['[exportImport] save dialog failed: portal gone'],
    ],
    [
      'the write fails',
      () => platform.saveAnswers.push(join(dir, 'no-such-folder', 'x.json')),
      WRITE_FAILED,
      [expect.stringMatching(/^\[exportImport\] write failed: .*ENOENT/) as unknown as string],
    ],
  ])('%s: one toast, nothing written, the buttons free again', async (_name, arrange, toast, logged) => {
    const p = await mount();
    arrange();
    await p.click('[data-backup-export="md"]');
    expect(p.toasts).toEqual([toast]);
    expect(readdirSync(dir)).toEqual([]);
    expect(errors()).toEqual(logged);
    expect(buttons(p).every((b) => !b.disabled)).toBe(true);
  });

  it('a store that cannot be read: 导出失败，请重试, no dialog, the buttons free again', async () => {
    const p = await mount();
    p.db!.rec.failWhen = (q) => (q.includes('FROM tasks') ? 'disk I/O error' : null);
    await p.click('[data-backup-export="json"]');
    expect(p.toasts).toEqual(['导出失败，请重试']);
    expect(platform.calls).toEqual([]);
    expect(errors()).toEqual(['[BackupCard] export failed: disk I/O error']);
    expect(buttons(p).every((b) => !b.disabled)).toBe(true);
  });
});

describe('import', () => {
  const backup = (tasks: unknown[]) =>
    JSON.stringify({ format: 'mirv-backup', version: 1, exportedAt: 1, appVersion: '0.31.1', tasks, tags: [], taskTags: [] });
  const row = {
    id: 41,
    title: '从备份来',
    note: '',
    dueAt: 0,
    isAllDay: false,
    priority: 2,
    done: false,
    doneAt: 0,
    createdAt: 5,
    updatedAt: 5,
    parentId: 0,
  };

  it.each<[string, () => void, string, number, string[]]>([
    ['the dialog is closed', () => platform.openAnswers.push(null), '导入已取消', 0, []],
    [
      'a backup',
      () => {
        writeFileSync(join(dir, 'b.json'), '\uFEFF' + backup([row]));
        platform.openAnswers.push(join(dir, 'b.json'));
      },
      '导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 0 · 关联 0',
      1,
      ['从备份来'],
    ],
    [
      'a backup with nothing in it',
      () => {
        writeFileSync(join(dir, 'b.json'), backup([]));
        platform.openAnswers.push(join(dir, 'b.json'));
      },
      '导入完成：新增 0 · 更新 0 · 跳过 0 · 标签 0 · 关联 0。本机数据没有变化',
      1,
      [],
    ],
    [
      'a file of another kind',
      () => {
        writeFileSync(join(dir, 'b.json'), '{"format":"something-else"}');
        platform.openAnswers.push(join(dir, 'b.json'));
      },
      BAD_FORMAT,
      0,
      [],
    ],
    ['a file that is gone', () => platform.openAnswers.push(join(dir, 'gone.json')), READ_FAILED, 0, []],
    ['a failing dialog', () => platform.openAnswers.push(() => Promise.reject('portal gone')), READ_FAILED, 0, []],
  ])('%s: one toast, a refresh only when it committed', async (_name, arrange, toast, bumps, titles) => {
    const p = await mount();
    arrange();
    await p.click('[data-backup-import]');
    expect(p.toasts).toEqual([toast]);
    expect(p.bumps()).toBe(bumps);
    expect((await p.repo.tasks.queryAllForExport()).map((t) => t.title)).toEqual(titles);
    expect(buttons(p).every((b) => !b.disabled)).toBe(true);
  });

  it('what an import left out or changed stays on the card until the next import, also on a card shown anew and after a restart', async () => {
    const store = await openTestDb();
    let p = await mount(store);
    const lossy = JSON.stringify({
      format: 'mirv-backup',
      version: 1,
      exportedAt: 1,
      appVersion: '0.31.1',
      tasks: [row, { ...row, id: 42, dueAt: new Date(1965, 2, 1).getTime() }],
      tags: [],
      taskTags: [{ taskId: 41, tagId: 7 }],
    });
    const note = () => (p.has('[data-import-note]') ? p.text('[data-import-note] .backup-card__note-text') : null);
    const said =
      '导入完成：新增 2 · 更新 0 · 跳过 0 · 标签 0 · 关联 0。未导入：1 条标签关联的任务或标签不存在。已导入但有改动：1 个任务的截止日期早于 1970 年，已改为没有截止日期';
    writeFileSync(join(dir, 'lossy.json'), lossy);
    platform.openAnswers.push(join(dir, 'lossy.json'));
    await p.click('[data-backup-import]');
    expect(p.toasts).toEqual([said]);
    expect(note()).toBe(said);
    expect(p.text('[data-import-note] .backup-card__note-head')).toMatch(/^上次导入（\d\d:\d\d）$/);

    // A canceled import is none; the card shown anew keeps the note.
    platform.openAnswers.push(null);
    await p.click('[data-backup-import]');
    shown = false;
    await p.bump();
    shown = true;
    await p.bump();
    expect(note()).toBe(said);

    // So does the next run of the page (its exchange made anew over the same web storage).
    await h!.close();
    p = await mount(store);
    expect(note()).toBe(said);

    // The same backup again changes nothing, and says so: no change is named, and the note goes.
    platform.openAnswers.push(join(dir, 'lossy.json'));
    await p.click('[data-backup-import]');
    expect(p.toasts.at(-1)).toBe(
      '导入完成：新增 0 · 更新 0 · 跳过 2 · 标签 0 · 关联 0。本机数据没有变化。未导入：1 条标签关联的任务或标签不存在',
    );
    expect(note()).toBe(p.toasts.at(-1));

    // The next import that takes everything as it stands clears it, for the next run too.
    writeFileSync(join(dir, 'clean.json'), backup([{ ...row, id: 43 }]));
    platform.openAnswers.push(join(dir, 'clean.json'));
    await p.click('[data-backup-import]');
    expect(p.toasts.at(-1)).toBe('导入完成：新增 1 · 更新 0 · 跳过 0 · 标签 0 · 关联 0');
    expect(note()).toBeNull();
    await h!.close();
    p = await mount(store);
    expect(note()).toBeNull();
    await h!.close();
    h = null;
    await store.close();
  });

  it('the heading names the day of a note from an earlier day', () => {
    const at = new Date(2025, 2, 5, 14, 20).getTime();
    expect(importNoteHeading({ message: 'x', at }, new Date(2025, 2, 5, 23, 0).getTime())).toBe('上次导入（14:20）');
    expect(importNoteHeading({ message: 'x', at }, new Date(2025, 2, 6, 8, 0).getTime())).toBe('上次导入（3月5日 14:20）');
  });

  it('an import whose transaction cannot begin changes nothing and says so', async () => {
    const p = await mount();
    writeFileSync(join(dir, 'b.json'), backup([row]));
    platform.openAnswers.push(join(dir, 'b.json'));
    p.db!.rec.failWhen = (q) => (q === 'BEGIN IMMEDIATE' ? 'database is locked' : null);
    await p.click('[data-backup-import]');
    expect(p.toasts).toEqual(['导入失败，你的数据没有被修改']);
    expect(p.bumps()).toBe(0);
  });

  it('an import that throws: 导入失败，请重试', async () => {
    const p = await mount();
    p.ports.exchange.runImport = () => Promise.reject(new Error('boom'));
    await p.click('[data-backup-import]');
    expect(p.toasts).toEqual(['导入失败，请重试']);
    expect(errors()).toEqual(['[BackupCard] import failed: boom']);
    expect(buttons(p).every((b) => !b.disabled)).toBe(true);
  });
});

describe('one operation at a time', () => {
  it('while an export waits on its dialog all five buttons are disabled and a press does nothing', async () => {
    const p = await mount();
    const answer = deferred<string | null>();
    platform.saveAnswers.push(() => answer.promise);
    await p.click('[data-backup-export="ics"]');
    expect(buttons(p).map((b) => b.disabled)).toEqual([true, true, true, true, true]);
    expect(p.$('section.card').getAttribute('aria-busy')).toBe('true');
    // A press that reaches the handler anyway (the flag is tested first) starts nothing.
    for (const b of buttons(p)) b.disabled = false;
    await p.click('[data-backup-import]');
    await p.click('[data-backup-export="json"]');
    expect(platform.calls).toEqual(['save']);
    answer.resolve(join(dir, 'cal.ics'));
    await p.settle();
    expect(p.toasts).toEqual(['已导出到 ' + join(dir, 'cal.ics')]);
    expect(existsSync(join(dir, 'cal.ics'))).toBe(true);
    expect(buttons(p).map((b) => b.disabled)).toEqual([false, false, false, false, false]);
    expect(p.$('section.card').getAttribute('aria-busy')).toBe('false');
  });

  it('an import still runs to its end, toast and refresh included, after the card is gone; a new card starts free', async () => {
    const p = await mount();
    writeFileSync(
      join(dir, 'b.json'),
      JSON.stringify({ format: 'mirv-backup', version: 1, exportedAt: 1, appVersion: '0.31.1', tasks: [], tags: [], taskTags: [] }),
    );
    const answer = deferred<string | null>();
    platform.openAnswers.push(() => answer.promise);
    await p.click('[data-backup-import]');
    shown = false;
    await p.bump();
    expect(p.has('[data-backup-card]')).toBe(false);
    answer.resolve(join(dir, 'b.json'));
    await p.settle();
    expect(p.toasts).toEqual(['导入完成：新增 0 · 更新 0 · 跳过 0 · 标签 0 · 关联 0。本机数据没有变化']);
    expect(p.bumps()).toBe(1);
    shown = true;
    await p.bump();
    expect(buttons(p).map((b) => b.disabled)).toEqual([false, false, false, false, false]);
  });
});
