// Result records and codes shared by the export and import flows and the importer.

/** The four export kinds; every place that branches on a kind treats any other value as json. */
export type ExportKind = 'json' | 'csv' | 'md' | 'ics';

export type ExchangeStatus = 'ok' | 'canceled' | 'bad-format' | 'failed' | 'failed-rolled-back' | 'failed-clean';

export interface ImportCounts {
  added: number;
  updated: number;
  skipped: number;
  tagsAdded: number;
  linksAdded: number;
  skippedInvalid: number;
}

export function emptyImportCounts(): ImportCounts {
  return { added: 0, updated: 0, skipped: 0, tagsAdded: 0, linksAdded: 0, skippedInvalid: 0 };
}

/** The importer's answer. */
export interface ImportResult {
  status: Exclude<ExchangeStatus, 'canceled'>;
  /** "E1".."E4" or "E6" with "bad-format", else empty. */
  errorCode: string;
  total: number;
  counts: ImportCounts;
  ms: number;
}

/** The answer of an import flow, keys in this order. */
export interface ExchangeResult {
  status: ExchangeStatus;
  path: string;
  message: string;
  total: number;
  counts: ImportCounts;
  ms: number;
}

/** The answer of an export flow, keys in this order. */
export interface ExportResult {
  status: 'ok' | 'canceled' | 'failed';
  kind: string;
  path: string;
  message: string;
}
