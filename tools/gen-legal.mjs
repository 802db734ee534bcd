#!/usr/bin/env node
// @ts-check
// Builds web/main/settings/legalData.ts: the three legal documents of docs/legal/ (privacy
// policy, user agreement, third-party notices) as the structured blocks the settings page's
// viewer draws, each with the repository path and the SHA-256 of its Markdown source.
//
// The Markdown is read by the Markdown library `marked` (its lexer only: no HTML is made) and
// its tokens become the viewer's blocks: headings, paragraphs, quotes, lists, code, rules and
// tables, with emphasis, code, links and line breaks inside them. Raw HTML in a source is kept
// as plain text. A token of a kind the viewer has no block for stops the run rather than lose
// text.
//
//   node tools/gen-legal.mjs          write the module
//   node tools/gen-legal.mjs --check  compare the module on disk with the sources
//
// The unit test web/main/settings/legalData.test.ts fails when the committed module differs
// from what this generator writes, so the blocks never drift from their sources.
import { createHash } from 'node:crypto';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Lexer } from 'marked';

export const ROOT = fileURLToPath(new URL('..', import.meta.url));
export const OUTPUT = path.join(ROOT, 'web/main/settings/legalData.ts');

/** The documents in the viewer's order: key, switch-button title, source file. */
export const LEGAL_SOURCES = [
  { key: 'privacy', title: '隐私政策', file: 'docs/legal/privacy.md' },
  { key: 'terms', title: '用户协议', file: 'docs/legal/terms.md' },
  { key: 'notices', title: '第三方组件与开源许可', file: 'docs/legal/notices.md' },
];

/** Appends an inline node, joining a text to a text before it. */
function pushInline(list, node) {
  if (typeof node === 'string') {
    if (node === '') return;
    if (typeof list[list.length - 1] === 'string') list[list.length - 1] += node;
    else list.push(node);
  } else list.push(node);
}

/** The inline nodes of inline tokens: texts as strings, marks as records. */
export function inlineOf(tokens, where = 'text') {
  const out = [];
  for (const t of tokens ?? []) {
    switch (t.type) {
      case 'text':
        if (Array.isArray(t.tokens) && t.tokens.length > 0) for (const n of inlineOf(t.tokens, where)) pushInline(out, n);
        else pushInline(out, t.text);
        break;
      case 'escape':
        pushInline(out, t.text);
        break;
      case 'html':
        // Mark-up in a source is shown as the characters it is, never as mark-up.
        pushInline(out, t.raw);
        break;
      case 'strong':
      case 'em':
      case 'del':
        out.push({ type: t.type, children: inlineOf(t.tokens, where) });
        break;
      case 'codespan':
        out.push({ type: 'code', text: t.text });
        break;
      case 'br':
        out.push({ type: 'br' });
        break;
      case 'link':
        out.push({ type: 'link', href: t.href, children: inlineOf(t.tokens, where) });
        break;
      case 'image':
        pushInline(out, t.text);
        break;
      default:
        throw new Error(`${where}: inline "${t.type}" has no place in the viewer`);
    }
  }
  return out;
}

/** The plain text of inline nodes. */
export function plainOf(nodes) {
  return nodes.map((n) => (typeof n === 'string' ? n : n.type === 'br' ? '\n' : n.type === 'code' ? n.text : plainOf(n.children))).join('');
}

function blocksOf(tokens, where) {
  const blocks = [];
  for (const t of tokens ?? []) {
    switch (t.type) {
      case 'space':
      case 'def':
        break;
      case 'heading': {
        const inline = inlineOf(t.tokens, where);
        blocks.push({ type: 'h', level: t.depth, text: plainOf(inline), inline });
        break;
      }
      case 'paragraph':
        blocks.push({ type: 'p', inline: inlineOf(t.tokens, where) });
        break;
      case 'text':
        // The text of a tight list item.
        blocks.push({ type: 'p', inline: Array.isArray(t.tokens) ? inlineOf(t.tokens, where) : [t.text] });
        break;
      case 'blockquote':
        blocks.push({ type: 'quote', blocks: blocksOf(t.tokens, where) });
        break;
      case 'list':
        blocks.push({
          type: 'list',
          ordered: t.ordered === true,
          start: t.ordered && Number.isInteger(Number(t.start)) && t.start !== '' ? Number(t.start) : 1,
          items: t.items.map((item) => blocksOf(item.tokens, where)),
        });
        break;
      case 'code':
        blocks.push({ type: 'code', text: t.text });
        break;
      case 'hr':
        blocks.push({ type: 'hr' });
        break;
      case 'table':
        blocks.push({
          type: 'table',
          head: t.header.map((cell) => inlineOf(cell.tokens, where)),
          rows: t.rows.map((row) => row.map((cell) => inlineOf(cell.tokens, where))),
        });
        break;
      case 'html':
        blocks.push({ type: 'p', inline: [t.raw.trim()] });
        break;
      default:
        throw new Error(`${where}: block "${t.type}" has no place in the viewer`);
    }
  }
  return blocks;
}

/** The blocks of one Markdown text, read by the Markdown library's lexer. */
export function parseLegalMarkdown(text, where = 'text') {
  const source = text.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  return blocksOf(Lexer.lex(source, { gfm: true }), where);
}

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

/** The three documents read from their sources under `root`. */
export function buildLegalDocuments(root = ROOT) {
  return {
    docs: LEGAL_SOURCES.map((s) => {
      const bytes = readFileSync(path.join(root, s.file));
      return { ...s, sha256: sha256(bytes), blocks: parseLegalMarkdown(bytes.toString('utf8'), s.file) };
    }),
  };
}

export function renderLegalModule(documents) {
  return (
    '// Generated by tools/gen-legal.mjs from docs/legal/*.md; do not edit by hand. The three\n' +
    '// legal documents as the viewer draws them, each with its source file and its SHA-256.\n' +
    "import type { LegalDocuments } from './legalTypes';\n\n" +
    'export const legalDocuments: LegalDocuments = ' +
    JSON.stringify(documents, null, 2) +
    ';\n'
  );
}

function main() {
  const text = renderLegalModule(buildLegalDocuments());
  if (process.argv.includes('--check')) {
    let current = '';
    try {
      current = readFileSync(OUTPUT, 'utf8');
    } catch {
      /* missing: differs */
    }
    if (current !== text) {
      console.error(`${path.relative(ROOT, OUTPUT)} is out of date: run node tools/gen-legal.mjs`);
      process.exit(1);
    }
    console.log('legal documents up to date');
    return;
  }
  const tmp = OUTPUT + '.tmp';
  writeFileSync(tmp, text);
  renameSync(tmp, OUTPUT);
  console.log(`wrote ${path.relative(ROOT, OUTPUT)}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
