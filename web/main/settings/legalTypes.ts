// The legal documents as structured blocks (made from docs/legal/*.md by tools/gen-legal.mjs,
// which reads the Markdown with a Markdown library). The viewer draws them as elements: every
// text is shown as text, never as mark-up.

/** A run of text, or a mark around runs. */
export type LegalInline =
  | string
  | { type: 'code'; text: string }
  | { type: 'br' }
  | { type: 'strong' | 'em' | 'del'; children: LegalInline[] }
  | { type: 'link'; href: string; children: LegalInline[] };

export type LegalBlock =
  /** A heading; `text` is its plain text. */
  | { type: 'h'; level: number; text: string; inline: LegalInline[] }
  | { type: 'p'; inline: LegalInline[] }
  | { type: 'quote'; blocks: LegalBlock[] }
  /** Each item is a list of blocks; `start` is the first number of an ordered list. */
  | { type: 'list'; ordered: boolean; start: number; items: LegalBlock[][] }
  | { type: 'code'; text: string }
  | { type: 'hr' }
  /** Cells are inline runs; every row has as many cells as the head. */
  | { type: 'table'; head: LegalInline[][]; rows: LegalInline[][][] };

export interface LegalDocument {
  key: string;
  /** Label of the document's switch button. */
  title: string;
  /** Repository path of the Markdown source the blocks were made from. */
  file: string;
  /** SHA-256 of that source, 64 lowercase hexadecimal digits. */
  sha256: string;
  blocks: LegalBlock[];
}

export interface LegalDocuments {
  docs: LegalDocument[];
}
