// A fresh migrated database for each test of a file, with the pages' facade over it, handed to
// `take` before the test runs; the console's warnings (and, unless kept, its errors) are muted
// until the test ends, when the database is closed.
import { afterEach, beforeEach, vi } from 'vitest';
import { makeRepoFacade, type RepoFacade } from '../bootstrap';
import { openTestDb, type TestDb } from './harness';

export function eachTestDb(take: (db: TestDb, repo: RepoFacade) => void, options: { keepErrors?: boolean } = {}): void {
  let db: TestDb | null = null;
  beforeEach(async () => {
    db = await openTestDb();
    take(db, makeRepoFacade(db.repo));
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    if (!options.keepErrors) vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(async () => {
    vi.restoreAllMocks();
    await db?.close();
    db = null;
  });
}
