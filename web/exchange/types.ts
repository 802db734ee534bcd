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

/**
 * What an import left out of the store, or took in changed, by kind: every record of the backup
 * it did not take as it stood is counted here once (whether `skipped` counts it too or not).
 */
export interface ImportLeftOut {
  /** Task rows refused by the row rules (no usable id, title, flags or due time). */
  tasks: number;
  /** Task writes that failed (fewer than would undo the import). */
  tasksFailed: number;
  /** Category rows refused, or whose name could be neither matched nor made. */
  categories: number;
  /** Tag rows refused (a name a tag cannot have), or not made (the store holds 200 tags). */
  tags: number;
  /** Link rows refused by the row rules. */
  links: number;
  /** Links whose task or tag is in neither the backup nor the store. */
  linksUnplaced: number;
  /** Links whose write failed. */
  linksFailed: number;
  /** Tasks whose category is not among the backup's categories: taken in as 未分类. */
  uncategorized: number;
  /** Subtasks whose parent is in neither the backup nor the store (or whose parents loop): taken in as top-level tasks. */
  orphaned: number;
  /** Tasks due before 1970: taken in without a due date (the row rules take no due time before it). */
  undated: number;
}

export function emptyLeftOut(): ImportLeftOut {
  return {
    tasks: 0,
    tasksFailed: 0,
    categories: 0,
    tags: 0,
    links: 0,
    linksUnplaced: 0,
    linksFailed: 0,
    uncategorized: 0,
    orphaned: 0,
    undated: 0,
  };
}

/** The importer's answer. */
export interface ImportResult {
  status: Exclude<ExchangeStatus, 'canceled'>;
  /** "E1".."E4" or "E6" with "bad-format", else empty. */
  errorCode: string;
  total: number;
  counts: ImportCounts;
  ms: number;
  /** What the import left out or changed on the way (all 0 before the store was read). */
  leftOut?: ImportLeftOut;
  /**
   * With "ok": whether the store holds anything new (a task added or updated, a tag, category
   * or link made); false when the backup brought nothing the store did not hold as it was.
   */
  changed?: boolean;
}

/** The answer of an import flow, keys in this order. */
export interface ExchangeResult {
  status: ExchangeStatus;
  path: string;
  message: string;
  total: number;
  counts: ImportCounts;
  ms: number;
  /** What the importer left out or changed on the way; missing when it did not answer. */
  leftOut?: ImportLeftOut;
  /** With "ok": whether the store holds anything new (see ImportResult). */
  changed?: boolean;
  /**
   * What the backup's valid rows come to in an empty store (tasks, tags, links, categories);
   * given by an import read in pieces once the backup was read.
   */
  holds?: BackupHolds;
}

/** Distinct records of a backup, by kind (see the importer's `holdsOf`). */
export interface BackupHolds {
  tasks: number;
  tags: number;
  links: number;
  categories: number;
}

/** The answer of an export flow, keys in this order. */
export interface ExportResult {
  status: 'ok' | 'canceled' | 'failed';
  kind: string;
  path: string;
  message: string;
}
