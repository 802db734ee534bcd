import { defaultTask, type Category, type Task, type TaskTagRow } from '../data/task';
import { local, useTimeZone } from '../data/testing/harness';
import { buildMarkdown, escapeMarkdown } from './markdownWriter';

useTimeZone('Asia/Shanghai');

function task(id: number, over: Partial<Task> = {}): Task {
  return { ...defaultTask(local(2025, 2, 1)), id, title: 'task ' + id, ...over };
}

function category(id: number, name: string, sort: number): Category {
  return { id, name, color: '#A93B2F', sort, createdAt: 0 };
}

function link(taskId: number, tagId: number, name: string): TaskTagRow {
  return { taskId, tagId, name, color: '' };
}

function preamble(exported: string, total: number, open: number, done: number, tags: number): string[] {
  return [
    '# 岚 Mirv 任务清单',
    '',
    '> 导出时间：' + exported,
    `> 汇总：共 ${total} 条（未完成 ${open} · 已完成 ${done}）· 标签 ${tags} 个`,
    '> 提示：本文件为明文，请妥善保管。',
    '',
  ];
}

describe('escapeMarkdown', () => {
  it.each([
    ['plain text', '买菜', '买菜'],
    ['white space at the ends goes, inner runs become one blank', ' \t a \r\n\n b\t', 'a b'],
    ['other spaces stay', '\u3000a\u00A0b', '\u3000a\u00A0b'],
    ['backticks become apostrophes', 'run `ls`', "run 'ls'"],
    ['markup signs are escaped', '*a* _b_ [c] <d> e|f', '\\*a\\* \\_b\\_ \\[c\\] \\<d\\> e\\|f'],
    ['a leading "-" gets a backslash', '-买菜', '\\-买菜'],
    ['a leading "#" gets a backslash', '#1 要事', '\\#1 要事'],
    ['a leading "+" gets a backslash', '+1', '\\+1'],
    ['a leading ">" has its one backslash', '>引用', '\\>引用'],
    ['a leading sign after white space', '  - x', '\\- x'],
    ['a backslash already there is not doubled', 'a\\b', 'a\\b'],
    ['blanks only', '   ', ''],
  ])('%s', (_name, input, output) => {
    expect(escapeMarkdown(input)).toBe(output);
  });
});

describe('buildMarkdown', () => {
  it('an empty store gives the preamble with zero counts and no section', () => {
    const text = buildMarkdown([], [], local(2025, 3, 1, 12, 5), []);
    expect(text).toBe(preamble('2025-03-01 12:05', 0, 0, 0, 0).join('\n'));
    expect(text.endsWith('\n') && !text.endsWith('\n\n')).toBe(true);
  });

  it('writes day sections in order, category groups in category order, the undated section last', () => {
    const categories = [category(2, '生活', 2), category(1, '工作', 1), category(3, '空组', 3)];
    const tasks = [
      task(1, { title: '周报', dueAt: local(2025, 3, 10, 9, 30), categoryId: 1, priority: 0, note: '第一行\n第二行  *重点*' }),
      task(2, { title: '买菜', dueAt: local(2025, 3, 10), isAllDay: true, categoryId: 2 }),
      task(3, { title: '子任务', parentId: 1, dueAt: local(2025, 3, 10, 8, 0), categoryId: 1 }),
      task(4, { title: '老分类', dueAt: local(2025, 3, 10, 20, 0), categoryId: 99, priority: 3 }),
      task(5, { title: '无分类', dueAt: local(2025, 3, 10, 7, 0) }),
      task(6, { title: '昨天的', dueAt: local(2025, 3, 9, 18, 0), done: true, doneAt: local(2025, 3, 9, 19, 5) }),
      task(7, { title: '晚完成', dueAt: local(2025, 3, 9, 10, 0), done: true, doneAt: local(2025, 3, 11, 8, 0), categoryId: 2 }),
      task(8, { title: '-无日期', isAllDay: true, done: true, doneAt: local(2025, 3, 2, 6, 7) }),
      task(9, { title: '   ' }),
      task(10, { title: '标签', priority: 1 }),
      task(11, { title: '完成无时刻', done: true, doneAt: 0, categoryId: 2 }),
    ];
    const links = [link(10, 1, '会议'), link(10, 2, ''), link(10, 3, 'a`b_c'), link(3, 1, '会议'), link(42, 4, 'orphan')];
    const text = buildMarkdown(tasks, links, local(2025, 3, 12, 8, 0), categories);
    expect(text.split('\n')).toEqual([
      ...preamble('2025-03-12 08:00', 11, 7, 4, 4),
      '## 2025-03-09 周日',
      '',
      '### 生活',
      '- [x] 10:00 晚完成 已完成 3月11日 08:00',
      '',
      '### 未分类',
      '- [x] 18:00 昨天的 已完成 19:05',
      '',
      '## 2025-03-10 周一',
      '',
      '### 工作',
      '- [ ] 08:00 子任务 `#会议`',
      '- [ ] 09:30 周报 · 紧急',
      '  > 第一行 第二行 \\*重点\\*',
      '',
      '### 生活',
      '- [ ] 全天 买菜',
      '',
      '### 未分类',
      '- [ ] 07:00 无分类',
      '- [ ] 20:00 老分类 · 低',
      '',
      '## 无日期',
      '',
      '### 生活',
      '- [x] 完成无时刻',
      '',
      '### 未分类',
      "- [ ] 标签 `#会议` `#` `#a'b\\_c` · 高",
      '- [ ] ',
      '- [x] \\-无日期 已完成 3月2日 06:07',
      '',
    ]);
    expect(text.endsWith('\n') && !text.endsWith('\n\n')).toBe(true);
  });

  it('counts tags by distinct tag id over every link, gone tags and subtasks included', () => {
    const links = [link(1, 7, ''), link(2, 7, ''), link(3, 8, 'x'), link(99, 9, 'y')];
    const text = buildMarkdown([task(1), task(2, { parentId: 1 })], links, local(2025, 3, 1), []);
    expect(text.split('\n')[3]).toBe('> 汇总：共 2 条（未完成 2 · 已完成 0）· 标签 3 个');
  });

  it('keeps a day section whole across groups and writes the category name as stored', () => {
    const categories = [category(1, '<b>工作</b>', 1)];
    const day = local(2025, 3, 10);
    const text = buildMarkdown(
      [task(1, { dueAt: day + 3_600_000, categoryId: 1 }), task(2, { dueAt: day + 7_200_000 })],
      [],
      day,
      categories,
    );
    const body = text.split('\n').slice(6);
    expect(body).toEqual(['## 2025-03-10 周一', '', '### <b>工作</b>', '- [ ] 01:00 task 1', '', '### 未分类', '- [ ] 02:00 task 2', '']);
  });
});
