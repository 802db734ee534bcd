// Whether the first-run slides have been seen: the native marker `onboarding.done` (through the
// shell's commands) and the web-storage key `mirv.onboardingDone`.
import type { Invoke } from '../../runtime/runtime';
import { pageStorage, readStored, writeStored } from '../../ui/storage';

export const ONBOARDING_KEY = 'mirv.onboardingDone';

export interface OnboardingSlide {
  title: string;
  body: string;
}

export const onboardingSlides: readonly OnboardingSlide[] = [
  { title: '欢迎使用 岚 Mirv', body: '本地优先的四象限任务清单：任务、标签、分类都存本机，不联网、不上传。' },
  { title: '今天，只做今天', body: '用四象限分清轻重缓急；「今天」页只看当天，右滑完成、左滑改期。' },
  { title: '数据在你手里', body: '每天首次启动自动备份到本机（留最近 7 份）；随时导出 JSON 带走，也能随时恢复。' },
];

export interface OnboardingShell {
  status(): Promise<boolean>;
  mark(): Promise<void>;
}

export function readOnboardingFlag(storage: Storage | null = pageStorage()): boolean {
  return readStored(ONBOARDING_KEY, storage) === '1';
}

export function writeOnboardingFlag(storage: Storage | null = pageStorage()): void {
  writeStored(ONBOARDING_KEY, '1', storage);
}

/** The native side of the first-run marker; null in an ordinary browser. */
export function onboardingShell(bridge: boolean, invoke: Invoke): OnboardingShell | null {
  if (!bridge) return null;
  return {
    status: async () => (await invoke<unknown>('onboarding_status')) === true,
    mark: async () => {
      await invoke('onboarding_mark');
    },
  };
}

export async function isOnboardingDone(storage: Storage | null, shell: OnboardingShell | null): Promise<boolean> {
  if (shell) {
    try {
      if (await shell.status()) return true;
    } catch {
      /* ignored: the web-storage flag decides */
    }
  }
  if (readOnboardingFlag(storage)) {
    if (shell) {
      try {
        await shell.mark();
      } catch {
        /* ignored */
      }
    }
    return true;
  }
  return false;
}

export async function markOnboardingDone(storage: Storage | null, shell: OnboardingShell | null): Promise<void> {
  writeOnboardingFlag(storage);
  if (!shell) return;
  try {
    await shell.mark();
  } catch {
    /* ignored: the slides show once more at the next start at worst */
  }
}
