// The legal blocks against their generator: the Markdown subset it reads, shown on a small
// fixture, and the committed module, which must be exactly what the generator writes from the
// current sources (digests included), so that the shown text never drifts from docs/legal/.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { buildLegalDocuments, OUTPUT, parseLegalMarkdown, renderLegalModule, ROOT, sha256 } from '../../../tools/gen-legal.mjs';
import { legalDocuments } from './legalData';

const FIXTURE = [
  '\uFEFF# 示例 隐私政策',
  '',
  '**生效日期：2026 年 1 月 1 日**',
  '导言第二行带 `代码` 。  ',
  '',
  '> 一句话：数据只在本机。',
  '> 第二行引用。',
  '## 1. 列表',
  '- 第一项',
  '- 第二项',
  '1. 编号项',
  '',
  '### 1.1 表格',
  '| 组件 | 许可证 | 备注 |',
  '| --- | :---: | ---: |',
  '| Preact | MIT | 竖线 a\\|b |',
  '|SQLite|公有领域||',
  '正文紧跟表格。',
  '#### 不是标题吗',
].join('\r\n');

describe('Markdown to legal blocks', () => {
  it('reads headings, paragraphs with their mark-up and line feeds, and tables', () => {
    const blocks = parseLegalMarkdown(FIXTURE.replace('#### 不是标题吗', ''));
    expect(blocks).toEqual([
      { type: 'h', level: 1, text: '示例 隐私政策' },
      { type: 'p', text: '**生效日期：2026 年 1 月 1 日**\n导言第二行带 `代码` 。' },
      { type: 'p', text: '> 一句话：数据只在本机。\n> 第二行引用。' },
      { type: 'h', level: 2, text: '1. 列表' },
      { type: 'p', text: '- 第一项\n- 第二项\n1. 编号项' },
      { type: 'h', level: 3, text: '1.1 表格' },
      {
        type: 'table',
        head: ['组件', '许可证', '备注'],
        rows: [
          ['Preact', 'MIT', '竖线 a|b'],
          ['SQLite', '公有领域', ''],
        ],
      },
      { type: 'p', text: '正文紧跟表格。' },
    ]);
  });

  it.each<[string, string, RegExp]>([
    ['a fourth-level heading', FIXTURE, /fixture:19: heading level 4/],
    ['a row with a missing cell', '| a | b |\n| --- | --- |\n| 1 |', /fixture:3: 1 cells where the head has 2/],
    ['a table without its separator row', '| a | b |\n| 1 | 2 |', /fixture:1: a table needs a separator row of 2 cells/],
    ['a separator of the wrong width', '| a | b |\n| --- |', /separator row of 2 cells/],
  ])('refuses %s rather than lose text', (_name, text, error) => {
    expect(() => parseLegalMarkdown(text, 'fixture')).toThrow(error);
  });
});

describe('the committed documents', () => {
  it('are what the generator writes from the current sources', () => {
    const fresh = buildLegalDocuments();
    expect(legalDocuments).toEqual(fresh);
    expect(readFileSync(OUTPUT, 'utf8')).toBe(renderLegalModule(fresh));
    for (const doc of legalDocuments.docs) {
      expect(doc.file.startsWith('docs/legal/')).toBe(true);
      expect(doc.sha256).toBe(sha256(readFileSync(path.join(ROOT, doc.file))));
      expect(doc.sha256).toMatch(/^[0-9a-f]{64}$/);
    }
  });

  it('hold the documents in order with their numbered sections', () => {
    expect(legalDocuments.docs.map((d) => [d.key, d.title])).toEqual([
      ['privacy', '隐私政策'],
      ['terms', '用户协议'],
      ['notices', '第三方组件与开源许可'],
    ]);
    const headings = (key: string, level: number) =>
      legalDocuments.docs.find((d) => d.key === key)!.blocks.flatMap((b) => (b.type === 'h' && b.level === level ? [b.text] : []));
    expect(headings('privacy', 1)).toEqual(['岚 Mirv 隐私政策']);
    expect(headings('privacy', 2).map((t) => t.split('.')[0])).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9']);
    expect(headings('terms', 2)).toHaveLength(10);
    expect(headings('notices', 2)).toHaveLength(5);
    expect(headings('notices', 3)).toHaveLength(3);
    // Every table of the notices names component, version, licence and address.
    const notices = legalDocuments.docs[2].blocks.filter((b) => b.type === 'table');
    expect(notices.length).toBeGreaterThanOrEqual(3);
    for (const t of notices) expect(t.type === 'table' && t.head).toEqual(['组件', '版本', '许可证', '项目地址']);
    const shipped = JSON.stringify(notices);
    for (const name of ['WebKitGTK', 'GTK 3', 'GLib', 'libsoup', 'SQLite', 'Boost', 'nlohmann/json', 'Brotli', 'libsodium', 'libcurl', 'libnotify', 'libdbusmenu-glib', 'libsecret', 'Howard Hinnant', 'Preact']) {
      expect(shipped).toContain(name);
    }
  });
});
