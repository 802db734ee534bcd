// The legal documents as structured blocks (made from docs/legal/*.md by tools/gen-legal.mjs).

export type LegalBlock =
  | { type: 'h'; level: number; text: string }
  | { type: 'p'; text: string }
  | { type: 'table'; head: string[]; rows: string[][] };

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
