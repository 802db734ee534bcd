// @vitest-environment happy-dom
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mountPage, type PageHost } from '../app/testing/host';
import { LegalBlockView, LegalViewer } from './LegalViewer';
import type { LegalDocuments } from './legalTypes';
import { SettingsView } from './SettingsView';

afterEach(() => cleanup());

const docs: LegalDocuments = {
  docs: [
    {
      key: 'privacy',
      title: '隐私政策',
      file: 'docs/legal/privacy.md',
      sha256: '0'.repeat(64),
      blocks: [{ type: 'h', level: 1, text: '甲', inline: ['甲'] }],
    },
    {
      key: 'notices',
      title: '第三方组件与开源许可',
      file: 'docs/legal/notices.md',
      sha256: '1'.repeat(64),
      blocks: [
        { type: 'p', inline: [{ type: 'strong', children: ['粗体'] }, ' 与 ', { type: 'code', text: '<b>代码</b>' }, ' <b>不是标签</b>'] },
        { type: 'quote', blocks: [{ type: 'p', inline: ['引用 ', { type: 'em', children: ['强调'] }] }] },
        { type: 'list', ordered: true, start: 3, items: [[{ type: 'p', inline: ['第三'] }], [{ type: 'p', inline: ['第四'] }]] },
        { type: 'list', ordered: false, start: 1, items: [[{ type: 'p', inline: ['圆点'] }]] },
        {
          type: 'p',
          inline: [
            { type: 'link', href: 'https://preactjs.com', children: ['https://preactjs.com'] },
            ' ',
            { type: 'link', href: 'https://x.example/', children: ['项目'] },
          ],
        },
        { type: 'code', text: 'a <i>b</i>' },
        { type: 'table', head: [['组件'], ['许可证']], rows: [[[{ type: 'strong', children: ['Preact'] }], ['MIT']]] },
      ],
    },
  ],
};

describe('LegalViewer', () => {
  it('an unknown key opens the first document; the switch moves; texts are shown as stored', async () => {
    const v = render(<LegalViewer initialKey="nope" onClose={() => undefined} documents={docs} />);
    expect(v.container.querySelector('[role="dialog"]')!.getAttribute('aria-label')).toBe('隐私与条款');
    expect(v.container.querySelector('.legal__tab--on')!.textContent).toBe('隐私政策');
    expect(v.container.querySelector('.legal__body')!.textContent).toBe('甲更新与生效日期以文首标注为准；如有疑问请联系开发者。');
    await act(async () => {
      fireEvent.click(v.container.querySelector('[data-legal-doc="notices"]')!);
    });
    const body = v.container.querySelector('.legal__body')!;
    // Emphasis and code are elements; no mark-up character is shown, and text is never HTML.
    const p = body.querySelector('.legal__p')!;
    expect(p.innerHTML).toBe(
      '<strong>粗体</strong> 与 <code class="legal__code-inline">&lt;b&gt;代码&lt;/b&gt;</code> &lt;b&gt;不是标签&lt;/b&gt;',
    );
    expect(body.textContent).not.toMatch(/\*\*|`|^> /);
    expect(body.querySelector('b, i')).toBeNull();
    expect(body.querySelector('blockquote.legal__quote em')!.textContent).toBe('强调');
    const [ol, ul] = [...body.querySelectorAll('.legal__list')];
    expect([ol.tagName, ol.getAttribute('start'), [...ol.children].map((li) => li.textContent)]).toEqual(['OL', '3', ['第三', '第四']]);
    expect([ul.tagName, ul.textContent]).toEqual(['UL', '圆点']);
    // Links are shown, with their address when the text is not the address; nothing navigates.
    expect([...body.querySelectorAll('.legal__link')].map((e) => e.textContent)).toEqual([
      'https://preactjs.com',
      '项目（https://x.example/）',
    ]);
    expect(body.querySelector('a')).toBeNull();
    expect(body.querySelector('pre.legal__code')!.textContent).toBe('a <i>b</i>');
    expect([...v.container.querySelectorAll('.legal__tr')].map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ['组件', '许可证'],
      ['Preact', 'MIT'],
    ]);
    expect(v.container.querySelector('.legal__tr strong')!.textContent).toBe('Preact');
  });

  it('a click inside the dialog keeps it; the button and the layer close it', async () => {
    const onClose = vi.fn();
    const v = render(<LegalViewer initialKey="privacy" onClose={onClose} documents={docs} />);
    fireEvent.click(v.container.querySelector('.legal__h')!);
    fireEvent.click(v.container.querySelector('.legal__dialog')!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(v.container.querySelector('.legal__close')!);
    fireEvent.click(v.container.querySelector('.legal')!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('no documents: the failure line', () => {
    const v = render(<LegalViewer initialKey="privacy" onClose={() => undefined} documents={{ docs: [] }} />);
    expect(v.container.querySelector('.legal__failed')!.textContent).toBe('法务文本加载失败，请升级应用后重试');
  });

  it.each<[number, string]>([
    [1, 'legal__h legal__h--1'],
    [2, 'legal__h legal__h--2'],
    [3, 'legal__h legal__h--3'],
    [5, 'legal__h legal__h--3'],
  ])('a heading of level %i is a paragraph of class %s', (level, cls) => {
    const v = render(<LegalBlockView block={{ type: 'h', level, text: '标题', inline: ['标题'] }} />);
    const el = v.container.firstElementChild!;
    expect(el.tagName).toBe('P');
    expect(el.className).toBe(cls);
    expect([el.getAttribute('role'), el.getAttribute('aria-level')]).toEqual(['heading', String(level)]);
  });
});

describe('the viewer over the about section', () => {
  let h: PageHost | null = null;
  afterEach(async () => {
    await h?.close();
    h = null;
  });

  it('Escape closes the viewer only; the next Escape reaches the page', async () => {
    const pageEscapes = vi.fn();
    const onWindow = (e: KeyboardEvent) => {
      if (e.key === 'Escape') pageEscapes();
    };
    window.addEventListener('keydown', onWindow);
    try {
      const p = (h = await mountPage(() => <SettingsView section="about" onBack={() => undefined} />));
      await p.click('[data-legal-entry="terms"]');
      expect(p.text('.legal__tab--on')).toBe('用户协议');
      expect(p.text('.legal__body .legal__h--1')).toBe('岚 Mirv 用户协议');
      expect(document.activeElement?.className).toContain('legal__close');
      await act(async () => {
        fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
      });
      expect(p.has('.legal')).toBe(false);
      expect(pageEscapes).not.toHaveBeenCalled();
      await act(async () => {
        fireEvent.keyDown(window, { key: 'Escape' });
      });
      expect(pageEscapes).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', onWindow);
    }
  });
});
