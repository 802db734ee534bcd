import { defineConfig } from 'vitest/config';
import { versionDefine } from './version.config.ts';
import { RUN_LIMIT } from './web/testing/patience.ts';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  define: versionDefine(import.meta.dirname),
  test: {
    include: ['web/**/*.test.ts', 'web/**/*.test.tsx'],
    environment: 'node',
    globals: true,
    // A home of the tests' own, never the person's.
    globalSetup: ['web/testing/privateHome.ts'],
    // A hook that loads the build's pages, a test over a real SQLite file, a long table walk: each
    // takes as long as a busy machine needs; these limits only end a hang.
    testTimeout: RUN_LIMIT,
    hookTimeout: RUN_LIMIT,
  },
});
