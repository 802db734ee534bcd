// The legal documents in a modal viewer over the settings page: a switch per document and the
// selected one's blocks, drawn as elements (headings, paragraphs, quotes, lists, code, tables,
// with emphasis, code and links inside). Every text is shown as text, never as mark-up.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useLayer } from '../../ui/layer';
import { legalDocuments } from './legalData';
import type { LegalBlock, LegalDocuments, LegalInline } from './legalTypes';

export const LEGAL_VIEWER_TITLE = '隐私与条款';
export const LEGAL_LOAD_FAILED_TEXT = '法务文本加载失败，请升级应用后重试';
export const LEGAL_FOOT_TEXT = '更新与生效日期以文首标注为准；如有疑问请联系开发者。';

function plainText(nodes: readonly LegalInline[]): string {
  return nodes
    .map((n) => (typeof n === 'string' ? n : n.type === 'br' ? '\n' : n.type === 'code' ? n.text : plainText(n.children)))
    .join('');
}

/** Inline runs as elements. A link is shown with its address (the program opens no other page). */
export function LegalInlines({ nodes }: { nodes: readonly LegalInline[] | undefined }) {
  return (
    <>
      {(nodes ?? []).map((n, i) => {
        if (typeof n === 'string') return n;
        switch (n.type) {
          case 'code':
            return (
              <code key={i} class="legal__code-inline">
                {n.text}
              </code>
            );
          case 'br':
            return <br key={i} />;
          case 'strong':
            return (
              <strong key={i}>
                <LegalInlines nodes={n.children} />
              </strong>
            );
          case 'em':
            return (
              <em key={i}>
                <LegalInlines nodes={n.children} />
              </em>
            );
          case 'del':
            return (
              <del key={i}>
                <LegalInlines nodes={n.children} />
              </del>
            );
          case 'link': {
            const label = plainText(n.children);
            return (
              <span key={i} class="legal__link" title={n.href}>
                <LegalInlines nodes={n.children} />
                {label !== n.href ? <span class="legal__href">{'（' + n.href + '）'}</span> : null}
              </span>
            );
          }
          default:
            return null;
        }
      })}
    </>
  );
}

function Blocks({ blocks }: { blocks: readonly LegalBlock[] }): ComponentChildren {
  return blocks.map((b, i) => <LegalBlockView key={i} block={b} />);
}

export function LegalBlockView({ block }: { block: LegalBlock }) {
  switch (block.type) {
    case 'h': {
      const level = block.level === 1 ? 1 : block.level === 2 ? 2 : 3;
      return (
        <p class={`legal__h legal__h--${level}`} role="heading" aria-level={block.level}>
          {block.inline ? <LegalInlines nodes={block.inline} /> : (block.text ?? '')}
        </p>
      );
    }
    case 'quote':
      return (
        <blockquote class="legal__quote">
          <Blocks blocks={block.blocks ?? []} />
        </blockquote>
      );
    case 'list': {
      const items = (block.items ?? []).map((item, i) => (
        <li key={i} class="legal__li">
          <Blocks blocks={item} />
        </li>
      ));
      return block.ordered ? (
        <ol class="legal__list" start={block.start}>
          {items}
        </ol>
      ) : (
        <ul class="legal__list">{items}</ul>
      );
    }
    case 'code':
      return (
        <pre class="legal__code">
          <code>{block.text ?? ''}</code>
        </pre>
      );
    case 'hr':
      return <hr class="legal__hr" />;
    case 'table': {
      const head = block.head ?? [];
      const rows = block.rows ?? [];
      return (
        <div class="legal__table">
          <div class="legal__tr legal__tr--head">
            {head.map((cell, i) => (
              <span key={i} class="legal__td">
                <LegalInlines nodes={cell} />
              </span>
            ))}
          </div>
          {rows.map((row, r) => (
            <div key={r} class="legal__tr">
              {row.map((cell, i) => (
                <span key={i} class="legal__td">
                  <LegalInlines nodes={cell} />
                </span>
              ))}
            </div>
          ))}
        </div>
      );
    }
    default:
      return (
        <p class="legal__p">
          <LegalInlines nodes={(block as { inline?: LegalInline[] }).inline} />
        </p>
      );
  }
}

export interface LegalViewerProps {
  initialKey: string;
  onClose: () => void;
  /** The documents shown (the compiled ones unless a test gives others). */
  documents?: LegalDocuments;
}

export function LegalViewer({ initialKey, onClose, documents = legalDocuments }: LegalViewerProps) {
  const docs = documents.docs;
  const [index, setIndex] = useState(() =>
    Math.max(
      0,
      docs.findIndex((d) => d.key === initialKey),
    ),
  );
  const closeRef = useRef<HTMLButtonElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const cover = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);

  // The viewer keeps the keyboard while shown: the focus starts on 关闭, Tab goes round the
  // viewer's own controls, the settings page under it is inert, and Escape closes the viewer
  // alone (caught before the root's own Escape, which would pop the settings page).
  useLayer(true, box, { onEscape: onClose, initial: () => closeRef.current }, cover);

  useEffect(() => {
    if (bodyRef.current) bodyRef.current.scrollTop = 0;
  }, [index]);

  const doc = docs[index];
  return (
    <div ref={cover} class="legal" onClick={() => onClose()}>
      <div
        ref={box}
        tabIndex={-1}
        class="legal__dialog"
        role="dialog"
        aria-modal="true"
        aria-label={LEGAL_VIEWER_TITLE}
        onClick={(e) => e.stopPropagation()}
      >
        <div class="legal__head">
          <span class="legal__title">{LEGAL_VIEWER_TITLE}</span>
          <span class="legal__spacer" />
          <button ref={closeRef} type="button" class="btn btn--ghost legal__close" aria-label="关闭" onClick={() => onClose()}>
            关闭
          </button>
        </div>
        <div class="legal__switch" role="group" aria-label="文档">
          {docs.map((d, i) => (
            <button
              key={d.key}
              type="button"
              class={i === index ? 'legal__tab legal__tab--on' : 'legal__tab'}
              aria-pressed={i === index ? 'true' : 'false'}
              data-legal-doc={d.key}
              onClick={() => setIndex(i)}
            >
              {d.title}
            </button>
          ))}
        </div>
        <div class="legal__body" ref={bodyRef} tabIndex={0} data-legal-body={doc ? doc.key : ''}>
          {doc ? (
            <>
              {doc.blocks.map((b, i) => (
                <LegalBlockView key={i} block={b} />
              ))}
              <p class="legal__foot">{LEGAL_FOOT_TEXT}</p>
            </>
          ) : (
            <p class="legal__failed">{LEGAL_LOAD_FAILED_TEXT}</p>
          )}
        </div>
      </div>
    </div>
  );
}
