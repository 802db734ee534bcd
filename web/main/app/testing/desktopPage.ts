// The shared set-up of page tests that run as in the desktop window: before each test the web
// storage is emptied, warnings are kept off the output (and counted) and the platform is a Linux
// desktop; after it the page mounted last is closed and every stand-in undone.
import { cleanup } from '@testing-library/preact';
import type { ComponentType } from 'preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { mountPage, type PageHost, type PageHostOptions } from './host';

export interface DesktopPageTests {
  /** Mounts the page (see `mountPage`); it is closed after the test unless the test closed it. */
  mount(Page: ComponentType, options?: PageHostOptions): Promise<PageHost>;
  /** The first argument of every warning logged in this test. */
  warned(): string[];
}

/** Registers the set-up with the enclosing file or `describe`. */
export function desktopPageTests(): DesktopPageTests {
  let host: PageHost | null = null;
  let warn: { mock: { calls: unknown[][] } } = { mock: { calls: [] } };

  beforeEach(() => {
    localStorage.clear();
    warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' });
  });

  afterEach(async () => {
    await host?.close();
    host = null;
    cleanup();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  return {
    mount: async (Page, options = {}) => (host = await mountPage(Page, options)),
    warned: () => warn.mock.calls.map((c) => String(c[0])),
  };
}
