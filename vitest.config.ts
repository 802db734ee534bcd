import { defineConfig } from 'vitest/config';
import { versionDefine } from './version.config.ts';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  define: versionDefine(import.meta.dirname),
  test: {
    include: ['web/**/*.test.ts', 'web/**/*.test.tsx'],
    environment: 'node',
    globals: true,
    // A home of the tests' own, never the person's.
    globalSetup: ['web/testing/privateHome.ts'],
    // Tests over a real SQLite file and the long table walks take seconds on a busy machine.
    testTimeout: 30_000,
  },
});
