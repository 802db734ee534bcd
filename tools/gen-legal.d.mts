// Types of the legal-document generator, for the test that compares it with the committed module.
import type { LegalBlock, LegalDocuments, LegalInline } from '../web/main/settings/legalTypes';

export const ROOT: string;
export const OUTPUT: string;
export const LEGAL_SOURCES: ReadonlyArray<{ key: string; title: string; file: string }>;
export function inlineOf(tokens: unknown[] | undefined, where?: string): LegalInline[];
export function plainOf(nodes: readonly LegalInline[]): string;
export function parseLegalMarkdown(text: string, where?: string): LegalBlock[];
export function sha256(bytes: Uint8Array | string): string;
export function buildLegalDocuments(root?: string): LegalDocuments;
export function renderLegalModule(documents: LegalDocuments): string;
