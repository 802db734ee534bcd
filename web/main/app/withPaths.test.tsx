// @vitest-environment happy-dom
// The file paths in the store screens' texts are marked so that they wrap inside themselves.
import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { WithPaths } from './RecoveryScreen';

afterEach(() => cleanup());

/** The text as drawn, with each marked path in brackets. */
function marked(text: string): string {
  const view = render(<WithPaths text={text} />);
  return [...view.container.childNodes].map((n) => (n.nodeType === 1 ? `[${n.textContent}]` : n.textContent)).join('');
}

describe('paths in a text', () => {
  it('marks each absolute path, from its slash to a blank, a quote or Chinese punctuation; the text reads the same', () => {
    const cases: Array<[string, string]> = [
      [
        '文件位置：/home/u/.local/share/com.volenix.mirv/mirv.db。文件保持原样。',
        '文件位置：[/home/u/.local/share/com.volenix.mirv/mirv.db]。文件保持原样。',
      ],
      ['保留在 /home/张三/数据，不会被删除；', '保留在 [/home/张三/数据]，不会被删除；'],
      ['例如在终端运行 chmod u+w "/data/mirv.db"，然后', '例如在终端运行 chmod u+w "[/data/mirv.db]"，然后'],
      ['/a/b 与 /c', '[/a/b] 与 [/c]'],
      ['导入 / 导出', '导入 / 导出'],
      ['没有路径的话', '没有路径的话'],
    ];
    for (const [text, want] of cases) {
      expect(marked(text), text).toBe(want);
      expect(render(<WithPaths text={text} />).container.textContent).toBe(text);
    }
  });
});
