import { defaultTask, type Category, type Task, type TaskTagRow } from '../data/task';
import { local, useTimeZone } from '../data/testing/harness';
import { buildCsv, categoryLabel, csvField, tagNamesByTask } from './csvWriter';
import { readCsv } from './testing/csvReader';

useTimeZone('Asia/Shanghai');

const HEADER = '任务ID,父任务ID,标题,备注,截止日期,截止时间,全天,优先级,分类,状态,完成时间,标签,重复规则,创建时间,更新时间';

/** The BOM, then the records; every record ends with CRLF. */
function readExport(text: string): string[][] {
  expect(text.charCodeAt(0)).toBe(0xfeff);
  expect(text.endsWith('\r\n')).toBe(true);
  const records = readCsv(text.slice(1));
  for (const r of records) expect(r).toHaveLength(15);
  return records;
}

// Local instants are taken inside the tests, once the zone is set.
const created = (): number => local(2025, 2, 1, 9, 5);
const updated = (): number => local(2025, 2, 20, 8, 15);

function task(id: number, over: Partial<Task> = {}): Task {
  return { ...defaultTask(created()), id, title: 'task ' + id, updatedAt: updated(), ...over };
}

function category(id: number, name: string, sort: number): Category {
  return { id, name, color: '#A93B2F', sort, createdAt: 0 };
}

function link(taskId: number, tagId: number, name: string): TaskTagRow {
  return { taskId, tagId, name, color: name ? 'brand' : '' };
}

describe('csvField', () => {
  it.each([
    ['plain text', 'abc', 'abc'],
    ['the empty value', '', ''],
    ['a leading "="', '=1+1', "'=1+1"],
    ['a leading "+"', '+86 10', "'+86 10"],
    ['a leading "-"', '-买菜', "'-买菜"],
    ['a leading "@"', '@SUM(A1)', "'@SUM(A1)"],
    ['a leading tab', '\t=1+1', "'\t=1+1"],
    ['a leading carriage return, then quoted for it', '\r=1+1', '"\'\r=1+1"'],
    ['a sign inside the text', 'a=1', 'a=1'],
    ['a comma', 'a,b', '"a,b"'],
    ['quotes are doubled', 'say "hi"', '"say ""hi"""'],
    ['a line feed', 'a\nb', '"a\nb"'],
    ['a CRLF stays unchanged inside the quotes', 'a\r\nb', '"a\r\nb"'],
    ['guard and quotes together', '-"x,y"', '"\'-""x,y"""'],
    ['tab, semicolon and blank cause no quoting', 'a\tb; c', 'a\tb; c'],
  ])('%s', (_name, value, field) => {
    expect(csvField(value)).toBe(field);
  });

  it('no guarded cell reads back as something a spreadsheet starts a formula with', () => {
    const leads = ['=', '+', '-', '@', '\t', '\r'];
    const row =
      leads
        .map((l) => l + 'HYPERLINK("http://x","y")')
        .map(csvField)
        .join(',') + '\r\n';
    for (const cell of readCsv(row)[0]) expect(cell[0]).toBe("'");
  });
});

describe('helpers', () => {
  it('tag names per task keep the order of the rows; a gone tag gives an empty name', () => {
    const byTask = tagNamesByTask([link(2, 5, 'b'), link(1, 3, 'a'), link(2, 4, ''), link(2, 1, 'c')]);
    expect(byTask.get(2)).toEqual(['b', '', 'c']);
    expect(byTask.get(1)).toEqual(['a']);
    expect(byTask.get(3)).toBeUndefined();
  });

  it.each([
    [0, '未分类'],
    [1, '工作'],
    [2, '未分类'], // a category with an empty name
    [9, '未分类'], // a category that no longer exists
    [-1, '未分类'],
  ])('category label of %s', (id, label) => {
    expect(categoryLabel([category(1, '工作', 1), category(2, '', 2)], id)).toBe(label);
  });
});

