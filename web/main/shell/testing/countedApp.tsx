// The set-up of the cost tests: the build's main window over a real SQLite file behind a
// connection that counts what crosses it, a fresh folder and driver for each test, and waiting
// until the window sends nothing more.
import { cleanup, render, type RenderResult } from '@testing-library/preact';
import { rmSync } from 'node:fs';
import { afterEach, beforeAll, beforeEach, vi } from 'vitest';
import { makeRepoFacade } from '../../../data/bootstrap';
import type { Counting } from '../../../data/testing/costStore';
import { makeTempDir } from '../../../data/testing/harness';
import { NodeDriver } from '../../../data/testing/nodeDriver';
import type { TaskRepository } from '../../../data/repository';
import { settle as settleTurns } from '../../../ui/testing/settle';
import { App } from '../../app/App';
import { testPorts } from '../../app/testing/ports';
import { loadAllPages } from '../index';
import { shellPanes } from '../panes';
import { appViews } from '../views';

export interface CountedAppTests {
  /** The test's own folder and driver, for its store. */
  dir(): string;
  driver(): NodeDriver;
  /** Draws the main window over the store and lets it settle. */
  mount(counting: Counting, repo: TaskRepository): Promise<RenderResult>;
  /** Lets the window run until nothing more is sent: every answer in and every page drawn. */
  settle(counting: Counting): Promise<void>;
}

/** Registers the set-up with the enclosing file or `describe`. */
export function countedAppTests(): CountedAppTests {
  let dir = '';
  let driver: NodeDriver;

  // The pages' code in, as after the start's prefetch: the counts are of the pages' reads alone.
  beforeAll(() => loadAllPages());

  beforeEach(() => {
    dir = makeTempDir();
    driver = new NodeDriver();
    localStorage.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  });

  afterEach(async () => {
    cleanup();
    vi.restoreAllMocks();
    await driver.closeAll();
    rmSync(dir, { recursive: true, force: true });
  });

  const settle = async (counting: Counting) => {
    for (let seen = -1; seen !== counting.sent.length;) {
      seen = counting.sent.length;
      await settleTurns();
    }
  };

  return {
    dir: () => dir,
    driver: () => driver,
    settle,
    mount: async (counting, repo) => {
      const ports = testPorts({ openRepository: async () => makeRepoFacade(repo) });
      const view = render(<App ports={ports} views={appViews} panes={shellPanes} />);
      await settle(counting);
      return view;
    },
  };
}
