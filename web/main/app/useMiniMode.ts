// Mini mode of the main window: read from `mirv.mini`, applied once at mount without a toast,
// switched by the mini-mode button with a toast.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { applyWindowMode, readMiniMode, writeMiniMode, type MainWindowControl } from './mainWindow';
import type { ToastControl } from './useToast';

export interface MiniMode {
  mini: boolean;
  toggleMiniMode(): Promise<void>;
}

export function useMiniMode(win: MainWindowControl, toast: Pick<ToastControl, 'showToast'>): MiniMode {
  const [mini, setMini] = useState(() => readMiniMode());
  const miniRef = useRef(mini);

  useEffect(() => {
    void applyWindowMode(miniRef.current, () => win);
  }, []);

  const toggleMiniMode = useCallback(async (): Promise<void> => {
    const next = !miniRef.current;
    miniRef.current = next;
    writeMiniMode(next);
    setMini(next);
    const ok = await applyWindowMode(next, () => win);
    if (!ok) toast.showToast('窗口模式切换失败（可能被系统策略拦截）');
    else toast.showToast(next ? 'mini 模式：已收窄并置顶' : '已恢复普通窗口');
  }, []);

  return { mini, toggleMiniMode };
}