describe('buildCsv', () => {
  it('an empty store gives the byte-order mark, the header and one CRLF', () => {
    expect(buildCsv([], [], [])).toBe('\uFEFF' + HEADER + '\r\n');
  });

  it('writes one row per task in list order, read back field by field by a strict RFC 4180 reader', () => {
    const categories = [category(2, '生活', 2), category(1, '工作', 1)];
    const tasks = [
      task(5, {
        title: '=HYPERLINK("http://x")',
        dueAt: local(2025, 3, 10, 9, 30),
        priority: 0,
        categoryId: 1,
        repeatRule: 'w:2:1,3:' + local(2025, 6, 1),
      }),
      task(1, { title: '-买菜, 水果', note: '第一行\r\n第二行 "引号"', isAllDay: true, categoryId: 9 }),
      task(3, { title: '周报', dueAt: local(2025, 3, 10), isAllDay: true, priority: 3, categoryId: 2, repeatRule: 'm:1::0' }),
      task(4, { title: '子任务', parentId: 3, dueAt: local(2025, 3, 11, 14, 0), priority: 7 }),
      task(2, { title: '完成了', dueAt: local(2025, 3, 9, 8, 0), done: true, doneAt: local(2025, 3, 9, 21, 45) }),
      task(6, { title: '完成无时刻', done: true, doneAt: 0, repeatRule: 'bogus' }),
    ];
    const links = [link(5, 11, '会议'), link(5, 12, ''), link(5, 13, '要事'), link(1, 11, '会议')];
    const c = '2025-02-01 09:05';
    const u = '2025-02-20 08:15';
    const records = readExport(buildCsv(tasks, links, categories));
    expect(records).toEqual([
      HEADER.split(','),
      ['1', '0', "'-买菜, 水果", '第一行\r\n第二行 "引号"', '', '', '是', '普通', '未分类', '未完成', '', '#会议', '', c, u],
      ['3', '0', '周报', '', '2025-03-10', '', '是', '低', '生活', '未完成', '', '', '每月', c, u],
      [
        '5',
        '0',
        '\'=HYPERLINK("http://x")',
        '',
        '2025-03-10',
        '09:30',
        '否',
        '紧急',
        '工作',
        '未完成',
        '',
        '#会议 | # | #要事',
        '每2周一三',
        c,
        u,
      ],
      ['4', '3', '子任务', '', '2025-03-11', '14:00', '否', '普通', '未分类', '未完成', '', '', '', c, u],
      ['6', '0', '完成无时刻', '', '', '', '否', '普通', '未分类', '已完成', '', '', '', c, u],
      ['2', '0', '完成了', '', '2025-03-09', '08:00', '否', '普通', '未分类', '已完成', '2025-03-09 21:45', '', '', c, u],
    ]);
  });

  it('writes every repeat form by its label, never with its end', () => {
    const rules = [
      'd:1::0',
      'd:3::0',
      'w:1::0',
      'w:1:5,1:0',
      'w:2:6:' + local(2025, 6, 1),
      'm:1::0',
      'm:2::0',
      'y:1::0',
      'y:2:1:0',
      'd:1:0',
      '',
    ];
    const tasks = rules.map((repeatRule, i) => task(i + 1, { repeatRule }));
    const labels = readExport(buildCsv(tasks, [], []))
      .slice(1)
      .map((r) => r[12]);
    expect(labels).toEqual(['每天', '每3天', '每周', '每周五一', '每2周六', '每月', '每2月', '每年', '每2年', '', '']);
  });

  it('leaves the given lists as they are', () => {
    const tasks = [task(2), task(1)];
    const categories = [category(2, 'b', 2), category(1, 'a', 1)];
    buildCsv(tasks, [], categories);
    expect(tasks.map((t) => t.id)).toEqual([2, 1]);
    expect(categories.map((c) => c.id)).toEqual([2, 1]);
  });
});
