// The data layer's run for the main page: started once when the root mounts, over the ports the
// page's start-up made; its state (onboarding status, failure, facade, reminder port, tick) is
// copied into the component on every change.
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { notReadyResult, type RepoFacade } from '../../data/bootstrap';
import type { DataKind } from '../../data/changes';
import type { CompletionResult } from '../../data/completion';
import {
  initialPageState,
  startDataLayerForPage,
  type DataLayerPage,
  type DataLayerPageState,
  type PageStartOptions,
} from '../../data/pageStartup';
import { placeholderReminderPort, type ReminderPort } from '../../data/reminderPort';
import type { MainPorts } from './ports';

/** What the run calls back into the root for (tray, widget and notification events). */
export interface StartupHandlers {
  openTask(id: number): void;
  newTask(): void;
  postponeTask(id: number): Promise<unknown>;
  /** After a successful completion toggle, before its `bump`. */
  onToggled(result: CompletionResult, now: number): void;
  /** What a tray item could not do. */
  trayFailed(text: string): void;
}

export interface Startup {
  state: DataLayerPageState;
  bump(kinds?: readonly DataKind[], rows?: readonly number[]): void;
  toggleTask(id: number): Promise<CompletionResult>;
  rescheduleTask(id: number, day: number): Promise<boolean>;
  /** The facade at the moment of the call; null until ready. */
  currentRepo(): RepoFacade | null;
  /** The reminder port at the moment of the call. */
  currentReminder(): ReminderPort;
  /** The way out of a damaged store (see `DataLayerPage.recoverStore`); answers where the damaged file went. */
  recoverStore(replace: () => Promise<string>): Promise<string>;
  /** The person has seen the notice of the logs set aside (see `DataLayerPage.seeLogsAside`). */
  seeLogsAside(): Promise<void>;
}

/** The data layer's run over the page's ports: its data layer, the onboarding status and the automatic backup. */
export function startMainPageRun(
  ports: Pick<MainPorts, 'data' | 'onboarding' | 'exchange' | 'readAhead'>,
  options: Omit<PageStartOptions, 'data' | 'onboardingStatus' | 'runAutoBackup'> = {},
): DataLayerPage {
  return startDataLayerForPage({
    ...options,
    data: ports.data,
    onboardingStatus: () => ports.onboarding.isDone(),
    runAutoBackup: (repo, now) => ports.exchange.runAutoBackup(repo, now),
    readAhead: ports.readAhead,
  });
}

export function useStartup(ports: MainPorts, handlers: StartupHandlers): Startup {
  const [state, setState] = useState<DataLayerPageState>(() => initialPageState(placeholderReminderPort()));
  const run = useRef<DataLayerPage | null>(null);
  const latest = useRef(handlers);
  latest.current = handlers;

  // Started as the root mounts, before its first frame is drawn: the store's open and check run
  // in the native half while that frame is laid out and painted (an effect would start them only
  // once it has been).
  useLayoutEffect(() => {
    const page = startMainPageRun(ports, {
      openTask: (id) => latest.current.openTask(id),
      newTask: () => latest.current.newTask(),
      postponeTask: (id) => latest.current.postponeTask(id),
      onToggled: (result, now) => latest.current.onToggled(result, now),
      trayFailed: (text) => latest.current.trayFailed(text),
      onChange: (s) => setState({ ...s }),
    });
    run.current = page;
    return () => page.stop();
  }, []);

  const bump = useCallback((kinds?: readonly DataKind[], rows?: readonly number[]) => {
    run.current?.bump(kinds, rows);
  }, []);
  const toggleTask = useCallback(async (id: number): Promise<CompletionResult> => {
    const page = run.current;
    return page ? page.toggleTask(id) : { ...notReadyResult, reminderFailedIds: [] };
  }, []);
  const rescheduleTask = useCallback(async (id: number, day: number): Promise<boolean> => {
    const page = run.current;
    return page ? page.rescheduleTask(id, day) : false;
  }, []);
  const currentRepo = useCallback(() => run.current?.state.facade ?? null, []);
  const currentReminder = useCallback(() => run.current?.state.reminder ?? state.reminder, []);
  const recoverStore = useCallback(async (replace: () => Promise<string>): Promise<string> => {
    const page = run.current;
    if (!page) throw new Error('not started');
    return page.recoverStore(replace);
  }, []);

  const seeLogsAside = useCallback(async (): Promise<void> => {
    await run.current?.seeLogsAside();
  }, []);

  return { state, bump, toggleTask, rescheduleTask, currentRepo, currentReminder, recoverStore, seeLogsAside };
}
