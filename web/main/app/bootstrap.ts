// The web half's start-up as the root component runs it: onboarding status, database, repository,
// readiness, then db-ready, the automatic backup and the reminder runtime.
import { errorText, logError, logWarn } from './logHelpers';
import type { AppServices, BootstrapHooks, RepoFacade } from './services';

export const FATAL_TEXT = '数据库初始化失败，请重启应用';

export async function runBootstrap(services: AppServices, hooks: BootstrapHooks): Promise<void> {
  let onboarding = false;
  try {
    onboarding = await services.isOnboardingDone();
  } catch {
    onboarding = false;
  }
  if (hooks.alive()) hooks.setOnboarding(onboarding);

  let repo: RepoFacade;
  try {
    repo = await services.openRepository();
    if (hooks.alive()) {
      hooks.setReady(repo);
      void services.emitDbReady();
      services.runAutoBackup(repo, Date.now()).catch((e: unknown) => logWarn('[App]', 'auto backup failed', e));
    }
  } catch (e) {
    logError('[App]', 'bootstrap failed', e);
    if (hooks.alive()) hooks.setFatal(FATAL_TEXT, errorText(e));
    return;
  }

  try {
    const runtime = await services.startReminderRuntime();
    if (hooks.alive()) hooks.setReminderPort(runtime.port);
  } catch (e) {
    logWarn('[App]', 'reminder runtime unavailable', e);
  }
}
