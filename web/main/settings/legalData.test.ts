// The legal blocks against their generator: what it makes of Markdown (read by the Markdown
// library), shown on a small fixture, and the committed module, which must be exactly what the
// generator writes from the current sources (digests included), so that the shown text never
// drifts from docs/legal/.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { buildLegalDocuments, OUTPUT, parseLegalMarkdown, renderLegalModule, ROOT, sha256 } from '../../../tools/gen-legal.mjs';
import { legalDocuments } from './legalData';

const FIXTURE = [
  '\uFEFF# 示例 隐私政策',
  '',
  '**生效日期：2026 年 1 月 1 日**',
  '导言第二行带 `代码` 与 *强调*，<b>标签</b>照字显示。',
  '',
  '> 一句话：数据只在本机。',
  '> 第二行引用。',
  '## 1. 列表',
  '- 第一项',
  '- 第二项 **加粗**',
  '',
  '3. 编号项',
  '4. 下一项',
  '',
  '### 1.1 表格',
  '| 组件 | 许可证 | 项目地址 |',
  '| --- | :---: | ---: |',
  '| Preact | MIT | https://preactjs.com |',
  '|SQLite|公有领域 \\| 注|[官网](https://sqlite.org)|',
  '',
  '#### 第四级',
  '',
  '---',
].join('\r\n');

describe('Markdown to legal blocks', () => {
  it('reads headings, paragraphs, quotes, lists, tables and the marks inside them', () => {
    expect(parseLegalMarkdown(FIXTURE)).toEqual([
      { type: 'h', level: 1, text: '示例 隐私政策', inline: ['示例 隐私政策'] },
      {
        type: 'p',
        inline: [
          { type: 'strong', children: ['生效日期：2026 年 1 月 1 日'] },
          '\n导言第二行带 ',
          { type: 'code', text: '代码' },
          ' 与 ',
          { type: 'em', children: ['强调'] },
          '，<b>标签</b>照字显示。',
        ],
      },
      { type: 'quote', blocks: [{ type: 'p', inline: ['一句话：数据只在本机。\n第二行引用。'] }] },
      { type: 'h', level: 2, text: '1. 列表', inline: ['1. 列表'] },
      {
        type: 'list',
        ordered: false,
        start: 1,
        items: [[{ type: 'p', inline: ['第一项'] }], [{ type: 'p', inline: ['第二项 ', { type: 'strong', children: ['加粗'] }] }]],
      },
      { type: 'list', ordered: true, start: 3, items: [[{ type: 'p', inline: ['编号项'] }], [{ type: 'p', inline: ['下一项'] }]] },
      { type: 'h', level: 3, text: '1.1 表格', inline: ['1.1 表格'] },
      {
        type: 'table',
        head: [['组件'], ['许可证'], ['项目地址']],
        rows: [
          [['Preact'], ['MIT'], [{ type: 'link', href: 'https://preactjs.com', children: ['https://preactjs.com'] }]],
          [['SQLite'], ['公有领域 | 注'], [{ type: 'link', href: 'https://sqlite.org', children: ['官网'] }]],
        ],
      },
      { type: 'h', level: 4, text: '第四级', inline: ['第四级'] },
      { type: 'hr' },
    ]);
  });

  it('keeps no mark-up character of the sources in the committed blocks', () => {
    const texts = JSON.stringify(legalDocuments);
    expect(texts).not.toMatch(/\*\*|`/);
    for (const doc of legalDocuments.docs) {
      for (const b of doc.blocks)
        if (b.type === 'p') expect(typeof b.inline[0] === 'string' ? b.inline[0] : '').not.toMatch(/^(> |- |\d+\. )/);
    }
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
    for (const t of notices) expect(t.type === 'table' && t.head).toEqual([['组件'], ['版本'], ['许可证'], ['项目地址']]);
    const shipped = JSON.stringify(notices);
    for (const name of [
      'WebKitGTK',
      'GTK 3',
      'GLib',
      'libsoup',
      'SQLite',
      'Boost',
      'nlohmann/json',
      'Brotli',
      'libsodium',
      'libcurl',
      'libnotify',
      'libdbusmenu-glib',
      'libsecret',
      'Howard Hinnant',
      'Preact',
    ]) {
      expect(shipped).toContain(name);
    }
  });
});
